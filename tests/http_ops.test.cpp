#include "tools/http_ops.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"
#include "support/resolver_override.hpp"

namespace pavonix::tools {
namespace {

using platform::Json;

constexpr std::size_t kLimit = std::size_t{64} << 20;

struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto found = headers.find(name);  // the map compares names without case
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

// A loopback server that records every request and answers by path.
class LoopbackServer {
 public:
  LoopbackServer() {
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.method, request.path, request.headers, request.body});
      }
      answer(request, response);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Patch(".*", record);
    server_.Delete(".*", record);
    server_.Options(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() { server_.stop(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void answer(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/missing") {
      response.status = 404;
      response.set_content("nope", "text/plain");
    } else if (path == "/latin1") {
      response.set_content("caf\xE9", "text/plain; charset=\"ISO-8859-1\"");
    } else if (path == "/unknown-charset") {
      response.set_content("ok \xFF", "text/plain; charset=no-such-charset");
    } else if (path == "/bad-utf8") {
      response.set_content(
          "a\xFF"
          "b",
          "text/plain");
    } else if (path == "/headers") {
      response.set_header("X-Repeated", "first");
      response.set_header("X-Repeated", "last");
      response.set_header("X-Mixed-Case", "Value Kept");
      response.set_header("X-Tab", "a\tb");
      response.set_header("X-Eight-Bit", "caf\xC3\xA9");
      response.set_content("", "text/plain");
    } else if (path == "/exact") {
      response.set_content(std::string(kLimit, 'a'), "text/plain");
    } else if (path == "/truncated") {
      // promises 100 bytes, sends 10 and hangs up
      response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    } else if (path == "/trickle") {
      // the head at once, then a byte now and then until the client gives up
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("z", 1);
      });
    } else if (path == "/endless") {
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(1 << 20, 'z');
        return sink.write(chunk.data(), chunk.size());  // false once the client has gone
      });
    } else {
      response.set_content("ok", "text/plain");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A loopback port that takes connections (the kernel completes them) but never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

class HttpOps : public ::testing::Test {
 protected:
  // The request's result object, after checking that it is compact with ascending members.
  Json call(Json arguments) {
    auto result = http_request(arguments);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return nullptr;
    const Json parsed = Json::parse(*result);
    EXPECT_EQ(platform::to_compact(parsed), *result);
    EXPECT_TRUE(result->starts_with(R"({"body":)")) << *result;
    return parsed;
  }

  LoopbackServer server_;
};

TEST_F(HttpOps, AnswersBodyHeadersAndStatusForAnyStatus) {
  const Json ok = call(Json{{"url", server_.url("/hello")}});
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["body"], "ok");
  EXPECT_EQ(ok["headers"]["content-type"], "text/plain");
  EXPECT_EQ(ok["headers"]["content-length"], "2");

  // A client or server error status is a result, not a failure.
  const Json missing = call(Json{{"url", server_.url("/missing")}});
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["body"], "nope");
}

TEST_F(HttpOps, EncodesSpacesAndNonAsciiInTheAddress) {
  EXPECT_EQ(call(Json{{"url", server_.url("/a b/\xC3\xBC")}})["status"], 200);
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/a b/\xC3\xBC");  // as the server decodes it
}

TEST_F(HttpOps, SendsEachAcceptedMethodWhateverItsCase) {
  struct Case {
    Json method;
    const char* sent;
  };
  const Case cases[] = {
      {"post", "POST"}, {"Put", "PUT"},   {"patch", "PATCH"}, {"DELETE", "DELETE"},
      {"get", "GET"},   {nullptr, "GET"}, {5, "GET"},         {Json::array({"POST"}), "GET"},
  };
  for (const auto& c : cases) {
    Json arguments{{"url", server_.url("/m")}};
    if (!c.method.is_null()) arguments["method"] = c.method;
    // (the loopback server ignores bodies of GET requests)
    if (std::string_view(c.sent) != "GET") arguments["body"] = "payload";
    EXPECT_EQ(call(arguments)["status"], 200) << c.method.dump();
  }
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].sent);
    if (seen[i].method != "GET") {
      EXPECT_EQ(seen[i].body, "payload") << cases[i].sent;
    }
  }
}

