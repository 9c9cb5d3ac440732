// Chat turns on provider profiles: each conversation reaches its own service with that
// service's key and model, remembers its choice, and a turn keeps the profile it began with.
// Two fake services run side by side; streams held at gates order every step.
#include <gtest/gtest.h>

#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

ScriptedResponse answer(const std::string& text) {
  return ScriptedResponse::sse({Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump()});
}

ScriptedResponse held_answer(const std::string& text, const std::string& gate) {
  auto response = answer(text);
  response.gate_at(response.after("content"), gate);
  return response;
}

// "KEY MODEL" of each request a service got.
std::vector<std::string> keys_and_models(const FakeModelService& service) {
  std::vector<std::string> out;
  for (const auto& request : service.requests()) {
    out.push_back(request.header("Authorization").value_or("-") + " " +
                  request_json(request)["model"].get<std::string>());
  }
  return out;
}

std::shared_ptr<RecordingChannel> start(AppFixture& app, const std::string& channel, Json args) {
  args["onEvent"] = channel;
  auto started = app.invoke("chat_send", args.dump());
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  return app.channels().get(channel);
}

// A second profile at `service`, answered with its id.
std::string add_profile(AppFixture& app, const FakeModelService& service, const std::string& name,
                        const std::string& key, const std::string& model) {
  auto created = app.invoke(
      "profile_create",
      Json{{"profile",
            {{"name", name}, {"apiBase", service.base_url()}, {"apiKey", key}, {"model", model}}}}
          .dump());
  EXPECT_TRUE(created) << (created ? "" : created.error().message);
  return created ? (*created)["id"].get<std::string>() : "";
}

void store_a_skill(AppFixture& app) {
  auto created = app.invoke(
      "skill_create",
      R"({"skill":{"name":"Notes","description":"Keeps notes","systemPrompt":"p","tools":[]}})");
  ASSERT_TRUE(created) << created.error().message;
}

