// The browser-mode server on real loopback sockets, with a handler that answers from a table:
// statuses, deadlines and limits that the program's own commands cannot show on demand.
#include "platform/bridge_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/assets.hpp"
#include "platform/json_reader.hpp"
#include "support/connection_load.hpp"
#include "support/loopback_socket.hpp"

namespace pavonix::test {
namespace {

using platform::BridgeHandler;
using platform::BridgeServer;
using platform::BridgeServerOptions;
using platform::EventHub;
using platform::Json;
using Kind = BridgeHandler::Answer::Kind;

constexpr std::string_view kToken = "bridge-token";
constexpr std::uint64_t kBodyLimit = 32 * 1024 * 1024;

// Answers each kind under its own name; "size" answers the length of its arguments; "throw"
// throws.
class TableHandler final : public BridgeHandler {
 public:
  Answer invoke(std::string_view command, std::string_view args_json) override {
    ++calls;
    static const std::map<std::string_view, Kind> kinds = {
        {"invalid_argument", Kind::invalid_argument},
        {"not_found", Kind::not_found},
        {"conflict", Kind::conflict},
        {"unavailable", Kind::unavailable},
        {"internal", Kind::internal}};
    if (command == "throw") throw std::runtime_error("boom");
    if (command == "ok") return {Kind::ok, R"({"x":1})"};
    if (command == "size") return {Kind::ok, std::to_string(args_json.size())};
    if (auto kind = kinds.find(command); kind != kinds.end()) {
      return {kind->second, "refused by " + std::string(command)};
    }
    return {Kind::unknown_command, "command " + std::string(command) + " not found"};
  }
  std::atomic<int> calls = 0;
};

// A server on a free port over a table handler and a hub of its own.
struct Bridge {
  explicit Bridge(BridgeServerOptions options = {}) {
    options.token = kToken;
    auto started = BridgeServer::start(std::move(options), handler, hub);
    if (started) server = std::move(*started);
  }
  int port() const { return server->port(); }
  // One request on a fresh connection that the server closes after answering.
  LoopbackSocket exchange(const std::string& request) const {
    LoopbackSocket socket(port());
    socket.send(request);
    socket.read_to_close();
    return socket;
  }

