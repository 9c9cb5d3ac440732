// A fake chat-completions service: a real HTTP server on 127.0.0.1 that answers
// POST /v1/chat/completions with scripted responses, in order, GET /v1/models with one scripted
// response (404 until a test sets it, as a service without a list), and records every
// request. As
// the real service does, it refuses (400, without using up a scripted response) a conversation
// in which an assistant's tool call has no tool result before the next user or assistant
// message.
//
// A scripted response has a status, headers and a body. The body goes over the network in
// pieces cut at chosen byte positions; the service can pause at a position, hold at a named
// gate until the test releases it, or drop the connection there. Tests synchronise on what the
// service has seen (`wait_for_requests`, `wait_until_gate_reached`) instead of sleeping.
//
//   FakeModelService service;
//   service.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"Hi"}}]})"})
//                       .gate_at(10, "middle"));
//   ... start a request on another thread ...
//   service.wait_until_gate_reached("middle");
//   service.release("middle");
//
// The same service runs as a program for end-to-end tests and demos: fake_model_main.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::test {

// Where the service waits before going on with a body.
struct Hold {
  std::chrono::milliseconds pause{0};
  std::string gate;  // when not empty: wait until the test releases this gate
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent with Transfer-Encoding: chunked, as event streams are; else with Content-Length.
  bool chunked = false;
  std::set<std::size_t> cuts;         // byte positions where one network piece ends
  std::map<std::size_t, Hold> holds;  // byte positions where the service waits
  std::optional<std::size_t> drop;    // the connection is closed after this many body bytes
  std::string head_gate;              // held before the status line is sent

  // A complete JSON body (Content-Type application/json).
  static ScriptedResponse json(std::string body, int status = 200);
  // A complete body of any type.
  static ScriptedResponse text(int status, std::string body,
                               std::string content_type = "text/plain");
  // An event stream given as its raw text (Content-Type text/event-stream, chunked).
  static ScriptedResponse event_stream(std::string raw);
  // An event stream of "data: PAYLOAD" events, then "data: [DONE]" unless `done` is false.
  static ScriptedResponse sse(const std::vector<std::string>& payloads, bool done = true);

  ScriptedResponse& header(std::string name, std::string value);
  // Ends a network piece at `position`.
  ScriptedResponse& cut_at(std::size_t position);
  // Cuts the whole body into pieces of `bytes` bytes.
  ScriptedResponse& cut_every(std::size_t bytes);
  ScriptedResponse& pause_at(std::size_t position, std::chrono::milliseconds pause);
  // Sends the body up to `position`, then waits until the test releases `gate`.
  ScriptedResponse& gate_at(std::size_t position, std::string gate);
  // Sends the body up to `position`, then closes the connection.
  ScriptedResponse& drop_at(std::size_t position);
  // Holds the whole response, status line included, until `gate` is released.
  ScriptedResponse& gate_head(std::string gate);

  // The position just after the first occurrence of `text` in the body (for cutting there).
  std::size_t after(std::string_view text) const;
};

// "data: PAYLOAD\n\n" for each payload, then "data: [DONE]\n\n" unless `done` is false.
std::string sse_body(const std::vector<std::string>& payloads, bool done = true);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The first value of a header, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted run for the program: the responses in order, then what to answer when they are
// used up (the last one again, unless `when_exhausted` is given).
struct FakeModelScript {
  std::vector<ScriptedResponse> responses;
  std::optional<ScriptedResponse> when_exhausted;
  std::optional<ScriptedResponse> models;  // what GET /v1/models answers
};

// Reads a script in the program's JSON format (see fake_model_main.cpp).
Result<FakeModelScript> parse_fake_model_script(std::string_view text);

class FakeModelService {
 public:
  // Listens on 127.0.0.1:`port`; 0 takes any free port.
  explicit FakeModelService(int port = 0);
  // Releases every gate, so that held responses end, and stops.
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/v1", the base URL a client is given.
  std::string base_url() const;

  // Queues a response for the next request that has none yet.
  void enqueue(ScriptedResponse response);
  // What requests get once the queue is empty (without one: 500 "no scripted response left").
  void set_default(ScriptedResponse response);
  // What every GET /v1/models answers from now on.
  void set_models(ScriptedResponse response);
  // Loads a script: its responses are queued and its fallback becomes the default.
  void load(const FakeModelScript& script);

  // Opens a gate for good: a response waiting there goes on, and later ones pass.
  void release(const std::string& gate);
  // Waits until a response has reached `gate`; false when that did not happen in time.
  bool wait_until_gate_reached(const std::string& gate,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least `count` requests have arrived; false when they did not in time.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace pavonix::test
