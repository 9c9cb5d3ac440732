// chat_send with `regenerate` or `editMessageId`: a stored user message answered again. The
// conversation is taken back to that message in one transaction before the model is asked, the
// message is not stored twice, and the model sees it once and nothing of the dropped answer.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/build_target.hpp"
#include "skills/learner.hpp"
#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// The exact refusal text for a conversation with a running turn, compared whole by both
// concurrency tests.
const std::string kRunning = "A turn of this conversation is running; stop it first";
// Every accepted turn's event list ends with this event, so the expected lists close with it.
const std::string kDone = R"({"event":"done"})";

// A single streamed chunk whose only choice carries a content delta with the given text.
std::string content_chunk(const std::string& text) {
  return Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
}

// A whole answer sent as one content chunk in a server-sent event stream.
ScriptedResponse answer(const std::string& text) {
  return ScriptedResponse::sse({content_chunk(text)});
}

// A streamed answer with text that calls one tool.
ScriptedResponse tool_answer(const std::string& text, const std::string& id,
                             const std::string& name, const Json& arguments) {
  // The piece carries index 0, and its arguments are dumped to JSON text because the stream sends
  // arguments as a string.
  const Json call = {
      {"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  // The text comes in the first chunk and the tool call in a second, the order in which pieces of
  // a streamed answer arrive.
  return ScriptedResponse::sse(
      {content_chunk(text), Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump()});
}

// The stored messages as "role|content|tool call id|number of tool calls".
std::vector<std::string> stored(AppFixture& app, const std::string& conversation = "conv") {
  std::vector<std::string> out;
  const auto messages = storage::get_messages(app.db(), conversation).value();
  for (const auto& m : messages) {
    out.push_back(m.role + "|" + m.content.value_or("<none>") + "|" + m.tool_call_id.value_or("") +
                  "|" +
                  std::to_string(m.tool_calls_json ? Json::parse(*m.tool_calls_json).size() : 0));
  }
  return out;
}

std::string message_id(AppFixture& app, const std::string& conversation, std::size_t index) {
  // at throws on an index past the end, so an absent message fails loudly instead of reading past
  // the list.
  return storage::get_messages(app.db(), conversation).value().at(index).id;
}

// The messages a request carried after the system message, as "role: content".
std::vector<std::string> sent_after_system(const RecordedRequest& request) {
  std::vector<std::string> out;
  const Json messages = request_json(request)["messages"];
  // Index 0 is the system message and is skipped. Null content, as a tool request without text
  // would have, shows as <null>.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const auto& m = messages[i];
    out.push_back(m["role"].get<std::string>() + ": " +
                  (m["content"].is_null() ? "<null>" : m["content"].get<std::string>()));
  }
  return out;
}

// chat_send with `args` (onEvent added) on a fresh channel; waits for `done` when accepted.
struct Sent {
  Result<platform::OrderedJson> answer;
  std::shared_ptr<RecordingChannel> channel;
};

Sent send(AppFixture& app, Json args, const std::string& channel, bool wait = true) {
  args["onEvent"] = channel;
  // The channel is fetched by the same name given as onEvent, so it records this call's events.
  Sent sent{app.invoke("chat_send", args.dump()), app.channels().get(channel)};
  // Waits only for an accepted call: a refused call starts no turn, and with wait false the turn
  // is left running for the test to control.
  if (sent.answer && wait) {
    EXPECT_TRUE(sent.channel->wait_for_done()) << "the turn did not end";
  }
  return sent;
}

std::string tasks_of(AppFixture& app) {
  auto listed = app.invoke("task_list", "{}");
  // Either the task list or the error text comes back as a string, so before and after can be
  // compared in both cases.
  return listed ? platform::to_compact(*listed) : listed.error().message;
}

// Two turns store six messages, the second turn with a tool call and its result. Regenerate then
// answers the third message again and must drop the assistant call, the tool result and the final
// answer together.
TEST(ChatAnswerAgain, RegenerateDropsTheLastAnswerWithItsToolCalls) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  app.offer_operations();
  TempDir files;
  const auto note = files / "note.txt";
  // Each turn here is asked of the router first and then of the model, so the two turns take five
  // responses: route, answer, route, tool call, answer after the tool result.
  service.enqueue(routed_to({}));
  service.enqueue(answer("One."));
  service.enqueue(routed_to({"Ops"}));
  service.enqueue(
      tool_answer("Writing.", "c1", "write_file", Json{{"path", note.string()}, {"content", "x"}}));
  service.enqueue(answer("Noted."));
  app.chat("first");
  app.chat("make a note");
  ASSERT_EQ(
      stored(app),
      (std::vector<std::string>{
          "user|first||0", "assistant|One.||0", "user|make a note||0", "assistant|Writing.||1",
          "tool|Written 1 bytes to " + note.string() + "|c1|0", "assistant|Noted.||0"}));
  // Index 2 is "make a note", the message regenerate answers again.
  const std::string user_id = message_id(app, "conv", 2);
  const std::size_t requests_before = service.requests().size();

  // Regenerate routes again too, so one route and one answer are queued and exactly two requests
  // follow.
  service.enqueue(routed_to({"Ops"}));
  service.enqueue(answer("Again."));
  // No `message`: regenerate answers the stored one.
  auto sent = send(app, {{"regenerate", true}, {"conversationId", "conv"}}, "again");
  ASSERT_TRUE(sent.answer) << sent.answer.error().message;
  EXPECT_EQ((*sent.answer)["conversationId"], "conv");
  EXPECT_EQ(
      sent.channel->events_without_tokens(),
      (std::vector<std::string>{R"({"event":"skillsMatched","data":{"skills":["Ops"]}})", kDone}));
  EXPECT_EQ(stored(app), (std::vector<std::string>{"user|first||0", "assistant|One.||0",
                                                   "user|make a note||0", "assistant|Again.||0"}));
  EXPECT_EQ(message_id(app, "conv", 2), user_id) << "the user message is kept, not stored again";

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), requests_before + 2);
  // The router sees the message's text; the model the conversation up to it, the message once.
  EXPECT_EQ(request_json(requests[requests_before])["messages"][1],
            (Json{{"role", "user"}, {"content", "make a note"}}));
  // The model request holds the kept history and the answered message once, with no trace of
  // "Writing.", the tool result or "Noted.".
  EXPECT_EQ(sent_after_system(requests.back()),
            (std::vector<std::string>{"user: first", "assistant: One.", "user: make a note"}));
}