  TableHandler handler;
  EventHub hub;
  std::unique_ptr<BridgeServer> server;
};

std::string post_head(std::string_view command, std::string_view extra_headers) {
  return fmt::format(
      "POST /api/invoke/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}\r\n",
      command, kToken, extra_headers);
}

TEST(BridgeServer, AnswersWithTheStatusOfTheAnswersKind) {
  Bridge bridge;
  ASSERT_TRUE(bridge.server);
  struct Case {
    const char* command;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ok", 200, R"({"x":1})"},  // the result's JSON as it is
      {"invalid_argument", 400, R"("refused by invalid_argument")"},
      {"not_found", 404, R"("refused by not_found")"},
      {"conflict", 409, R"("refused by conflict")"},
      {"unavailable", 503, R"("refused by unavailable")"},
      {"internal", 500, R"("refused by internal")"},
      {"no_such_command", 404, R"("command no_such_command not found")"},
      // A handler that throws still answers, and the server goes on serving.
      {"throw", 500, R"("internal error: boom")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = bridge.exchange(invoke_request(c.command, kToken));
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_NE(answer.received().find("Content-Type: application/json"), std::string::npos);
  }
}

TEST(BridgeServer, RoutesByMethodPathAndToken) {
  Bridge bridge;
  ASSERT_TRUE(bridge.server);
  ASSERT_NE(platform::find_asset("/"), nullptr);
  const std::string page_size = std::to_string(platform::find_asset("/")->data.size());
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
  struct Case {
    const char* why;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HEAD gets the page's head and no body",
       "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"the page takes no POST", "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       405},
      {"a command takes its token only from the header",
       fmt::format("POST /api/invoke/ok?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n",
                   kToken),
       401},
      {"the command name is decoded like the rest of the path",
       fmt::format("POST /api/invoke/%6Fk HTTP/1.1\r\nHost: 127.0.0.1\r\n{}"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n",
                   auth),
       200},
      {"a command is only POSTed",
       fmt::format("GET /api/invoke/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n",
                   auth),
       404},
      {"a request line that is not HTTP", "GET\x01/ HTTP/1.1\r\n\r\n", 400},
      // Two Hosts or Origins could be read differently by a proxy in front: whichever comes
      // first, the request is refused.
      {"a second, foreign Host",
       fmt::format("POST /api/invoke/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n{}"
                   "Content-Length: 0\r\n\r\n",
                   auth),
       400},
      {"a foreign Host, then a loopback one",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two Hosts that agree", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two Origins",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
       "Origin: http://evil.example\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = bridge.exchange(c.request);
    EXPECT_EQ(answer.status(), c.status) << answer.received();
  }
  auto head = bridge.exchange(cases[0].request);
  EXPECT_NE(head.received().find("Content-Length: " + page_size + "\r\n"), std::string::npos);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(bridge.handler.calls, 1);  // the decoded "ok" alone
}

TEST(BridgeServer, ClosesAConnectionThatSendsNoWholeHeadInTime) {
  BridgeServerOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  Bridge bridge(options);
  ASSERT_TRUE(bridge.server);
  struct Case {
    const char* why;
    // Runs against the open connection; true once the server has closed it.
    std::function<bool(LoopbackSocket&)> act;
  };
  const Case cases[] = {
      {"silent after half a head",
       [](LoopbackSocket& s) {
         s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
         return s.read_to_close();
       }},
      // Each byte comes well within the deadline, so only a limit on the whole head ends it.
      {"a byte at a time",
       [](LoopbackSocket& s) {
         s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
         for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              std::chrono::steady_clock::now() < until;) {
           if (!s.send("a")) return true;
           if (s.read_to_close(std::chrono::milliseconds(20))) return true;
         }
         return false;
       }},
      // The next request's head is due within the same time after an answer.
      {"idle after an answer",
       [](LoopbackSocket& s) {
         s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         return s.read_until("</html>") && s.read_to_close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LoopbackSocket socket(bridge.port());
    ASSERT_TRUE(socket.connected());
    EXPECT_TRUE(c.act(socket));
    EXPECT_EQ(socket.received().find("HTTP/1.1 4"), std::string::npos);
  }
  EXPECT_EQ(bridge.exchange(invoke_request("ok", kToken)).status(), 200);
}

TEST(BridgeServer, RefusesABodyOverTheLimitWithoutReadingIt) {
  Bridge bridge;
  ASSERT_TRUE(bridge.server);
  const std::string too_large =
      fmt::format(R"("request body too large: the limit is {} bytes")", kBodyLimit);

  // Announced too large: refused on the head alone, with no invitation to send the body.
  {
    LoopbackSocket socket(bridge.port());
    socket.send(post_head(
        "size", fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", kBodyLimit + 1)));
    EXPECT_TRUE(socket.read_to_close());
    EXPECT_EQ(socket.status(), 413);
    EXPECT_EQ(socket.body(), too_large);
    EXPECT_EQ(socket.received().find("100 Continue"), std::string::npos);
  }
  // Chunked: cut off once past the limit, while the client is still sending.
  {
    LoopbackSocket socket(bridge.port());
    socket.send(post_head("size", "Transfer-Encoding: chunked\r\n"));
    const std::string chunk = fmt::format("100000\r\n{}\r\n", std::string(0x100000, ' '));
    std::jthread writer([&] {
      for (std::uint64_t sent = 0; sent <= 2 * kBodyLimit && socket.send(chunk);) {
        sent += 0x100000;
      }
    });
    EXPECT_TRUE(socket.read_until("\r\n\r\n"));
    EXPECT_EQ(socket.status(), 413);
  }
  // At the limit: read whole and passed on.
  {
    LoopbackSocket socket(bridge.port());
    socket.send(post_head("size", fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n"
                                              "Connection: close\r\n",
                                              kBodyLimit)));
    ASSERT_TRUE(socket.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    socket.send(std::string(kBodyLimit, ' '));
    EXPECT_TRUE(socket.read_to_close());
    EXPECT_NE(socket.received().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(socket.received().ends_with("\r\n\r\n" + std::to_string(kBodyLimit)));
  }
  EXPECT_EQ(bridge.handler.calls, 1);
}

// skill_import takes the base64 of a skill archive: bodies up to 80 MiB, judged on the head.
TEST(BridgeServer, SkillImportDeclaresALargerBodyLimit) {
  Bridge bridge;
  ASSERT_TRUE(bridge.server);
  constexpr std::uint64_t kImportLimit = 80 * 1024 * 1024;
  struct Case {
    const char* command;
    std::uint64_t length;
    bool invited;  // answered "100 Continue" rather than 413
  };
  const Case cases[] = {
      {"skill_import", kBodyLimit + 1, true},
      {"skill_import", kImportLimit, true},
      {"skill_import", kImportLimit + 1, false},
      {"size", kBodyLimit + 1, false},  // every other command keeps the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.length));
    LoopbackSocket socket(bridge.port());
    socket.send(post_head(c.command,
                          fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", c.length)));
    ASSERT_TRUE(socket.read_until("\r\n\r\n"));
    EXPECT_EQ(socket.received().starts_with("HTTP/1.1 100 Continue"), c.invited);
    if (!c.invited) {
      EXPECT_EQ(socket.status(), 413);
    }
  }
}

// Host, Origin and the token are checked on the head: the refusal comes before the body is
// sent, so the server has no reason to read it.
TEST(BridgeServer, RefusesOnTheHeadBeforeAnyBodyIsSent) {
  Bridge bridge;
  ASSERT_TRUE(bridge.server);
  const std::string body_head = "Content-Length: 30000000\r\n";
  const std::pair<std::string, int> cases[] = {
      {fmt::format("POST /api/invoke/size HTTP/1.1\r\nHost: evil.example\r\n"
                   "Authorization: Bearer {}\r\n{}\r\n",
                   kToken, body_head),
       403},
      {post_head("size", body_head + "Origin: http://evil.example\r\n"), 403},
      {fmt::format("POST /api/invoke/size HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", body_head), 401},
      {post_head("size", body_head + "Host: 127.0.0.1\r\n"), 400},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head);
    LoopbackSocket socket(bridge.port());
    ASSERT_TRUE(socket.send(head));
    ASSERT_TRUE(socket.read_until("\r\n\r\n"));
    EXPECT_EQ(socket.status(), status);
  }
  EXPECT_EQ(bridge.handler.calls, 0);
}

TEST(BridgeServer, EventStreamResumesAfterTheLastIdAndKeepsAlive) {
  BridgeServerOptions options;
  options.event_keep_alive = std::chrono::milliseconds(100);
  Bridge bridge(options);
  ASSERT_TRUE(bridge.server);
  for (int i = 1; i <= 3; ++i) bridge.hub.publish("ch", fmt::format(R"({{"n":{}}})", i));
  auto frame = [](int id) {
    return fmt::format("id: {}\ndata: {{\"channel\":\"ch\",\"payload\":{{\"n\":{}}}}}\n\n", id, id);
  };

  // A reconnecting reader gets what came after the last id it saw, then what comes next.
  LoopbackSocket resumed(bridge.port());
  resumed.send(fmt::format(
      "GET /api/events?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: 1\r\n\r\n", kToken));
  ASSERT_TRUE(resumed.read_until(frame(3)));
  EXPECT_EQ(resumed.status(), 200);
  EXPECT_NE(resumed.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(resumed.received().find(frame(2) + frame(3)), std::string::npos);
  EXPECT_EQ(resumed.received().find("id: 1\n"), std::string::npos);

  // A new reader starts from now.
  LoopbackSocket fresh(bridge.port());
  fresh.send(event_stream_request(kToken));
  ASSERT_TRUE(fresh.read_until("\r\n\r\n"));
  bridge.hub.publish("ch", R"({"n":4})");
  EXPECT_TRUE(resumed.read_until(frame(4)));
  EXPECT_TRUE(fresh.read_until(frame(4)));
  EXPECT_EQ(fresh.received().find("id: 3\n"), std::string::npos);

  // A quiet stream carries comments, so a dead reader shows itself.
  EXPECT_TRUE(fresh.read_until(": keep-alive\n\n"));

  // An id newer than any here comes from before a restart: the reader gets all that is
  // remembered, so the numbers start over where the page can see it.
  LoopbackSocket after_restart(bridge.port());
  after_restart.send(fmt::format(
      "GET /api/events?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: 9000\r\n\r\n",
      kToken));
  ASSERT_TRUE(after_restart.read_until(frame(4)));
  EXPECT_NE(after_restart.received().find(frame(1) + frame(2)), std::string::npos);
}

}  // namespace
}  // namespace pavonix::test