TEST_F(HttpOps, RefusesOtherMethodsBeforeSendingAnything) {
  struct Case {
    Json arguments;
    const char* expected;
  };
  const Case cases[] = {
      {Json{{"url", server_.url("/")}, {"method", "OPTIONS"}}, "Unsupported HTTP method: OPTIONS"},
      {Json{{"url", server_.url("/")}, {"method", "head"}}, "Unsupported HTTP method: HEAD"},
      {Json{{"url", server_.url("/")}, {"method", "connect"}}, "Unsupported HTTP method: CONNECT"},
      {Json{{"url", server_.url("/")}, {"method", ""}}, "Unsupported HTTP method: "},
      {Json{{"url", server_.url("/")}, {"method", " get"}}, "Unsupported HTTP method:  GET"},
      // the URL is looked at first
      {Json{{"method", "OPTIONS"}}, "Missing 'url' argument"},
      {Json{{"url", 5}}, "Missing 'url' argument"},
      {Json{{"url", nullptr}}, "Missing 'url' argument"},
      {Json::array({server_.url("/")}), "Missing 'url' argument"},
      {Json(server_.url("/")), "Missing 'url' argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(http_request(c.arguments)), std::string("error: ") + c.expected)
        << c.arguments.dump();
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpOps, SendsStringBodiesAsTheyAreAndOthersAsJson) {
  struct Case {
    Json arguments;  // "url" is added
    const char* body;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {Json{{"method", "POST"}, {"body", nullptr}}, "null", "application/json"},
      {Json{{"method", "POST"}, {"body", "null"}}, "null", std::nullopt},
      {Json{{"method", "POST"}, {"body", Json{{"b", 1}, {"a", Json::array({true, "x"})}}}},
       R"({"a":[true,"x"],"b":1})", "application/json"},
      {Json{{"method", "PUT"}, {"body", 2.5}}, "2.5", "application/json"},
      {Json{{"method", "POST"}, {"body", ""}}, "", std::nullopt},
      {Json{{"method", "POST"}}, "", std::nullopt},
      // a content type among the headers is kept, under any spelling of its name
      {Json{{"method", "POST"},
            {"headers", {{"content-TYPE", "text/csv"}}},
            {"body", Json::array({1})}},
       "[1]", "text/csv"},
      {Json{{"method", "POST"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "a,b"}},
       "a,b", "text/plain"},
      // a content type that is no text is skipped, so the JSON type is added
      {Json{{"method", "POST"}, {"headers", {{"Content-Type", 5}}}, {"body", false}}, "false",
       "application/json"},
  };
  for (const auto& c : cases) {
    Json arguments = c.arguments;
    arguments["url"] = server_.url("/body");
    EXPECT_EQ(call(arguments)["status"], 200) << arguments.dump();
  }
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body, cases[i].body) << cases[i].arguments.dump();
    EXPECT_EQ(seen[i].header("Content-Type"), cases[i].content_type) << cases[i].arguments.dump();
  }
}

TEST_F(HttpOps, SendsTextHeadersAndSkipsOthers) {
  call(Json{{"url", server_.url("/h")},
            {"headers",
             {{"X-Text", "value"},
              {"X-Number", 5},
              {"X-Null", nullptr},
              {"Authorization", "Bearer t"}}}});
  for (const Json& headers : {Json("X-Text: value"), Json::array({"X-Text", "v"}), Json(5)}) {
    call(Json{{"url", server_.url("/ignored")}, {"headers", headers}});
  }
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("X-Text"), "value");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("X-Number"), std::nullopt);
  EXPECT_EQ(seen[0].header("X-Null"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].header("X-Text"), std::nullopt);
}

TEST_F(HttpOps, ReportsResponseHeadersInLowerCaseWithTheLastValue) {
  const Json headers = call(Json{{"url", server_.url("/headers")}})["headers"];
  EXPECT_EQ(headers["x-repeated"], "last");
  EXPECT_EQ(headers["x-mixed-case"], "Value Kept");
  EXPECT_EQ(headers["x-tab"], "a\tb");
  // bytes outside visible ASCII make the whole value empty
  EXPECT_EQ(headers["x-eight-bit"], "");
  for (const auto& [name, value] : headers.items()) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
}

TEST_F(HttpOps, DecodesBodiesWithTheNamedCharset) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/latin1", "caf\xC3\xA9"},
      {"/bad-utf8",
       "a\xEF\xBF\xBD"
       "b"},
      // a charset nobody knows decodes as UTF-8
      {"/unknown-charset", "ok \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(Json{{"url", server_.url(c.path)}})["body"], c.body);
}