// An edit of a middle message keeps what came before it, in chat and in teach mode; the
// conversation's own mode answers, whatever `mode` the call gives.
TEST(ChatAnswerAgain, EditReplacesAMiddleMessageAndDropsWhatFollows) {
  // Each mode gets a fresh service and fixture, so stored messages and tasks start empty in every
  // round.
  for (const std::string mode : {"chat", "teach"}) {
    FakeModelService service;
    AppFixture app(service);
    // Four answers are queued: one for each of the three turns and one for the edit.
    for (const char* text : {"A1", "A2", "A3", "Edited answer"}) service.enqueue(answer(text));
    app.chat("Q1", mode);
    app.chat("Q2", mode);
    app.chat("Q3", mode);
    // Index 2 is Q2, between A1 and A3, so the edit must drop A2, Q3 and A3 while keeping Q2's id.
    const std::string edited_id = message_id(app, "conv", 2);

    // The call asks for the other mode on purpose; the conversation's stored mode must still
    // decide.
    auto sent = send(app,
                     {{"editMessageId", edited_id},
                      {"message", "Q2 edited"},
                      {"conversationId", "conv"},
                      {"mode", mode == "teach" ? "chat" : "teach"}},
                     "edit");
    ASSERT_TRUE(sent.answer) << mode << ": " << sent.answer.error().message;
    EXPECT_EQ(sent.channel->events_without_tokens(), std::vector<std::string>{kDone}) << mode;
    EXPECT_EQ(stored(app),
              (std::vector<std::string>{"user|Q1||0", "assistant|A1||0", "user|Q2 edited||0",
                                        "assistant|Edited answer||0"}))
        << mode;
    EXPECT_EQ(message_id(app, "conv", 2), edited_id) << mode;

    const auto last = service.requests().back();
    EXPECT_EQ(sent_after_system(last),
              (std::vector<std::string>{"user: Q1", "assistant: A1", "user: Q2 edited"}))
        << mode;
    // The system message equals the teach prompt only in a taught conversation, which shows the
    // stored mode was used and not the call's.
    const bool taught = request_json(last)["messages"][0]["content"] ==
                        skills::teach_prompt(platform::os_display_name(), platform::arch_name());
    EXPECT_EQ(taught, mode == "teach") << mode;
    auto tasks = app.invoke("task_list", "{}");
    ASSERT_TRUE(tasks);
    // The newest task records the conversation's mode and takes the edited text as its
    // description.
    EXPECT_EQ(tasks->back()["kind"], mode) << mode;
    EXPECT_EQ(tasks->back()["description"], "Q2 edited") << mode;
  }
}

