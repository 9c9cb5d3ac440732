// The model list and the connection test against the fake model service: real HTTP over
// loopback, a port nobody listens on, a name that cannot resolve, a held response.
#include <gtest/gtest.h>

#include <regex>

#include "ai/connection_check.hpp"
#include "ai/models_client.hpp"
#include "support/app_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/fake_model_service.hpp"

namespace pavonix {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::ClosedPort;
using test::FakeModelService;
using test::ScriptedResponse;

// Of the four entries only three carry an id, so the expected list and the report's count of 3
// both leave the fourth out. The order differs by case: 'M' sorts before 'a' in bytes, so "Mid-3"
// comes first. Only "alpha-2" has no owned_by, and its output entry has no ownedBy key.
constexpr const char* kModelList = R"({"object":"list","data":[)"
                                   R"({"id":"zeta-1","object":"model","owned_by":"lab"},)"
                                   R"({"id":"alpha-2","object":"model"},)"
                                   R"({"id":"Mid-3","object":"model","owned_by":"system"},)"
                                   R"({"object":"model"}]})";

// A chat answer with one choice whose content is "OK". The success tests script this as the reply
// to the test question.
constexpr const char* kOkAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"OK"}}]})";

// An error body whose message is quoted in parentheses in each expected "Key refused" sentence.
constexpr const char* kKeyRefused =
    R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error",)"
    R"("code":"invalid_api_key"}})";

// Shown after a failed ASSERT_TRUE, so it gives the error's message. A success gives a
// placeholder, since there is no error to read.
std::string message_of(const Result<platform::OrderedJson>& answer) {
  return answer ? std::string("(no error)") : answer.error().message;
}

// ---- models_list ----

TEST(ModelsList, AnswersTheIdsSortedWithTheirOwnersFromTheStoredSettings) {
  FakeModelService service;
  service.set_models(ScriptedResponse::json(kModelList));
  // The fixture stores settings for this service with the key "test-key", as the Authorization
  // check below shows.
  AppFixture app(service);

  // Empty arguments make the command use the stored base URL and key.
  auto answer = app.invoke("models_list", "{}");
  ASSERT_TRUE(answer) << message_of(answer);
  // Byte order, as ids are compared; an entry without an id is left out.
  EXPECT_EQ(platform::to_compact(*answer),
            R"({"models":[{"id":"Mid-3","ownedBy":"system"},{"id":"alpha-2"},)"
            R"({"id":"zeta-1","ownedBy":"lab"}]})");
  const auto requests = service.requests();
  // The list is fetched exactly once, with GET on /v1/models and the stored key as a Bearer token.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
}

TEST(ModelsList, TriesTypedValuesWithoutTouchingTheStoredOnes) {
  FakeModelService stored;
  FakeModelService typed;
  typed.set_models(ScriptedResponse::json(R"({"data":[{"id":"typed-model"}]})"));
  AppFixture app(stored);

  // The typed base URL ends in a slash, and the call must still reach the typed service's list.
  auto answer = app.invoke("models_list",
                           R"({"apiBase":")" + typed.base_url() + R"(/","apiKey":"sk-typed"})");
  ASSERT_TRUE(answer) << message_of(answer);
  EXPECT_EQ(platform::to_compact(*answer), R"({"models":[{"id":"typed-model"}]})");
  ASSERT_EQ(typed.requests().size(), 1u);
  EXPECT_EQ(typed.requests()[0].header("Authorization"), "Bearer sk-typed");
  // The stored service sees no request, and settings_get still returns the stored key, so typed
  // values are used for this one call and are never saved.
  EXPECT_TRUE(stored.requests().empty());
  auto settings = app.invoke("settings_get", "{}");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["apiKey"], "test-key");
}

TEST(ModelsList, AServiceWithoutAListAnswersAnEmptyListWithANote) {
  // The expected answer is built from ai::kNoModelListNote, so the test follows that constant's
  // wording.
  const std::string note = R"({"models":[],"note":")" + std::string(ai::kNoModelListNote) + "\"}";
  struct Case {
    const char* why;
    std::optional<ScriptedResponse> models;  // nullopt: the fake answers 404
  };
  // Four ways a service can lack a list: a 404, a 405, an HTML page, and JSON without a "data"
  // array of models. Each one must give a success with an empty list and the note, not an error.
  const Case cases[] = {
      {"no such path", std::nullopt},
      {"the path exists, but not for GET", ScriptedResponse::json(R"({"error":"no"})", 405)},
      {"a web page where the list should be",
       ScriptedResponse::text(200, "<!DOCTYPE html><html></html>", "text/html")},
      {"JSON, but not a list of models", ScriptedResponse::json(R"({"models":["a"]})")},
  };
  // Each case gets a new fake and fixture, so no scripted response carries over into the next
  // case.
  for (const auto& c : cases) {
    FakeModelService service;
    if (c.models) service.set_models(*c.models);
    AppFixture app(service);
    auto answer = app.invoke("models_list", "{}");
    ASSERT_TRUE(answer) << c.why << ": " << message_of(answer);
    EXPECT_EQ(platform::to_compact(*answer), note) << c.why;
  }
}

