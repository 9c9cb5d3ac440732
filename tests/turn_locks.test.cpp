// Turns hold the client and registry locks for their whole length; changes wait for them, and
// turns that start while a change waits queue behind it. The fake service holds streams open
// at gates, so every step here is ordered by what has happened, never by sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "storage/conversation_repo.hpp"
#include "storage/skill_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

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

TEST(TurnLocks, SettingsChangeWaitsForTheRunningTurnAndHoldsBackLaterTurns) {
  FakeModelService service;
  service.enqueue(held_answer("first"));
  service.set_default(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"later"}}]})"}));
  AppFixture app(service, "old-model");

  start_turn(app, "a");
  ASSERT_TRUE(service.wait_until_gate_reached("first"));

  auto& client_lock = app.state().ai_client->lock();
  std::atomic<bool> updated{false};
  std::jthread update([&] {
    auto result = app.invoke(
        "settings_update",
        Json{{"settings",
              {{"apiBase", service.base_url()}, {"apiKey", "k2"}, {"model", "new-model"}}}}
            .dump());
    EXPECT_TRUE(result);
    updated = true;
  });
  wait_until([&] { return client_lock.waiting() == 1; });  // the writer is in line
  start_turn(app, "b");
  wait_until([&] { return client_lock.waiting() == 2; });  // the new turn queues behind it

  EXPECT_FALSE(updated.load());
  EXPECT_EQ(service.requests().size(), 1u);
  service.release("first");
  ASSERT_TRUE(app.channels().get("a")->wait_for_done());
  ASSERT_TRUE(app.channels().get("b")->wait_for_done());
  update.join();
  EXPECT_TRUE(updated.load());

  // The first turn finished with the client it began with; the second used the new one.
  EXPECT_EQ(app.channels().get("a")->streamed_text(), "partial rest");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_json(requests[0])["model"], "old-model");
  EXPECT_EQ(request_json(requests[1])["model"], "new-model");
}

TEST(TurnLocks, SkillCreationWaitsForTheRunningTurn) {
  FakeModelService service;
  service.enqueue(held_answer("first"));
  AppFixture app(service);
  start_turn(app, "a");
  ASSERT_TRUE(service.wait_until_gate_reached("first"));

  std::promise<Result<platform::OrderedJson>> created;
  std::jthread create([&] {
    created.set_value(
        app.invoke("skill_create",
                   R"({"skill":{"name":"S","description":"d","systemPrompt":"p","tools":[]}})"));
  });
  wait_until([&] { return app.state().registry->lock().waiting() == 1; });
  // The store already holds the skill; the registry gets it once the turn is over.
  EXPECT_EQ(storage::list_skills(app.db()).value().size(), 1u);
  auto future = created.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  service.release("first");
  ASSERT_TRUE(app.channels().get("a")->wait_for_done());
  EXPECT_TRUE(future.get());
  EXPECT_EQ(app.state().registry->read()->skills().size(), 1u);
}

TEST(TurnLocks, TwoTurnsOnOneConversationBothFinish) {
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
