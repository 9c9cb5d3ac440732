// Browser mode, driven over real HTTP against the real program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/json_reader.hpp"
#include "support/child_process.hpp"
#include "support/connection_load.hpp"
#include "support/fake_model_service.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

constexpr const char* kToken = "test-token";

// `pavonix serve` on a free port with a private data directory.
class Server {
 public:
  explicit Server(const TempDir& dir)
      : process_({PAVONIX_PROGRAM, "--data-dir", dir.path().string(), "serve", "--port", "0",
                  "--token", kToken},
                 {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}}) {
    // Log lines may come first; the address is on the line that says so.
    const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
    while (auto line = process_.read_line()) {
      line_ = *line;
      if (line_.starts_with(prefix)) {
        port_ = std::stoi(line_.substr(prefix.size()));
        break;
      }
    }
  }

  int port() const { return port_; }
  const std::string& first_line() const { return line_; }
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client;
  }
  httplib::Result invoke(const std::string& command, const std::string& args,
                         httplib::Headers headers = {
                             {"Authorization", std::string("Bearer ") + kToken}}) {
    return client().Post(("/api/invoke/" + command).c_str(), headers, args, "application/json");
  }
  Finished stop() { return process_.stop(SIGTERM); }
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess process_;
  std::string line_;
  int port_ = 0;
};

TEST(Serve, PrintsWhereItServesAndGuardsTheApi) {
  TempDir dir;
  Server server(dir);
  ASSERT_GT(server.port(), 0) << server.first_line();
  EXPECT_EQ(server.first_line(), "Pavonix is serving on http://127.0.0.1:" +
                                     std::to_string(server.port()) + "/?token=" + kToken);

  // No token, a wrong token: 401, and nothing runs.
  const std::string skill =
      R"({"skill":{"name":"S","description":"d","systemPrompt":"p","tools":[]}})";
  auto anonymous = server.invoke("skill_create", skill, {});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(server.invoke("skill_create", skill, {{"Authorization", "Bearer wrong"}})->status, 401);
  EXPECT_EQ(server.invoke("skill_list", "{}")->body, "[]");

  // A foreign Host (a rebound name) or a foreign Origin: 403 even with the token.
  httplib::Headers evil_host = {{"Authorization", std::string("Bearer ") + kToken},
                                {"Host", "evil.example"}};
  EXPECT_EQ(server.invoke("settings_get", "{}", evil_host)->status, 403);
  httplib::Headers evil_origin = {{"Authorization", std::string("Bearer ") + kToken},
                                  {"Origin", "http://evil.example"}};
  EXPECT_EQ(server.invoke("settings_get", "{}", evil_origin)->status, 403);
  auto page_for_evil = server.client().Get("/", {{"Host", "evil.example:80"}});
  EXPECT_EQ(page_for_evil->status, 403);

  auto settings = server.invoke("settings_get", "{}");
  EXPECT_EQ(settings->status, 200);
  EXPECT_EQ(settings->body,
            R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o"})");

  auto refused = server.invoke("skill_create", "{}");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body),
            "invalid args `skill` for command `skill_create`: command skill_create missing "
            "required key skill");
  auto unknown = server.invoke("no_such_command", "{}");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(Json::parse(unknown->body), "command no_such_command not found");
  auto not_json = server.invoke("skill_get", "{oops");
  EXPECT_EQ(not_json->status, 400);
  // The status follows the kind of the failure; the body is its text as before.
  const std::string weather =
      R"({"skill":{"name":"W","description":"d","systemPrompt":"p","tools":[]}})";
  EXPECT_EQ(server.invoke("skill_create", weather)->status, 200);
  auto taken = server.invoke("skill_create", weather);
  EXPECT_EQ(taken->status, 409);
  EXPECT_EQ(Json::parse(taken->body),
            "error returned from database: (code: 2067) UNIQUE constraint failed: skills.name");
  EXPECT_EQ(server.invoke("skill_get", R"({"id":"no-such-id"})")->status, 404);

  auto finished = server.stop();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
}