TEST(ModelsList, RefusalsAndUnreachableServicesAreErrors) {
  // One fake serves every case, unlike the other tables.
  FakeModelService service;
  ClosedPort closed;
  struct Case {
    const char* why;
    std::optional<ScriptedResponse> models;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"the key refused", ScriptedResponse::json(kKeyRefused, 401), "{}",
       "Key refused: the service answered 401 Unauthorized (Incorrect API key provided). Check "
       "the API key."},
      {"the service fails", ScriptedResponse::json(R"({"error":{"message":"boom"}})", 500), "{}",
       "The service answered 500 Internal Server Error: boom"},
      {"nothing listens", std::nullopt, R"({"apiBase":")" + closed.base_url() + R"("})",
       "Connection refused: nothing answers at 127.0.0.1:" + std::to_string(closed.port()) +
           ". Check the base URL and that the service is running."},
      {"not a web address", std::nullopt, R"({"apiBase":"ftp://example.com/v1"})",
       "The base URL `ftp://example.com/v1` is not an http:// or https:// address."},
  };
  for (const auto& c : cases) {
    // The list is scripted only when a case gives one. The last two cases therefore keep the 500
    // from the case before. That is harmless, because their apiBase points away from this fake.
    if (c.models) service.set_models(*c.models);
    AppFixture app(service);
    auto answer = app.invoke("models_list", c.args);
    ASSERT_FALSE(answer) << c.why;
    EXPECT_EQ(answer.error().message, c.error) << c.why;
  }
}

// ---- connection_test ----

// The report of a test of `base` and `model` made with limits short enough for a held
// response to end the test soon.
ai::ConnectionReport run_test(const std::string& base, const std::string& model = "m-1") {
  // Starts from the probe limits and changes only the total timeout. A held response then ends the
  // test after 500 ms, the figure the timeout message names.
  platform::HttpLimits limits = ai::probe_limits();
  limits.total_timeout = 500ms;
  const platform::HttpSession http(limits);
  // The key is "sk-test"; the success test checks for it as the Bearer value of the question.
  return ai::test_connection(http, {base, "sk-test"}, model);
}

