/*
 * Tests teach mode. A streamed model answer is scanned for a ```json block that defines a skill;
 * that skill is stored and added to the live registry, and the conversation's messages are stored
 * and replayed as the interview on the next turn. extract_skill_json picks the block, and
 * teach_prompt builds the system prompt for the build target. AppFixture.chat drives whole turns
 * against a FakeModelService, which uses one queued response per request. Each test checks the
 * events sent to the client, the requests the service saw, and what the database and registry hold
 * afterwards, including after an unparsable definition, a duplicate name or a stream error.
 */
#include "skills/learner.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/build_target.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/skill_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Splits the text into 7-character content deltas in the streaming chunk shape. For example, an
// 18-character answer arrives as pieces of 7, 7 and 4, so the learner has to join the pieces
// before looking for a block.
ScriptedResponse answer(const std::string& text) {
  // The answer arrives in small pieces, as a model streams it.
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size(); i += 7) {
    chunks.push_back(Json{{"choices", {{{"delta", {{"content", text.substr(i, 7)}}}}}}}.dump());
  }
  return ScriptedResponse::sse(chunks);
}

// The keys are in snake case (system_prompt, tool_type) and there is prose before and after the
// block, so the learner has to accept these spellings and find the block inside surrounding text.
const std::string kDefinition =
    "Here it is:\n```json\n{\"name\":\"Greeter\",\"description\":\"Says "
    "hi\",\"system_prompt\":\"Greet.\","
    "\"tools\":[{\"name\":\"say\",\"description\":\"d\",\"tool_type\":\"shell\",\"parameters\":{}}]"
    "}\n```\nDone.";

TEST(ExtractSkillJson, FindsTheFirstQualifyingBlock) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  // Has the three keys a candidate needs: name, tools and a prompt key.
  const std::string ok = R"({"name":"A","tools":[],"systemPrompt":"p"})";
  const std::vector<Case> cases = {
      {"no block at all", std::nullopt},
      {"```json\n" + ok + "\n```", ok},
      {"```json  \n\t" + ok + " \n```", ok},  // trimmed
      // ```jsonc opens a block too, whose "c" then spoils the candidate; the search goes on
      // after its closing marker.
      {"```jsonc\n" + ok + "\n```", std::nullopt},
      {"```jsonc\n{}\n```\n```json\n" + ok + "\n```", ok},
      {"```JSON\n" + ok + "\n```", std::nullopt},                     // case-sensitive
      {"```json\n" + ok, std::nullopt},                               // never closed
      {"```json\n{\"name\":\"A\",\"tools\":[]}\n```", std::nullopt},  // no prompt key
      {"```json\n{\"name\":\"A\",\"tools\":[],\"system_prompt\":null}\n```",
       R"({"name":"A","tools":[],"system_prompt":null})"},  // keys count, not values
      {"```json\n[1]\n```\n```json\nnot json\n```\n```json\n" + ok + "\n```", ok},  // skips earlier
      {"```json\n" + ok +
           "\n```\n```json\n{\"name\":\"B\",\"tools\":[],\"systemPrompt\":\"\"}\n```",
       ok},  // first wins
      // The first ``` after the opening closes it, even inside a string.
      {"```json\n{\"name\":\"A\",\"tools\":[],\"systemPrompt\":\"use ```code```\"}\n```",
       std::nullopt},
  };
  // The result is the block's trimmed text as written, not JSON serialized again.
  for (const auto& c : cases) {
    EXPECT_EQ(skills::extract_skill_json(c.text), c.found) << c.text;
  }
}

TEST(TeachPrompt, NamesTheBuildTarget) {
  std::string prompt = skills::teach_prompt("Linux", "x86_64");
  EXPECT_TRUE(prompt.starts_with(
      "You are a skill teaching assistant for Pavonix. The user wants to teach you a new skill.\n\n"
      "System environment: Linux (x86_64)\n"
      "- When defining skills that use shell commands, use commands compatible with Linux.\n\n"));
  EXPECT_TRUE(prompt.ends_with(
      "- NEVER use Unicode math symbols or HTML tags for math. Always use LaTeX."));
  EXPECT_EQ(prompt.find("{os}"), std::string::npos);
  // Linux and macOS both have five letters, and aarch64 is one character longer than x86_64. The
  // prompt therefore grows by exactly one, which holds only if the architecture appears once.
  EXPECT_EQ(skills::teach_prompt("macOS", "aarch64").size(), prompt.size() + 1);
}

TEST(TeachTurn, ADefinitionInTheAnswerBecomesASkill) {
  FakeModelService service;
  service.enqueue(answer("What should it do?"));
  service.enqueue(answer(kDefinition));
  AppFixture app(service);
  // An answer that is only a question creates nothing, so only done is sent.
  auto first = app.chat("teach me", "teach", "t");
  EXPECT_EQ(first->events_without_tokens(), std::vector<std::string>{R"({"event":"done"})"});
  auto second = app.chat("greet people", "teach", "t");
  EXPECT_EQ(second->streamed_text(), kDefinition);
  // The new skill is announced as matched, with the NEW: prefix, and then as created, both before
  // done.
  EXPECT_EQ(second->events_without_tokens(),
            (std::vector<std::string>{
                R"({"event":"skillsMatched","data":{"skills":["NEW:Greeter"]}})",
                R"({"event":"skillCreated","data":{"name":"Greeter"}})", R"({"event":"done"})"}));
  // The second request rebuilt the interview from the stored messages.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  Json sent = request_json(requests[1]);
  // The model is offered no tools in teach mode.
  EXPECT_FALSE(sent.contains("tools"));
  // Four messages: the system prompt, the first user turn, the stored answer and the new turn.
  ASSERT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][0]["content"],
            skills::teach_prompt(platform::os_display_name(), platform::arch_name()));
  EXPECT_EQ(sent["messages"][2], (Json{{"role", "assistant"}, {"content", "What should it do?"}}));
  EXPECT_EQ(sent["messages"][3], (Json{{"role", "user"}, {"content", "greet people"}}));

  auto skills = storage::list_skills(app.db()).value();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].tools.at(0).tool_type, "shell");
  auto registry = app.state().registry->current();
  ASSERT_EQ(registry->skills().size(), 1u);
  EXPECT_EQ(registry->skills().back().id, skills[0].id);
  EXPECT_EQ(storage::list_conversations(app.db()).value().at(0).mode, "teach");
  // Both exchanges are stored, two user messages and two assistant messages.
  EXPECT_EQ(storage::get_messages(app.db(), "t").value().size(), 4u);
}