TEST(Serve, ServesTheEmbeddedPageUnderItsPolicy) {
  TempDir dir;
  Server server(dir);
  auto page = server.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);  // no inline script
  EXPECT_EQ(server.client().Get("/no/such/file.js")->status, 404);
}

TEST(Serve, DeliversATurnsEventsOnTheEventStream) {
  FakeModelService model;
  model.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"Hi"}}]})"}));
  TempDir dir;
  Server server(dir);
  ASSERT_EQ(server
                .invoke("settings_update",
                        Json{{"settings",
                              {{"apiBase", model.base_url()}, {"apiKey", "k"}, {"model", "m"}}}}
                            .dump())
                ->status,
            200);

  // The stream is open before the turn starts, as the page does it.
  std::promise<void> connected;
  std::promise<std::vector<std::string>> frames;
  std::jthread reader([&] {
    auto client = server.client();
    std::string buffer;
    std::vector<std::string> data;
    bool signalled = false;
    client.Get(
        std::string("/api/events?token=") + kToken,
        [&](const httplib::Response& response) {
          EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
          connected.set_value();
          signalled = true;
          return true;
        },
        [&](const char* bytes, std::size_t size) {
          buffer.append(bytes, size);
          for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            std::string frame = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            auto at = frame.find("data: ");
            if (at == std::string::npos) continue;
            data.push_back(frame.substr(at + 6));
            if (data.back().find(R"("payload":{"event":"done"})") != std::string::npos)
              return false;
          }
          return true;
        });
    if (!signalled) connected.set_value();
    frames.set_value(data);
  });
  connected.get_future().wait();

  auto sent = server.invoke("chat_send", R"({"message":"hello","onEvent":"ch-1"})");
  ASSERT_EQ(sent->status, 200) << sent->body;
  auto got = frames.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{
                           R"({"channel":"ch-1","payload":{"event":"token","data":{"text":"Hi"}}})",
                           R"({"channel":"ch-1","payload":{"event":"done"}})"}));
  auto refused = server.invoke("chat_send", R"({"message":"hello","onEvent":5})");
  EXPECT_EQ(Json::parse(refused->body),
            "invalid args `onEvent` for command `chat_send`: expected a channel id (a string)");
}

