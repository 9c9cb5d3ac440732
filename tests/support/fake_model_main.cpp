// pavonix-fake-model: the fake chat-completions service as a program, for end-to-end tests
// and demos.
//
//   pavonix-fake-model --script FILE [--port N]
//
// Listens on 127.0.0.1:N (0, the default, takes any free port), prints its base URL
// ("http://127.0.0.1:PORT/v1") as one line, and serves until it is killed. Requests to
// POST /v1/chat/completions get the script's responses in order, GET /v1/models its "models"
// response. Two control routes help tests:
// POST /_fake/release/NAME opens gate NAME, GET /_fake/requests lists the requests so far
// (method, path, headers, body).
//
// The script is a JSON object:
//
//   {
//     "responses": [RESPONSE, ...],
//     "when_exhausted": "repeat_last" | RESPONSE      optional, "repeat_last" by default
//     "models": RESPONSE                               optional: what GET /v1/models answers
//   }                                                  (404 without it)
//
// A RESPONSE gives a status (200 when left out), headers, and its body in one of four forms:
//
//   "status": 401,
//   "headers": {"Content-Type": "application/json", "X-Request-Id": "r1"},
//   "json": {"choices": [...]}        the body is this value, compact (application/json)
//   "body": "text"                    the body as given (text/plain unless a header says)
//   "event_stream": "data: ...\n\n"   a raw event stream (text/event-stream, chunked)
//   "sse": [CHUNK, ...]               an event stream of "data: CHUNK" events: objects and
//                                     lists are written compactly, strings as they are;
//   "done": true                        then "data: [DONE]" unless "done" is false
//
// and how the body goes over the network (byte positions count from the body's start):
//
//   "chunk_bytes": 16                 cut into network pieces of 16 bytes
//   "split_at": [5, 40]               cut at these positions too
//   "delay_ms": 50                    wait this long at every cut
//   "gates": {"first": 40}            wait at position 40 until POST /_fake/release/first
//   "drop_at": 100                    close the connection after 100 bytes
//
// Example: a slowly streamed greeting, then a refusal for every later request.
//
//   {"responses": [{"sse": [{"choices": [{"delta": {"content": "Hello"}}]},
//                           {"choices": [{"delta": {"content": " there"}}]}],
//                   "chunk_bytes": 8, "delay_ms": 40}],
//    "when_exhausted": {"status": 429, "json": {"error": "slow down"}}}
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_model_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: pavonix-fake-model --script FILE [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      script_path = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (script_path.empty()) return usage();

  std::ifstream file(script_path, std::ios::binary);
  if (!file) {
    std::cerr << "pavonix-fake-model: cannot read " << script_path << "\n";
    return 1;
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto script = pavonix::test::parse_fake_model_script(text.str());
  if (!script) {
    std::cerr << "pavonix-fake-model: " << script_path << ": " << script.error().message << "\n";
    return 1;
  }

  // Blocked before the server's threads start, so that they inherit the mask and the main
  // thread alone takes the signal that ends the service.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    pavonix::test::FakeModelService service(port);
    service.load(*script);
    std::cout << service.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    // Clients may still hold idle connections; nothing needs an orderly stop, so end now.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& ex) {
    std::cerr << "pavonix-fake-model: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
