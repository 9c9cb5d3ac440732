// Turns work from the snapshots they began with; settings and skill changes never wait for
// them, and only later turns see the change. The fake service holds streams open
// at gates, so every step here is ordered by what has happened, never by sleeping.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage/conversation_repo.hpp"
#include "storage/skill_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

ScriptedResponse held_answer(const std::string& gate) {
  auto response = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"partial"}}]})",
                                         R"({"choices":[{"delta":{"content":" rest"}}]})"});
  response.gate_at(response.after("partial"), gate);
  return response;
}

std::string start_turn(AppFixture& app, const std::string& channel,
                       const std::string& conv = "conv") {
  auto started = app.invoke(
      "chat_send", Json{{"message", "hi"}, {"conversationId", conv}, {"onEvent", channel}}.dump());
  EXPECT_TRUE(started);
  return channel;
}

// A command run on its own thread, with a deadline far beyond any real wait: a command that
// waited for the held turn would miss it.
Result<platform::OrderedJson> invoke_without_waiting(AppFixture& app, const std::string& command,
                                                     const std::string& args) {
  auto answer = std::async(std::launch::async, [&] { return app.invoke(command, args); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << command << " waited for the running turn";
  }
  return answer.get();
}

TEST(TurnSnapshots, SettingsChangeAnswersAtOnceAndOnlyLaterTurnsUseIt) {
  FakeModelService service;
  service.enqueue(held_answer("first"));
  service.set_default(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"later"}}]})"}));
  AppFixture app(service, "old-model");

  start_turn(app, "a");
  ASSERT_TRUE(service.wait_until_gate_reached("first"));
  auto updated = invoke_without_waiting(
      app, "settings_update",
      Json{
          {"settings", {{"apiBase", service.base_url()}, {"apiKey", "k2"}, {"model", "new-model"}}}}
          .dump());
  ASSERT_TRUE(updated) << updated.error().message;

  // A turn started now runs to its end beside the held one, with the new client.
  start_turn(app, "b", "other");
  ASSERT_TRUE(app.channels().get("b")->wait_for_done());
  EXPECT_EQ(app.channels().get("b")->streamed_text(), "later");
  service.release("first");
  ASSERT_TRUE(app.channels().get("a")->wait_for_done());

  // The first turn finished with the client it began with.
  EXPECT_EQ(app.channels().get("a")->streamed_text(), "partial rest");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_json(requests[0])["model"], "old-model");
  EXPECT_EQ(request_json(requests[1])["model"], "new-model");
}

TEST(TurnSnapshots, SkillChangesAnswerAtOnceWhileATurnRuns) {
  FakeModelService service;
  service.enqueue(held_answer("first"));
  AppFixture app(service);
  start_turn(app, "a");
  ASSERT_TRUE(service.wait_until_gate_reached("first"));

  auto created = invoke_without_waiting(
      app, "skill_create",
      R"({"skill":{"name":"S","description":"d","systemPrompt":"p","tools":[]}})");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(app.state().registry->current()->skills().size(), 1u);
  const std::string id = (*created)["id"].get<std::string>();
  ASSERT_TRUE(invoke_without_waiting(app, "skill_delete", Json{{"id", id}}.dump()));
  EXPECT_TRUE(app.state().registry->current()->skills().empty());

  service.release("first");
  ASSERT_TRUE(app.channels().get("a")->wait_for_done());
  EXPECT_EQ(app.channels().get("a")->streamed_text(), "partial rest");
}

TEST(TurnSnapshots, TwoTurnsOnOneConversationBothFinish) {
  FakeModelService service;
  service.enqueue(held_answer("one"));
  service.enqueue(held_answer("two"));
  AppFixture app(service);
  start_turn(app, "a");
  ASSERT_TRUE(service.wait_until_gate_reached("one"));
  start_turn(app, "b");
  ASSERT_TRUE(service.wait_until_gate_reached("two"));  // both run side by side
  service.release("two");
  service.release("one");
  for (const char* name : {"a", "b"}) {
    auto channel = app.channels().get(name);
    ASSERT_TRUE(channel->wait_for_done());
    EXPECT_EQ(channel->events().back(), R"({"event":"done"})");
    EXPECT_EQ(channel->streamed_text(), "partial rest");
  }
  EXPECT_EQ(storage::get_messages(app.db(), "conv").value().size(), 4u);
}

}  // namespace
}  // namespace pavonix::test
