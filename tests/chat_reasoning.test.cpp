// A chat turn's reasoning and usage on their way through the core: sent back to the model within
// the turn's tool loop only, stored with the answer, shown again, kept by an export and an import,
// and usage asked for only when the preference says so.
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

std::string chunk(const Json& delta) {
  return Json{{"choices", {{{"delta", delta}}}}}.dump();
}

const Json kUsage = {{"prompt_tokens", 30}, {"completion_tokens", 7}, {"total_tokens", 37}};

// The assistant messages of `conversation` as the page gets them.
std::vector<Json> shown_answers(AppFixture& app, const std::string& conversation) {
  auto messages =
      app.invoke("conversation_messages", Json{{"conversationId", conversation}}.dump());
  EXPECT_TRUE(messages) << messages.error().message;
  std::vector<Json> answers;
  for (const auto& m : Json::parse(messages->dump())) {
    if (m["role"] == "assistant") answers.push_back(m);
  }
  return answers;
}

TEST(ChatReasoning, GoesBackWithItsToolCallsOnlyAndIsStoredWithEachAnswer) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  app.offer_operations();
  TempDir files;
  const auto file = files / "note.txt";
  write_file_bytes(file, "hello");
  const std::string read_args = Json{{"path", file.string()}}.dump();

  service.enqueue(routed_to({"Ops"}));
  service.enqueue(ScriptedResponse::sse(
      {chunk({{"reasoning_content", "Read the note first."}}),
       chunk({{"tool_calls",
               {{{"index", 0},
                 {"id", "c1"},
                 {"function", {{"name", "read_file"}, {"arguments", read_args}}}}}}})}));
  service.enqueue(
      ScriptedResponse::sse({chunk({{"content", "<think>It says hello.</think>"}}),
                             chunk({{"content", "It says hello."}}),
                             Json{{"choices", Json::array()}, {"usage", kUsage}}.dump()}));
  auto first = app.chat("what does the note say?");
  const auto events = first->events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"event":"reasoning","data":{"text":"Read the note first."}})"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"event":"usage","data":{"promptTokens":30,"completionTokens":7,)"
                      R"("totalTokens":37}})"),
            events.end());
  EXPECT_EQ(first->streamed_text(), "It says hello.");

  // Within the turn the call goes back with the reasoning that came with it.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json round_two = request_json(requests[2])["messages"];
  std::vector<std::string> carried;
  for (const auto& m : round_two) {
    if (m.contains("reasoning_content")) carried.push_back(m["reasoning_content"]);
  }
  EXPECT_EQ(carried, std::vector<std::string>{"Read the note first."});
  EXPECT_TRUE(round_two[2].contains("tool_calls"));

  // Each answer keeps its own reasoning and usage, and the page gets them back.
  auto answers = shown_answers(app, "conv");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["reasoning"], "Read the note first.");
  EXPECT_TRUE(answers[0]["reasoningMs"].is_number_integer());
  EXPECT_TRUE(answers[0]["usage"].is_null());
  EXPECT_EQ(answers[1]["content"], "It says hello.");
  EXPECT_EQ(answers[1]["reasoning"], "It says hello.");
  EXPECT_EQ(answers[1]["usage"],
            (Json{{"promptTokens", 30}, {"completionTokens", 7}, {"totalTokens", 37}}));

  // A later turn sends none of it.
  service.enqueue(routed_to({}));
  service.enqueue(ScriptedResponse::sse({chunk({{"content", "Bye."}})}));
  app.chat("thanks");
  const std::string later = service.requests().back().body;
  EXPECT_EQ(later.find("reasoning_content"), std::string::npos) << later;
  EXPECT_EQ(later.find("Read the note first."), std::string::npos) << later;

  // An export and its import keep what the answers brought.
  auto exported = app.invoke("conversation_export", R"({"conversationId":"conv","format":"json"})");
  ASSERT_TRUE(exported) << exported.error().message;
  auto imported = app.invoke("conversation_import",
                             Json{{"json", (*exported)["content"].get<std::string>()}}.dump());
  ASSERT_TRUE(imported) << imported.error().message;
  auto copies = shown_answers(app, (*imported)["id"].get<std::string>());
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto original = shown_answers(app, "conv")[i];
    for (const char* member : {"reasoning", "reasoningMs", "usage"}) {
      EXPECT_EQ(copies[i][member], original[member]) << member << " of answer " << i;
    }
  }
}

TEST(ChatReasoning, UsageIsAskedForOnceThePreferenceIsOn) {
  FakeModelService service;
  AppFixture app(service);
  for (bool on : {false, true}) {
    auto changed =
        app.invoke("preferences_update", Json{{"preferences", {{"requestUsage", on}}}}.dump());
    ASSERT_TRUE(changed) << changed.error().message;
    service.enqueue(ScriptedResponse::sse({chunk({{"content", "Hi"}})}));
    app.chat("hello");
    const Json body = request_json(service.requests().back());
    EXPECT_EQ(body.contains("stream_options"), on);
  }
}

}  // namespace
}  // namespace pavonix::test