TEST(ChatProfiles, TwoConversationsReachTheirOwnServicesAtTheSameTime) {
  FakeModelService a;
  FakeModelService b;
  AppFixture app(a, "model-a");
  const std::string profile_b = add_profile(app, b, "B", "sk-b", "model-b");
  // With a skill stored, each turn asks its router first: that request must go to the
  // conversation's service too.
  store_a_skill(app);
  a.enqueue(routed_to({}));
  a.enqueue(held_answer("from a", "a"));
  b.enqueue(routed_to({}));
  b.enqueue(held_answer("from b", "b"));
  LogCapture log;

  auto on_a = start(app, "one", {{"message", "hi a"}, {"conversationId", "ca"}});
  auto on_b =
      start(app, "two", {{"message", "hi b"}, {"conversationId", "cb"}, {"profileId", profile_b}});
  // Both answers are held half-way: the turns run at the same time.
  ASSERT_TRUE(a.wait_until_gate_reached("a"));
  ASSERT_TRUE(b.wait_until_gate_reached("b"));
  b.release("b");
  a.release("a");
  ASSERT_TRUE(on_a->wait_for_done());
  ASSERT_TRUE(on_b->wait_for_done());

  EXPECT_EQ(on_a->streamed_text(), "from a");
  EXPECT_EQ(on_b->streamed_text(), "from b");
  EXPECT_EQ(keys_and_models(a),
            (std::vector<std::string>{"Bearer test-key model-a", "Bearer test-key model-a"}));
  EXPECT_EQ(keys_and_models(b),
            (std::vector<std::string>{"Bearer sk-b model-b", "Bearer sk-b model-b"}));
  EXPECT_EQ(log.text().find("sk-b"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("test-key"), std::string::npos) << log.text();
}

TEST(ChatProfiles, AConversationRemembersItsChoiceAndSwitchesModelForTheNextMessage) {
  FakeModelService a;
  FakeModelService b;
  a.set_default(answer("a"));
  b.set_default(answer("b"));
  AppFixture app(a, "model-a");
  const std::string profile_b = add_profile(app, b, "B", "sk-b", "model-b");
  auto send = [&](const std::string& channel, Json args) {
    EXPECT_TRUE(start(app, channel, std::move(args))->wait_for_done());
  };

  send("1", {{"message", "one"},
             {"conversationId", "c"},
             {"profileId", profile_b},
             {"model", "b-large"}});
  send("2", {{"message", "two"}, {"conversationId", "c"}});  // names neither: as before
  send("3", {{"message", "three"}, {"conversationId", "c"}, {"model", "b-small"}});
  send("4", {{"message", "four"}, {"conversationId", "c"}});
  // A profile named without a model: that profile's own model.
  send("4b", {{"message", "four b"}, {"conversationId", "c"}, {"profileId", profile_b}});
  // Another profile without a model: likewise.
  send("5", {{"message", "five"}, {"conversationId", "c"}, {"profileId", "default"}});
  // A new conversation starts on the active profile and its model.
  send("6", {{"message", "new"}, {"conversationId", "fresh"}});

  EXPECT_EQ(
      keys_and_models(b),
      (std::vector<std::string>{"Bearer sk-b b-large", "Bearer sk-b b-large", "Bearer sk-b b-small",
                                "Bearer sk-b b-small", "Bearer sk-b model-b"}));
  EXPECT_EQ(keys_and_models(a),
            (std::vector<std::string>{"Bearer test-key model-a", "Bearer test-key model-a"}));
  EXPECT_EQ(storage::load_conversation_choice(app.db(), "c").value(),
            (storage::ConversationChoice{"default", "model-a"}));

  // The list tells the page what each conversation uses.
  auto listed = app.invoke("conversation_list", "{}");
  ASSERT_TRUE(listed);
  for (const auto& item : *listed) {
    EXPECT_EQ(item["profileId"], "default") << item.dump();
    EXPECT_EQ(item["model"], "model-a") << item.dump();
  }
  auto unknown = app.invoke("chat_send", R"({"message":"x","profileId":"gone","onEvent":"u"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No profile with id `gone`");
}

TEST(ChatProfiles, ATurnKeepsItsProfileWhileTheProfileIsChangedOrDeleted) {
  FakeModelService a;
  FakeModelService b;
  FakeModelService elsewhere;
  a.set_default(answer("a"));
  b.enqueue(held_answer("kept", "b"));
  AppFixture app(a, "model-a");
  const std::string profile_b = add_profile(app, b, "B", "sk-b", "model-b");

  auto held =
      start(app, "held", {{"message", "hi"}, {"conversationId", "c"}, {"profileId", profile_b}});
  ASSERT_TRUE(b.wait_until_gate_reached("b"));
  ASSERT_TRUE(app.invoke(
      "profile_update",
      Json{{"profileId", profile_b},
           {"profile",
            {{"apiBase", elsewhere.base_url()}, {"apiKey", "sk-changed"}, {"model", "changed"}}}}
          .dump()));
  ASSERT_TRUE(app.invoke("profile_delete", Json{{"profileId", profile_b}}.dump()));
  b.release("b");
  ASSERT_TRUE(held->wait_for_done());
  EXPECT_EQ(held->streamed_text(), "kept");
  EXPECT_EQ(keys_and_models(b), (std::vector<std::string>{"Bearer sk-b model-b"}));
  EXPECT_TRUE(elsewhere.requests().empty());

  // With its profile gone, the conversation goes on with the active one and its model.
  EXPECT_EQ(storage::load_conversation_choice(app.db(), "c").value(),
            storage::ConversationChoice{});
  EXPECT_TRUE(start(app, "next", {{"message", "again"}, {"conversationId", "c"}})->wait_for_done());
  EXPECT_EQ(keys_and_models(a), (std::vector<std::string>{"Bearer test-key model-a"}));
}

}  // namespace
}  // namespace pavonix::test