TEST_F(HttpOps, BodiesStopAt64MiB) {
  const Json exact = call(Json{{"url", server_.url("/exact")}});
  EXPECT_EQ(exact["body"].get_ref<const std::string&>().size(), kLimit);
  EXPECT_EQ(outcome(http_request(Json{{"url", server_.url("/endless")}})),
            "error: Failed to read response body: body is larger than 64 MiB");
}

TEST_F(HttpOps, FailuresBeforeTheResponseNameTheirCause) {
  const std::string prefix = "error: HTTP request failed: ";
  struct Case {
    Json arguments;
    std::string expected;  // the whole text, or the prefix when it ends with ": "
  };
  const Case cases[] = {
      {Json{{"url", "not a url"}}, prefix},
      // no scheme guessing, and only HTTP and HTTPS
      {Json{{"url", "127.0.0.1/x"}}, prefix},
      {Json{{"url", "file:///etc/hostname"}}, prefix},
      {Json{{"url", "http://127.0.0.1:1/"}}, prefix},
      {Json{{"url", server_.url("/") + std::string("\0x", 2)}}, prefix + "URL contains a NUL byte"},
      // a line break would smuggle in headers of its own
      {Json{{"url", server_.url("/")}, {"headers", {{"X-A", "a\r\nX-Injected: b"}}}},
       prefix + "invalid HTTP header value for 'X-A'"},
      {Json{{"url", server_.url("/")}, {"headers", {{"X A", "a"}}}},
       prefix + "invalid HTTP header name 'X A'"},
      {Json{{"url", server_.url("/")}, {"headers", {{"", "a"}}}},
       prefix + "invalid HTTP header name ''"},
  };
  for (const auto& c : cases) {
    const std::string text = outcome(http_request(c.arguments));
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size())
          << c.arguments.dump() << " -> " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.arguments.dump();
    }
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpOps, RequestsEndWhenTheirTimeLimitPasses) {
  SilentServer silent;
  struct Case {
    Json arguments;
    const char* expected;
  };
  const Case cases[] = {
      // connected, but no answer ever comes
      {Json{{"url", silent.url()}, {"timeout", 1}}, "error: HTTP request timed out after 1s"},
      // the head arrives, the body never ends
      {Json{{"url", server_.url("/trickle")}, {"timeout", 1}},
       "error: HTTP request timed out after 1s"},
      // a limit of 0 s has passed before anything could be sent
      {Json{{"url", server_.url("/zero")}, {"timeout", 0}},
       "error: HTTP request timed out after 0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(http_request(c.arguments)), c.expected) << c.arguments.dump();
  }
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/trickle");
}

TEST_F(HttpOps, ABodyCutShortFailsAfterTheHead) {
  const std::string text = outcome(http_request(Json{{"url", server_.url("/truncated")}}));
  const std::string prefix = "error: Failed to read response body: ";
  EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
}

// A stop abandons a request whose server never answers, and one that came first sends nothing.
TEST_F(HttpOps, AStopAbandonsTheRequest) {
  test::SilentListener silent;
  ASSERT_TRUE(silent.listening());
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return http_request(Json{{"url", silent.url("/hangs")}}, stop.get_token());
  });
  ASSERT_TRUE(silent.accept_one());
  stop.request_stop();
  const Error cancelled("Cancelled by the user", ErrorKind::cancelled);
  EXPECT_EQ(call.get().error(), cancelled);
  EXPECT_EQ(http_request(Json{{"url", server_.url("/")}}, stop.get_token()).error(), cancelled);
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpOps, RequestsOnSeveralThreadsUseTheirOwnConnections) {
  std::vector<std::string> bodies(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      threads.emplace_back([&, i] {
        auto result = http_request(
            Json{{"url", server_.url("/t")}, {"method", "post"}, {"body", std::to_string(i)}});
        bodies[i] =
            result ? Json::parse(*result)["body"].get<std::string>() : result.error().message;
      });
    }
  }
  for (const auto& body : bodies) EXPECT_EQ(body, "ok");
  std::vector<std::string> sent;
  for (const auto& seen : server_.seen()) sent.push_back(seen.body);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// Link-local destinations, where cloud metadata services hand out credentials, are refused