TEST(Serve, AnswersACommandWhateverElseIsConnected) {
  struct Case {
    const char* name;
    LoadKind kind;
    int connections;
  };
  const Case cases[] = {
      // A browser's keep-alive pool, or anything that connects and waits.
      {"idle connections", LoadKind::idle, 500},
      // Heads that never finish, a byte a second (a slow or hostile client).
      {"slow request heads", LoadKind::slow_heads, 200},
      // More event streams than are allowed: those within the limit wait without a thread.
      {"event streams", LoadKind::event_streams, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Server server(dir);
    ConnectionLoad load(c.kind, server.port(), c.connections, kToken);
    EXPECT_EQ(load.connected(), c.connections);
    if (c.kind == LoadKind::event_streams) {
      EXPECT_EQ(load.answered_with(200), 64);
      EXPECT_EQ(load.answered_with(503), c.connections - 64);
    }
    auto answer = server.invoke("settings_get", "{}");
    EXPECT_TRUE(answer) << "no answer: " << httplib::to_string(answer.error());
    if (answer) {
      EXPECT_EQ(answer->status, 200);
    }
  }
}

TEST(Serve, RefusesEventStreamsPastSixtyFour) {
  TempDir dir;
  Server server(dir);
  ConnectionLoad streams(LoadKind::event_streams, server.port(), 63, kToken);
  ASSERT_EQ(streams.answered_with(200), 63);
  LoopbackSocket last(server.port());
  last.send(event_stream_request(kToken));
  ASSERT_TRUE(last.read_until("\r\n\r\n"));
  ASSERT_EQ(last.status(), 200);

  LoopbackSocket refused(server.port());
  refused.send(event_stream_request(kToken));
  ASSERT_TRUE(refused.read_until("\"too many event streams are open\""));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(Json::parse(refused.body()), "too many event streams are open");

  // A reader that goes away makes room; the server learns of it in its own time.
  last.close();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       status != 200 && std::chrono::steady_clock::now() < until;) {
    LoopbackSocket next(server.port());
    next.send(event_stream_request(kToken));
    next.read_until("\r\n\r\n");
    status = next.status();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
}

// A figure of /proc/PID/status in KiB ("VmHWM": the peak resident memory so far); -1 when it
// cannot be read.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sends `bytes` bytes of `filler` in pieces of 1 MiB until done or the server closes; how many
// went.
std::size_t send_filler(LoopbackSocket& socket, std::size_t bytes, char filler) {
  const std::string piece(std::size_t{1} << 20, filler);
  std::size_t sent = 0;
  while (sent < bytes) {
    const std::size_t size = std::min(piece.size(), bytes - sent);
    if (!socket.send(std::string_view(piece).substr(0, size))) break;
    sent += size;
  }
  return sent;
}

// A 30 MB body under a foreign Host is refused on the head and never kept: the server's peak
// memory does not grow by anything near the body's size. The same body under a loopback Host is
// read, which shows that the measure sees such a body.
TEST(Serve, RefusesAForeignHostWithoutReadingTheBody) {
  constexpr std::size_t kBodyBytes = 30'000'000;
  constexpr long kBodyKib = static_cast<long>(kBodyBytes / 1024);
  TempDir dir;
  Server server(dir);
  ASSERT_GT(server.port(), 0) << server.first_line();
  ASSERT_EQ(server.invoke("settings_get", "{}")->status, 200);  // the working set is in place
  const long before = status_kib(server.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  const auto head = [&](std::string_view host) {
    return fmt::format(
        "POST /api/invoke/settings_get HTTP/1.1\r\nHost: {}\r\n"
        "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        host, kToken, kBodyBytes);
  };
  {
    LoopbackSocket socket(server.port());
    ASSERT_TRUE(socket.send(head("evil.example")));
    // The answer is there before the body has been sent.
    ASSERT_TRUE(socket.read_until("\r\n\r\n"));
    EXPECT_EQ(socket.status(), 403);
    send_filler(socket, kBodyBytes, ' ');
  }
  const long after_refusal = status_kib(server.pid(), "VmHWM");
  EXPECT_LT(after_refusal - before, kBodyKib / 3)
      << "peak memory grew from " << before << " KiB to " << after_refusal << " KiB";

  {
    LoopbackSocket socket(server.port());
    ASSERT_TRUE(socket.send(head("127.0.0.1")));
    ASSERT_TRUE(socket.send("{\"x\":\""));
    send_filler(socket, kBodyBytes - 8, 'x');
    ASSERT_TRUE(socket.send("\"}"));
    ASSERT_TRUE(socket.read_to_close());
    EXPECT_EQ(socket.status(), 200) << socket.received();
  }
  const long after_reading = status_kib(server.pid(), "VmHWM");
  EXPECT_GT(after_reading - after_refusal, kBodyKib * 3 / 4)
      << "peak memory grew from " << after_refusal << " KiB to " << after_reading << " KiB";
}

TEST(Serve, StartUpFailureStopsWithTheOpenError) {
  TempDir dir;
  write_file_bytes(dir / "plain", "x");
  auto finished = run_program({PAVONIX_PROGRAM, "--data-dir", (dir / "plain").string(), "serve"},
                              {{"PAVONIX_CREDENTIAL_STORE", "file"}});
  EXPECT_NE(finished.exit_code, 0);
  EXPECT_EQ(finished.err,
            "error returned from database: (code: 14) unable to open database file\n");
  EXPECT_EQ(finished.out, "");
}

}  // namespace
}  // namespace pavonix::test