// Every case expects ok false, no latency and one exact sentence.
TEST(ConnectionTest, SaysInOneSentenceWhatWentWrong) {
  ClosedPort closed;
  const std::string closed_port = std::to_string(closed.port());
  struct Case {
    const char* why;
    std::optional<ScriptedResponse> models;  // nullopt: no list (404)
    std::optional<ScriptedResponse> answer;  // the answer to the test question
    std::string base;                        // "{base}" stands for the fake's base URL
    std::string message;                     // "{base}", "{port}" as above
    bool prefix = false;                     // the message begins so (the rest is the TLS
                                             // library's own words)
  };
  // The https case points at the fake's own port, which speaks plain HTTP, so the TLS handshake
  // fails. The two not-found cases differ only in whether the base URL ends in /v1. For "/api/v1/"
  // the reported path has no doubled slash. The "3 models" hint counts the ids in kModelList.
  const Case cases[] = {
      {"nothing listens at the port", std::nullopt, std::nullopt, closed.base_url(),
       "Connection refused: nothing answers at 127.0.0.1:" + closed_port +
           ". Check the base URL and that the service is running."},
      {"the host name does not resolve", std::nullopt, std::nullopt,
       "http://no-such-host.invalid/v1",
       "No such host: `no-such-host.invalid` could not be found. Check the base URL."},
      {"https to a service that speaks plain http", std::nullopt, std::nullopt,
       "https://127.0.0.1:{port}/v1", "TLS failure with 127.0.0.1:{port}: ", true},
      {"the service takes the connection and never answers",
       ScriptedResponse::json(kModelList).gate_head("never"), std::nullopt, "{base}",
       "Timed out: 127.0.0.1:{port} did not answer within 500 ms."},
      {"the list refuses the key", ScriptedResponse::json(kKeyRefused, 401), std::nullopt, "{base}",
       "Key refused: the service answered 401 Unauthorized (Incorrect API key provided). "
       "Check the API key."},
      {"no list, and the question refuses the key", std::nullopt,
       ScriptedResponse::json(R"({"error":"forbidden"})", 403), "{base}",
       "Key refused: the service answered 403 Forbidden (forbidden). Check the API key."},
      {"a base URL without /v1 finds nothing", std::nullopt, std::nullopt,
       "http://127.0.0.1:{port}",
       "Not found: http://127.0.0.1:{port}/chat/completions answered 404 Not Found. The base "
       "URL does not end in /v1, which most services need: try http://127.0.0.1:{port}/v1."},
      {"a base URL with /v1 that finds nothing", std::nullopt, std::nullopt,
       "http://127.0.0.1:{port}/api/v1/",
       "Not found: http://127.0.0.1:{port}/api/v1/chat/completions answered 404 Not Found. The "
       "base URL ends in /v1 as usual, so check the host and the rest of its path."},
      {"the model is unknown to a service with a list", ScriptedResponse::json(kModelList),
       ScriptedResponse::json(
           R"({"error":{"message":"The model `m-1` does not exist","code":"model_not_found"}})",
           404),
       "{base}",
       "Model not found: the service does not know `m-1` (The model `m-1` does not exist). "
       "Pick one of the 3 models it lists."},
      {"the model is unknown, said with a 400 and no list", std::nullopt,
       ScriptedResponse::json(R"({"error":{"message":"m-1 is not a valid model ID"}})", 400),
       "{base}", "Model not found: the service does not know `m-1` (m-1 is not a valid model ID)."},
      {"a refusal that speaks of models but not of this one", std::nullopt,
       ScriptedResponse::json(
           R"({"error":{"message":"This model's maximum context length is 8 tokens"}})", 400),
       "{base}",
       "The service answered 400 Bad Request: This model's maximum context length is 8 tokens"},
      {"a web page answers the question", std::nullopt,
       ScriptedResponse::text(200, "<!DOCTYPE html><html><body>Welcome</body></html>", "text/html"),
       "{base}",
       "The service at {base} answers, but not in the OpenAI format (an HTML page). Check the "
       "base URL."},
      {"JSON that is no chat answer", std::nullopt, ScriptedResponse::json(R"({"result":"OK"})"),
       "{base}",
       "The service at {base} answers, but not in the OpenAI format (JSON without a chat "
       "answer). Check the base URL."},
      {"a redirect", std::nullopt,
       ScriptedResponse::text(308, "").header("Location", "https://elsewhere.example/v1"), "{base}",
       "The service answered 308 Permanent Redirect, sending the request elsewhere; redirects "
       "are not followed, so use the address it sends to as the base URL."},
      {"the service fails", std::nullopt,
       ScriptedResponse::json(R"({"error":{"message":"overloaded"}})", 503), "{base}",
       "The service answered 503 Service Unavailable: overloaded"},
  };
  for (const auto& c : cases) {
    FakeModelService service;
    if (c.models) service.set_models(*c.models);
    // A case with no scripted answer leaves the question path unanswered, so it gets 404. The two
    // "finds nothing" cases depend on this.
    if (c.answer) service.enqueue(*c.answer);
    const auto fill = [&](std::string text) {
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"{base}", service.base_url()},
            {"{port}", std::to_string(service.port())}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
          text.replace(at, name.size(), value);
        }
      }
      return text;
    };
    const auto report = run_test(fill(c.base));
    EXPECT_FALSE(report.ok) << c.why;
    // A latency is reported only when the test question is answered, so each failure must leave it
    // empty.
    EXPECT_EQ(report.latency_ms, std::nullopt) << c.why;
    const std::string expected = fill(c.message);
    // In the TLS case only the start is compared, because the rest of the sentence is the TLS
    // library's own text.
    if (c.prefix) {
      EXPECT_TRUE(report.message.starts_with(expected)) << c.why << ": " << report.message;
    } else {
      EXPECT_EQ(report.message, expected) << c.why;
    }
  }
}