TEST(TeachTurn, UnreadableAndDuplicateDefinitionsAreReportedNotStored) {
  FakeModelService service;
  AppFixture app(service);
  {
    // The log shows the error-level line.
    test::LogCapture log;

    // The block has a name, tools and a prompt key, so it qualifies for extraction, but it has no
    // description, so it fails as a skill.
    const std::string missing =
        "```json\n{\"name\":\"X\",\"system_prompt\":\"p\",\"tools\":[]}\n```";
    service.enqueue(answer(missing));
    auto bad = app.chat("define", "teach", "t");
    EXPECT_EQ(
        bad->events_without_tokens(),
        (std::vector<std::string>{
            R"({"event":"error","data":{"message":"Failed to parse skill definition: missing field `description`"}})",
            R"({"event":"done"})"}));
    // The log holds the raw JSON, while the client gets only the short reason.
    EXPECT_NE(log.text().find(
                  "[error] Failed to parse skill JSON: missing field `description`. JSON was: "
                  "{\"name\":\"X\",\"system_prompt\":\"p\",\"tools\":[]}"),
              std::string::npos)
        << log.text();
  }

  // With Greeter already stored, the next definition collides on the unique name.
  ASSERT_TRUE(app.invoke(
      "skill_create",
      R"({"skill":{"name":"Greeter","description":"d","systemPrompt":"p","tools":[]}})"));
  service.enqueue(answer(kDefinition));
  auto dup = app.chat("again", "teach", "t");
  EXPECT_EQ(
      dup->events_without_tokens(),
      (std::vector<std::string>{
          R"({"event":"error","data":{"message":"Failed to save skill: error returned from database: (code: 2067) UNIQUE constraint failed: skills.name"}})",
          R"({"event":"done"})"}));
  EXPECT_EQ(app.state().registry->current()->skills().size(), 1u);
  // The answers are stored although neither became a skill: one exchange from each turn.
  EXPECT_EQ(storage::get_messages(app.db(), "t").value().size(), 4u);  // both exchanges stored
}

TEST(TeachTurn, AnErrorInTheStreamSavesNeitherTheAnswerNorItsSkill) {
  FakeModelService service;
  // A whole definition arrives before the service reports its error.
  service.enqueue(
      ScriptedResponse::sse({Json{{"choices", {{{"delta", {{"content", kDefinition}}}}}}}.dump(),
                             R"({"error":{"message":"Boom","type":"server_error"}})"},
                            false));
  AppFixture app(service);
  auto channel = app.chat("hello", "teach", "t");
  EXPECT_EQ(channel->events_without_tokens(),
            (std::vector<std::string>{
                R"js({"event":"error","data":{"message":"API error: Boom (server_error)"}})js",
                R"({"event":"done"})"}));
  // The complete definition is thrown away along with the failed answer; only the user's message
  // is kept.
  EXPECT_TRUE(storage::list_skills(app.db()).value().empty());
  auto messages = storage::get_messages(app.db(), "t").value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
}

TEST(TeachTurn, EmptyAnswerIsStoredAsEmptyText) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({}));
  AppFixture app(service);
  app.chat("hello", "teach", "t");
  auto messages = storage::get_messages(app.db(), "t").value();
  ASSERT_EQ(messages.size(), 2u);
  // A stream with no chunks still stores an assistant message, with empty content.
  EXPECT_EQ(messages[1].content, "");
}

TEST(TeachTurn, OnlyTheExactModeTeachSelectsTheLearner) {
  // The mode is compared exactly. Every other spelling falls back to chat, and the conversation is
  // recorded as chat.
  for (const char* mode : {"Teach", "TEACH", "chat", "other"}) {
    FakeModelService service;
    service.enqueue(answer(kDefinition));
    AppFixture app(service);
    app.chat("x", mode, "c");
    EXPECT_TRUE(storage::list_skills(app.db()).value().empty()) << mode;
    EXPECT_EQ(storage::list_conversations(app.db()).value().at(0).mode, "chat") << mode;
  }
  // An existing chat conversation keeps its mode when taught in.
  FakeModelService service;
  service.enqueue(answer("fine"));
  service.enqueue(answer("what skill?"));
  AppFixture app(service);
  app.chat("x", "chat", "c");
  // Teaching in an existing chat conversation uses the teach prompt for that turn, but the stored
  // mode stays chat.
  app.chat("y", "teach", "c");
  EXPECT_EQ(storage::list_conversations(app.db()).value().at(0).mode, "chat");
  EXPECT_EQ(request_json(service.requests()[1])["messages"][0]["content"],
            skills::teach_prompt(platform::os_display_name(), platform::arch_name()));
}

}  // namespace
}  // namespace pavonix::test
