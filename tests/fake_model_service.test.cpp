// The fake model service as a program: started as a real process with a script, driven by the
// real client, and ended by a signal.
#include "support/fake_model_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "ai/client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

// Keeps each streamed event as JSON text and accepts every event.
class RecordingChannel : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    events.push_back(ai::to_json_text(event));
    return true;
  }
  std::vector<std::string> events;
};

// Keeps only the HTTP status and discards the body.
class Ignore : public platform::HttpResponseHandler {
 public:
  void on_status(int status) override { this->status = status; }
  bool on_body(std::string_view) override { return true; }
  int status = 0;
};

// The first scripted response streams two SSE entries, one given as an object and one as
// pre-encoded text, in 7-byte chunks behind gate g. The second is a plain JSON completion. After
// both, when_exhausted answers 429 with a Retry-After header.
TEST(FakeModelProgram, ServesItsScriptUntilTerminated) {
  TempDir dir;
  write_file_bytes(dir / "script.json", R"({
    "responses": [
      {"sse": [{"choices": [{"delta": {"content": "Hello"}}]}, "{\"choices\":[{\"delta\":{\"content\":\" there\"}}]}"],
       "chunk_bytes": 7, "delay_ms": 1, "gates": {"g": 30}},
      {"json": {"choices": [{"message": {"content": "done"}}]}}
    ],
    "when_exhausted": {"status": 429, "headers": {"Retry-After": "1"}, "json": {"error": "slow down"}}
  })");
  ChildProcess program({PAVONIX_FAKE_MODEL_PROGRAM, "--script", (dir / "script.json").string()});
  // Its first output line is its base URL.
  const std::string base_url = program.read_line().value_or("");
  ASSERT_TRUE(base_url.starts_with("http://127.0.0.1:")) << base_url;
  ASSERT_TRUE(base_url.ends_with("/v1")) << base_url;

  // The gate stays open once released, so releasing it before the request lets it through.
  platform::HttpSession http;
  Ignore ignore;
  // Dropping the trailing "/v1" (3 characters) from the base URL gives the service root for the
  // control path /_fake/release/g.
  ASSERT_TRUE(
      http.post(base_url.substr(0, base_url.size() - 3) + "/_fake/release/g", {}, "", ignore));
  EXPECT_EQ(ignore.status, 200);

  const ai::AiClient client(base_url, "k", "m");
  const std::vector<records::ChatMessage> messages = {records::ChatMessage::user("Hi")};
  RecordingChannel channel;
  auto streamed = client.chat_completion_stream(messages, std::nullopt, channel);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->text, "Hello there");
  // Two events, matching the two scripted SSE entries, whose contents join into "Hello there".
  EXPECT_EQ(channel.events.size(), 2u);

  auto complete = client.chat_completion(messages, std::nullopt);
  ASSERT_TRUE(complete) << complete.error().message;
  EXPECT_EQ(complete->content, "done");
  // Both later calls get the when_exhausted answer, so it repeats rather than running out. The
  // message joins status, reason phrase and body.
  for (int i = 0; i < 2; ++i) {
    auto refused = client.chat_completion(messages, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(API error 429 Too Many Requests: {"error":"slow down"})");
  }
  // SIGTERM ends the program with exit code 0.
  EXPECT_EQ(program.stop(SIGTERM).exit_code, 0);
}

// This script has no when_exhausted entry. The empty choices list fails as "No choices in
// response". The 404 has no body, so nothing follows its colon, and it is repeated for the third
// call.
TEST(FakeModelScript, RepeatsTheLastResponseUnlessToldOtherwise) {
  auto script =
      parse_fake_model_script(R"({"responses": [{"json": {"choices": []}}, {"status": 404}]})");
  ASSERT_TRUE(script) << script.error().message;
  FakeModelService service;
  service.load(*script);
  const ai::AiClient client(service.base_url(), "k", "m");
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.chat_completion({records::ChatMessage::user("Hi")}, std::nullopt);
    ASSERT_FALSE(answer);
    errors.push_back(answer.error().message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"No choices in response", "API error 404 Not Found: ",
                                              "API error 404 Not Found: "}));
}

// Like the real service, a conversation with a tool call that no tool result answers before the
// next user or assistant message is refused; the scripted answers wait for valid requests.
TEST(FakeModelService, RefusesToolCallsWithoutTheirResults) {
  // The default answer lets accepted requests succeed.
  FakeModelService service;
  service.set_default(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  const ai::AiClient client(service.base_url(), "k", "m");
  using records::ChatMessage;
  // Builds an assistant message holding only tool calls, one per id, each calling f with "{}".
  auto calls = [](std::vector<std::string> ids) {
    ChatMessage message{"assistant", std::nullopt, std::vector<records::ToolCall>{}, std::nullopt};
    for (auto& id : ids) message.tool_calls->push_back({id, "function", {"f", "{}"}});
    return message;
  };
  const auto user = ChatMessage::user("Hi");
  struct Case {
    std::vector<ChatMessage> messages;
    std::string unanswered;  // empty: accepted
  };
  // The cases: a plain user message; two calls answered out of order before an assistant message
  // and a user message; c2 left unanswered before the next user message; a call at the very end;
  // and a result that arrives only after an intervening assistant message, which does not count.
  const Case cases[] = {
      {{user}, ""},
      {{user, calls({"c1", "c2"}), ChatMessage::tool_result("c2", "b"),
        ChatMessage::tool_result("c1", "a"), ChatMessage::assistant("x"), user},
       ""},
      {{user, calls({"c1", "c2"}), ChatMessage::tool_result("c1", "a"), user}, "c2"},
      {{user, calls({"c1"})}, "c1"},  // at the end
      {{user, calls({"c1"}), ChatMessage::assistant("x"), ChatMessage::tool_result("c1", "a")},
       "c1"},
  };
  for (const auto& c : cases) {
    auto answer = client.chat_completion(c.messages, std::nullopt);
    if (c.unanswered.empty()) {
      EXPECT_TRUE(answer) << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer) << c.unanswered;
    EXPECT_TRUE(answer.error().message.starts_with("API error 400 Bad Request: "));
    // The check fixes the end of the error body: the unanswered ids followed by the param and type
    // fields.
    EXPECT_TRUE(answer.error().message.ends_with(
        "The following tool_call_ids did not have response messages: " + c.unanswered +
        R"(","param":"messages","type":"invalid_request_error"}})"))
        << answer.error().message;
  }
}

// Each bad script must be refused with a message containing the given fragment. For example,
// "stop" is not an accepted when_exhausted value, and the refusal names repeat_last.
TEST(FakeModelScript, BadScriptsAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `responses`"},
      {R"({"responses": {}})", "expected a sequence"},
      {R"({"responses": [{"status": "200"}]})", "expected u64"},
      {R"({"responses": [{"headers": {"X": 1}}]})", "expected a string"},
      {R"({"responses": [{"gates": {"g": -1}}]})", "expected u64"},
      {R"({"responses": [], "when_exhausted": "stop"})", "repeat_last"},
  };
  for (const auto& c : cases) {
    auto script = parse_fake_model_script(c.text);
    ASSERT_FALSE(script) << c.text;
    EXPECT_NE(script.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << script.error().message;
  }
}

}  // namespace
}  // namespace pavonix::test
