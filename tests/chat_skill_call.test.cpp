// A chat message that starts with `/name` calls that skill: the router is not asked, the skill is
// announced as matched, and the model sees the message without the call. The conversation keeps
// the text as typed, so answering it again calls the same skill.
#include <gtest/gtest.h>

#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/scripted_answers.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// The done event as events_without_tokens reports it; every turn in these tests ends with it.
const std::string kDone = R"({"event":"done"})";

// Each skill gets one tool named "look_" plus the length of the skill's name, so "Weather" offers
// look_7 and "Weather Report" offers look_14; a request carrying exactly one tool then shows that
// only the called skill's tools were sent.
void create_skill(AppFixture& app, const std::string& name, const std::string& prompt) {
  const Json skill = {{"name", name},
                      {"description", "About " + name},
                      {"systemPrompt", prompt},
                      {"tools",
                       {{{"name", "look_" + std::to_string(name.size())},
                         {"description", "Looks"},
                         {"toolType", "http"},
                         {"parameters", {{"type", "object"}}}}}}};
  auto created = app.invoke("skill_create", Json{{"skill", skill}}.dump());
  // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on after a
  // failed create, with the failure already recorded.
  ASSERT_TRUE(created) << created.error().message;
}

// Two skills, one name the start of the other.
void create_weather_skills(AppFixture& app) {
  create_skill(app, "Weather", "Weather prompt.");
  create_skill(app, "Weather Report", "Report prompt.");
}

std::string matched(const std::string& skill) {
  // Built with the core's own event serializer, so the expected text has exactly the channel's
  // format.
  return ai::to_json_text(ai::event::SkillsMatched{{skill}});
}

// The messages a request carried after the system message, as "role: content".
std::vector<std::string> sent_after_system(const RecordedRequest& request) {
  std::vector<std::string> out;
  const Json messages = request_json(request)["messages"];
  // Starts at 1 because message 0 is the system prompt, which system_prompt checks on its own.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    out.push_back(messages[i]["role"].get<std::string>() + ": " +
                  messages[i]["content"].get<std::string>());
  }
  return out;
}

std::string system_prompt(const RecordedRequest& request) {
  return request_json(request)["messages"][0]["content"].get<std::string>();
}

std::vector<std::string> stored_user_messages(AppFixture& app) {
  std::vector<std::string> out;
  // Reads storage directly for "conv", the conversation app.chat uses here, to see the text as
  // stored rather than as the model was sent it.
  const auto messages = storage::get_messages(app.db(), "conv").value();
  for (const auto& m : messages) {
    if (m.role == "user") out.push_back(m.content.value_or("<none>"));
  }
  return out;
}

TEST(ChatSkillCall, ANameCallsItsSkillWithoutAskingTheRouter) {
  struct Case {
    const char* typed;
    const char* skill;
    const char* prompt;
    const char* model_sees;
  };
  // "Weather" is the start of "Weather Report": the first two cases must reach the longer name,
  // whether it is typed with a hyphen or with its space, while "/WEATHER now" reaches the shorter
  // one regardless of case. A bare call leaves nothing after the name, so the model gets the typed
  // text.
  const std::vector<Case> cases = {
      {"/weather-report in Paris?", "Weather Report", "Report prompt.", "in Paris?"},
      {"/Weather Report in Paris?", "Weather Report", "Report prompt.", "in Paris?"},  // spaces
      {"/WEATHER now", "Weather", "Weather prompt.", "now"},
      {"/weather", "Weather", "Weather prompt.", "/weather"},  // bare: the text as typed
  };
  for (const auto& c : cases) {
    // A fresh service and app for each case, so request counts and stored messages start empty.
    FakeModelService service;
    AppFixture app(service);
    create_weather_skills(app);
    // Only one response is queued; a routing request would take it, and the request count of 1
    // would fail.
    service.enqueue(streamed_text("Sunny."));
    auto channel = app.chat(c.typed);
    EXPECT_EQ(channel->events_without_tokens(), (std::vector<std::string>{matched(c.skill), kDone}))
        << c.typed;
    // One request: the answer's; the router was never asked.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << c.typed;
    EXPECT_NE(system_prompt(requests[0]).find(c.prompt), std::string::npos) << c.typed;
    EXPECT_EQ(request_json(requests[0])["tools"].size(), 1u) << c.typed;
    EXPECT_EQ(sent_after_system(requests[0]),
              (std::vector<std::string>{std::string("user: ") + c.model_sees}))
        << c.typed;
    EXPECT_EQ(stored_user_messages(app), (std::vector<std::string>{c.typed})) << c.typed;
  }
}

TEST(ChatSkillCall, ASlashWordThatNamesNoSkillIsRoutedAsUsual) {
  FakeModelService service;
  AppFixture app(service);
  create_weather_skills(app);
  service.enqueue(routed_to({}));
  service.enqueue(streamed_text("Hm."));
  // "/weathers" names no skill, although it starts with "weather", so the router is asked first
  // and sees the whole text.
  auto channel = app.chat("/weathers today");
  EXPECT_EQ(channel->events_without_tokens(), (std::vector<std::string>{kDone}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_json(requests[0])["messages"][1]["content"], "/weathers today");
  EXPECT_EQ(sent_after_system(requests[1]), (std::vector<std::string>{"user: /weathers today"}));
}

// Answering again calls the skill again; later turns show the model the message without the call.
TEST(ChatSkillCall, AnsweringAgainKeepsTheCalledSkill) {
  FakeModelService service;
  AppFixture app(service);
  create_weather_skills(app);
  service.enqueue(streamed_text("Sunny."));
  app.chat("/weather-report Paris");

  // Again only one response: a routing request here would take "Rainy." and make the count 3.
  service.enqueue(streamed_text("Rainy."));
  auto again = app.invoke(
      "chat_send",
      Json{{"regenerate", true}, {"conversationId", "conv"}, {"onEvent", "again"}}.dump());
  ASSERT_TRUE(again) << again.error().message;
  auto channel = app.channels().get("again");
  ASSERT_TRUE(channel->wait_for_done());
  EXPECT_EQ(channel->events_without_tokens(),
            (std::vector<std::string>{matched("Weather Report"), kDone}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u) << "no routing request when answering again";
  EXPECT_NE(system_prompt(requests[1]).find("Report prompt."), std::string::npos);
  EXPECT_EQ(sent_after_system(requests[1]), (std::vector<std::string>{"user: Paris"}));

  // A plain message goes through the router again, so it needs two responses.
  service.enqueue(routed_to({}));
  service.enqueue(streamed_text("You are welcome."));
  app.chat("thanks");
  requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  // History shows the stripped "Paris" and only "Rainy.", the answer that replaced "Sunny.".
  EXPECT_EQ(sent_after_system(requests[3]),
            (std::vector<std::string>{"user: Paris", "assistant: Rainy.", "user: thanks"}));
  // Storage still keeps the call as typed, which is what lets answering again find the skill.
  EXPECT_EQ(stored_user_messages(app),
            (std::vector<std::string>{"/weather-report Paris", "thanks"}));
}

}  // namespace
}  // namespace pavonix::test