TEST(ConnectionTest, ReportsTheListAndTheTimeOfTheTestAnswer) {
  FakeModelService service;
  service.set_models(ScriptedResponse::json(kModelList));
  service.enqueue(ScriptedResponse::json(kOkAnswer));
  const auto report = run_test(service.base_url());
  ASSERT_TRUE(report.ok) << report.message;
  // Four list entries, but the one without an id is not counted.
  EXPECT_EQ(report.models, 3u);
  ASSERT_TRUE(report.latency_ms);
  // The latency is measured, so the expected sentence is built from the report's own number.
  EXPECT_EQ(report.message,
            "Connected: 3 models, test answer in " + std::to_string(*report.latency_ms) + " ms");

  const auto requests = service.requests();
  // The list comes first and the test question second, at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-test");
  // Compared byte for byte, so the key order matters as well: max_tokens 16, then the one user
  // message, then the model.
  EXPECT_EQ(requests[1].body,
            R"({"max_tokens":16,"messages":[{"content":"Reply with OK","role":"user"}],)"
            R"("model":"m-1"})");
}

TEST(ConnectionTest, AsksAgainWithMaxCompletionTokensWhenMaxTokensIsRefused) {
  constexpr const char* kUnsupported =
      R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this )"
      R"(model. Use 'max_completion_tokens' instead.","type":"invalid_request_error",)"
      R"("param":"max_tokens","code":"unsupported_parameter"}})";
  FakeModelService service;
  // No list is set, so the three requests are: the list (404), the refused question, and the
  // question asked again.
  service.enqueue(ScriptedResponse::json(kUnsupported, 400));
  service.enqueue(ScriptedResponse::json(kOkAnswer));
  const auto report = run_test(service.base_url());
  ASSERT_TRUE(report.ok) << report.message;
  // The list answered 404, so the report has no model count, and its message says so.
  EXPECT_EQ(report.models, std::nullopt);
  EXPECT_TRUE(report.message.starts_with("Connected: no model list offered, test answer in "))
      << report.message;
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Compared as parsed JSON, so key order does not matter here, unlike the body check in the
  // success test.
  EXPECT_EQ(test::request_json(requests[2]),
            platform::Json::parse(R"({"max_completion_tokens":16,"model":"m-1",)"
                                  R"("messages":[{"content":"Reply with OK","role":"user"}]})"));

  // Only once: a second refusal is the answer.
  service.enqueue(ScriptedResponse::json(kUnsupported, 400));
  // Two refusals are queued, so the retry is refused as well. That second refusal is reported as a
  // plain 400, with no third try.
  service.enqueue(ScriptedResponse::json(kUnsupported, 400));
  const auto again = run_test(service.base_url());
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(again.message.starts_with("The service answered 400 Bad Request: Unsupported "))
      << again.message;
  // Three requests from the first run plus three from this one: the list, the question, and the
  // single retry.
  EXPECT_EQ(service.requests().size(), 6u);
}

TEST(ConnectionTest, TheCommandTestsTheStoredSettingsOrTheValuesGiven) {
  FakeModelService service;
  // Every unscripted request gets the OK answer. Here the list gives no model count, and the
  // question succeeds.
  service.set_default(ScriptedResponse::json(kOkAnswer));
  // The fixture's stored model is "stored-model", which empty arguments must send.
  AppFixture app(service, "stored-model");

  auto stored = app.invoke("connection_test", "{}");
  ASSERT_TRUE(stored) << message_of(stored);
  EXPECT_EQ((*stored)["ok"], true);
  EXPECT_EQ((*stored)["models"], nullptr);
  EXPECT_TRUE((*stored)["latencyMs"].is_number_integer());
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored->items()) keys.push_back(key);
  // The report's keys come out in this fixed order, and "models" is present as null rather than
  // left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "latencyMs", "models", "message"}));
  EXPECT_EQ(test::request_json(service.requests().back())["model"], "stored-model");

  // The model given with spaces around it is sent trimmed, and the given key replaces the stored
  // one.
  auto typed = app.invoke("connection_test", R"({"model":" typed-model ","apiKey":"sk-typed"})");
  ASSERT_TRUE(typed) << message_of(typed);
  EXPECT_EQ(test::request_json(service.requests().back())["model"], "typed-model");
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer sk-typed");

  // An empty model is a failed report with a hint, not an error, so the page can show it like any
  // other test result.
  auto no_model = app.invoke("connection_test", R"({"model":""})");
  ASSERT_TRUE(no_model);
  EXPECT_EQ((*no_model)["ok"], false);
  EXPECT_EQ((*no_model)["message"], "No model is chosen: pick or type one, then test again.");

  // A value of the wrong type is refused as an argument error before any test runs.
  auto refused = app.invoke("connection_test", R"({"apiBase":5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid args `apiBase` for command `connection_test`: invalid type: integer `5`, "
            "expected a string");
}

}  // namespace
}  // namespace pavonix