// however they are written, before anything is sent.
TEST_F(HttpOps, RefusesLinkLocalDestinationsHoweverWritten) {
  test::ResolverOverride names([](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "metadata.test") {
      return std::vector<std::string>{"93.184.216.34", "169.254.169.254"};
    }
    return fail("Could not resolve host: " + host);
  });
  const auto refusal = [](const std::string& address) {
    return "error: HTTP request refused: " + address +
           " is a link-local address, which tools may not reach";
  };
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://169.254.169.254/latest/meta-data/", refusal("169.254.169.254")},
      {"HTTP://169.254.169.254:8080/", refusal("169.254.169.254")},
      {"http://[fe80::1]/", refusal("fe80::1")},
      {"http://[fe80::1%25eth0]:8080/", refusal("fe80::1")},
      {"http://[::ffff:169.254.169.254]/", refusal("::ffff:169.254.169.254")},
      // the address as one number and in hexadecimal parts
      {"http://2852039166/", refusal("169.254.169.254")},
      {"http://0xa9.0xfe.0xa9.0xfe/", refusal("169.254.169.254")},
      {"https://metadata.test/",
       "error: HTTP request refused: metadata.test leads to the link-local address "
       "169.254.169.254, which tools may not reach"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(http_request(Json{{"url", c.url}, {"timeout", 2}})), c.expected) << c.url;
  }
}

// A name is resolved once and the connection is pinned to the addresses checked. The resolver's
// answer is where the request goes (the system knows no such name), and a name that answers a
// public address first and loopback second cannot lead the connection to loopback after the
// check, whether the request checks its destination itself or runs with the one checked
// before the user was asked.
TEST_F(HttpOps, ConnectsOnlyToTheAddressesThatWereChecked) {
  std::mutex mutex;
  std::map<std::string, int> asked;
  test::ResolverOverride names([&](const std::string& host) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mutex);
    const int earlier = asked[host]++;
    if (host == "pinned.test") return std::vector<std::string>{"127.0.0.1"};
    if (host.starts_with("rebind")) {
      return std::vector<std::string>{earlier == 0 ? "198.51.100.7" : "127.0.0.1"};
    }
    return fail("Could not resolve host: " + host);
  });
  const std::string port = std::to_string(server_.port());

  const Json pinned = call(Json{{"url", "http://pinned.test:" + port + "/hello"}});
  EXPECT_EQ(pinned["body"], "ok");
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].header("Host"), "pinned.test:" + port);

  const Json direct = {{"url", "http://rebind.test:" + port + "/hello"}, {"timeout", 2}};
  const std::string rebound = outcome(http_request(direct));
  EXPECT_TRUE(rebound.starts_with("error: ")) << rebound;

  const Json asked_first = {{"url", "http://rebind-checked.test:" + port + "/hello"},
                            {"timeout", 2}};
  auto checked = check_http_destination(asked_first["url"], 2);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->addresses, std::vector<std::string>{"198.51.100.7"});
  EXPECT_FALSE(checked->local);
  EXPECT_TRUE(outcome(http_request(asked_first, {}, &*checked)).starts_with("error: "));

  EXPECT_EQ(server_.seen().size(), 1u);  // nothing more reached loopback
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::map<std::string, int>{
                       {"pinned.test", 1}, {"rebind.test", 1}, {"rebind-checked.test", 1}}));
}

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// Through a proxy the name goes to the proxy unresolved, and the link-local rule still holds for
// an address written in the URL.
TEST_F(HttpOps, ThroughAProxyTheNameIsLeftToTheProxy) {
  std::atomic<int> resolved = 0;
  test::ResolverOverride names([&](const std::string& host) -> Result<std::vector<std::string>> {
    ++resolved;
    return fail("Could not resolve host: " + host);
  });
  ScopedEnv proxy("http_proxy", server_.url(""));
  ScopedEnv no_exceptions("no_proxy", "");
  ScopedEnv no_exceptions_either("NO_PROXY", "");

  const Json through = call(Json{{"url", "http://far-away.test/path"}});
  EXPECT_EQ(through["body"], "ok");
  EXPECT_EQ(resolved, 0);
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].header("Host"), "far-away.test");

  EXPECT_EQ(outcome(http_request(Json{{"url", "http://169.254.169.254/"}})),
            "error: HTTP request refused: 169.254.169.254 is a link-local address, which tools "
            "may not reach");
  EXPECT_EQ(server_.seen().size(), 1u);
}

}  // namespace
}  // namespace pavonix::tools