// No refused call may change stored messages, send a model request or add a task; all of this is
// checked once, after every case has run.
TEST(ChatAnswerAgain, RefusalsChangeNothing) {
  FakeModelService service;
  service.set_default(answer("ok"));
  AppFixture app(service);
  app.chat("question", "chat", "conv");
  app.chat("elsewhere", "chat", "other");
  // A conversation with no messages at all, for the case where regenerate has nothing to answer.
  ASSERT_TRUE(storage::ensure_conversation(app.db(), "empty", "chat"));
  const std::string answer_id = message_id(app, "conv", 1);
  const std::string foreign_id = message_id(app, "other", 0);
  const auto conv_before = stored(app, "conv");
  const auto other_before = stored(app, "other");
  const std::size_t requests_before = service.requests().size();
  const std::string tasks_before = tasks_of(app);

  struct Case {
    const char* why;
    Json args;
    std::string error;
    ErrorKind kind;
  };
  // Argument errors are invalid_argument and lookup errors not_found. An assistant message's id
  // and another conversation's id get the same text as an unknown id, and a missing conversation
  // reads like an empty one.
  const Case cases[] = {
      {"regenerate names no conversation",
       {{"regenerate", true}},
       "`regenerate` needs a `conversationId`",
       ErrorKind::invalid_argument},
      {"an edit names no conversation",
       {{"editMessageId", "x"}, {"message", "m"}},
       "`editMessageId` needs a `conversationId`",
       ErrorKind::invalid_argument},
      {"both at once",
       {{"regenerate", true}, {"editMessageId", "x"}, {"message", "m"}, {"conversationId", "conv"}},
       "Use either `regenerate` or `editMessageId`, not both",
       ErrorKind::invalid_argument},
      {"an edit without its new text",
       {{"editMessageId", answer_id}, {"conversationId", "conv"}},
       "invalid args `message` for command `chat_send`: command chat_send missing required key "
       "message",
       ErrorKind::invalid_argument},
      {"regenerate is not a flag",
       {{"regenerate", "yes"}, {"conversationId", "conv"}},
       R"(invalid args `regenerate` for command `chat_send`: invalid type: string "yes", expected a boolean)",
       ErrorKind::invalid_argument},
      {"an unknown message id",
       {{"editMessageId", "nope"}, {"message", "m"}, {"conversationId", "conv"}},
       "No user message with id `nope` in this conversation",
       ErrorKind::not_found},
      {"the id of an assistant message",
       {{"editMessageId", answer_id}, {"message", "m"}, {"conversationId", "conv"}},
       "No user message with id `" + answer_id + "` in this conversation",
       ErrorKind::not_found},
      {"the id of another conversation's message",
       {{"editMessageId", foreign_id}, {"message", "m"}, {"conversationId", "conv"}},
       "No user message with id `" + foreign_id + "` in this conversation",
       ErrorKind::not_found},
      {"a conversation without a user message",
       {{"regenerate", true}, {"conversationId", "empty"}},
       "This conversation has no message to answer again",
       ErrorKind::not_found},
      {"a conversation that does not exist",
       {{"regenerate", true}, {"conversationId", "never"}},
       "This conversation has no message to answer again",
       ErrorKind::not_found},
  };
  int channel = 0;
  for (const auto& c : cases) {
    // Each call gets its own channel, refused0, refused1 and so on, so no events are shared.
    auto sent = send(app, c.args, "refused" + std::to_string(channel++));
    ASSERT_FALSE(sent.answer) << c.why;
    EXPECT_EQ(sent.answer.error().message, c.error) << c.why;
    EXPECT_EQ(sent.answer.error().kind, c.kind) << c.why;
  }
  EXPECT_EQ(stored(app, "conv"), conv_before);
  EXPECT_EQ(stored(app, "other"), other_before);
  EXPECT_TRUE(stored(app, "empty").empty());
  EXPECT_EQ(service.requests().size(), requests_before);
  EXPECT_EQ(tasks_of(app), tasks_before) << "a refused call leaves no task behind";
}

// While a turn of a conversation runs, neither regenerate nor an edit may change it; a turn of
// another conversation does not stand in the way.
TEST(ChatAnswerAgain, ARunningTurnOfTheSameConversationRefusesIt) {
  FakeModelService service;
  service.enqueue(answer("First answer."));
  service.enqueue(answer("Other answer."));
  // This answer is held at the gate named "held" until it is released, which keeps the turn of
  // "busy" running.
  service.enqueue(answer("Held answer.").gate_head("held"));
  service.enqueue(answer("Other again."));
  service.enqueue(answer("Regenerated."));
  AppFixture app(service);
  app.chat("first", "chat", "busy");
  app.chat("question", "chat", "other");
  const std::string first_id = message_id(app, "busy", 0);

  // Sent without waiting, so the turn is still running when the checks below are made.
  auto running = send(app, {{"message", "second"}, {"conversationId", "busy"}}, "running", false);
  ASSERT_TRUE(running.answer);
  // Only once the gate is reached is the turn known to be running; refusing earlier could race
  // with its start.
  ASSERT_TRUE(service.wait_until_gate_reached("held"));
  const Json refused_calls[] = {
      {{"regenerate", true}, {"conversationId", "busy"}},
      {{"editMessageId", first_id}, {"message", "changed"}, {"conversationId", "busy"}},
  };
  int channel = 0;
  for (const auto& args : refused_calls) {
    auto refused = send(app, args, "refused" + std::to_string(channel++));
    ASSERT_FALSE(refused.answer) << args.dump();
    EXPECT_EQ(refused.answer.error().message, kRunning);
    EXPECT_EQ(refused.answer.error().kind, ErrorKind::conflict);
  }
  // The refusals left "busy" with its new user message stored and no answer yet.
  EXPECT_EQ(
      stored(app, "busy"),
      (std::vector<std::string>{"user|first||0", "assistant|First answer.||0", "user|second||0"}));

  // A message given with regenerate is ignored.
  auto other = send(
      app, {{"regenerate", true}, {"message", "ignored"}, {"conversationId", "other"}}, "other");
  // The other conversation passes while "busy" runs and takes the queued "Other again."; its given
  // message is ignored, so "question" is answered again.
  ASSERT_TRUE(other.answer) << other.answer.error().message;
  EXPECT_EQ(stored(app, "other"),
            (std::vector<std::string>{"user|question||0", "assistant|Other again.||0"}));

  // Releasing the gate lets "Held answer." finish; only after done may "busy" be regenerated.
  service.release("held");
  ASSERT_TRUE(running.channel->wait_for_done());
  auto after = send(app, {{"regenerate", true}, {"conversationId", "busy"}}, "after");
  ASSERT_TRUE(after.answer) << after.answer.error().message;
  EXPECT_EQ(stored(app, "busy").back(), "assistant|Regenerated.||0");
  // Four messages remain: first, its answer, second, and "Regenerated." in place of "Held
  // answer.".
  EXPECT_EQ(stored(app, "busy").size(), 4u);
}

// Of several regenerate calls at the same moment, one starts its turn and the others are
// refused: the check for a running turn and the entry of the new one are one step.
TEST(ChatAnswerAgain, OfSimultaneousCallsOnlyOnePasses) {
  FakeModelService service;
  service.enqueue(answer("First."));
  service.enqueue(answer("Again.").gate_head("held"));
  AppFixture app(service);
  app.chat("question");

  // All eight callers wait at the latch and then call together, so they race on the check for a
  // running turn.
  constexpr int kCalls = 8;
  std::latch start(kCalls);
  // Each slot starts as a failure, so a thread that never ran cannot count as accepted.
  std::vector<Result<platform::OrderedJson>> answers(kCalls, fail("not run"));
  {
    // The jthreads join at the end of this block, so every answer is set before it is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        const Json args = {
            {"regenerate", true}, {"conversationId", "conv"}, {"onEvent", "c" + std::to_string(i)}};
        start.arrive_and_wait();
        answers[i] = app.invoke("chat_send", args.dump());
      });
    }
  }
  // -1 means no call has passed yet; a second success fails the test.
  int accepted = -1;
  for (int i = 0; i < kCalls; ++i) {
    if (answers[i]) {
      EXPECT_EQ(accepted, -1) << "two calls passed";
      accepted = i;
    } else {
      EXPECT_EQ(answers[i].error().message, kRunning);
    }
  }
  ASSERT_NE(accepted, -1);
  // The gate kept the accepted turn running while the others were refused; releasing it lets the
  // turn end.
  service.release("held");
  ASSERT_TRUE(app.channels().get("c" + std::to_string(accepted))->wait_for_done());
  EXPECT_EQ(stored(app), (std::vector<std::string>{"user|question||0", "assistant|Again.||0"}));
  // One request for the first turn and one for the accepted call: none of the refused calls
  // reached the model.
  EXPECT_EQ(service.requests().size(), 2u);
}

}  // namespace
}  // namespace pavonix::test
