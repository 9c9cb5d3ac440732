// task_cancel stops a running turn wherever it waits: in the model's stream, in a shell command,
// in an HTTP tool request. Nothing here is released by the test: the stream's gate stays shut,
// the command sleeps for ten minutes and the server never answers, so only the stop can end
// the turn. Afterwards the conversation reads as it happened and the fake service, which
// refuses a tool call without its result as the real one does, accepts the next turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"
#include "support/loopback_socket.hpp"
#include "support/scripted_answers.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

const std::string kCancelled = R"({"event":"cancelled"})";
const std::string kDone = R"({"event":"done"})";
const std::string kStoppedResult = "Error: Cancelled by the user";

// The stored messages as "role|content|tool call id|number of tool calls".
std::vector<std::string> stored(AppFixture& app) {
  std::vector<std::string> out;
  const auto messages = storage::get_messages(app.db(), "conv").value();
  for (const auto& m : messages) {
    out.push_back(m.role + "|" + m.content.value_or("<none>") + "|" + m.tool_call_id.value_or("") +
                  "|" +
                  std::to_string(m.tool_calls_json ? Json::parse(*m.tool_calls_json).size() : 0));
  }
  return out;
}

std::string task_status(AppFixture& app, const std::string& id) {
  auto listed = app.invoke("task_list", "{}");
  if (!listed) return "error: " + listed.error().message;
  for (const auto& task : *listed) {
    if (task["id"] == id) return task["status"];
  }
  return "not listed";
}

struct Turn {
  std::string task_id;
  std::shared_ptr<RecordingChannel> channel;
};

Turn start_turn(AppFixture& app, const std::string& message, const std::string& mode,
                const std::string& channel) {
  auto answer = app.invoke(
      "chat_send",
      Json{{"message", message}, {"conversationId", "conv"}, {"mode", mode}, {"onEvent", channel}}
          .dump());
  EXPECT_TRUE(answer) << answer.error().message;
  return {answer ? (*answer)["taskId"].get<std::string>() : "", app.channels().get(channel)};
}

// Cancels the turn and checks that it ends with `cancelled` then `done`, and no `error`.
void cancel_and_expect_cancelled(AppFixture& app, const Turn& turn) {
  EXPECT_EQ(task_status(app, turn.task_id), "running");
  auto cancelled = app.invoke("task_cancel", Json{{"taskId", turn.task_id}}.dump());
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  ASSERT_TRUE(turn.channel->wait_for_done()) << "the stop did not end the turn";
  auto events = turn.channel->events_without_tokens();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], kCancelled);
  EXPECT_EQ(events.back(), kDone);
  for (const auto& e : events) EXPECT_FALSE(e.starts_with(R"({"event":"error")")) << e;
  EXPECT_EQ(task_status(app, turn.task_id), "cancelled");
}

// A stop in the middle of the answer: what was streamed stays as the answer, in chat and in
// teach mode, and the next turn sends it to the model.
TEST(TurnCancel, AStopInTheStreamKeepsWhatWasStreamed) {
  for (const std::string mode : {"chat", "teach"}) {
    FakeModelService service;
    auto held = ScriptedResponse::sse({content_chunk("Partial "), content_chunk("never seen")});
    held.gate_at(held.after(content_chunk("Partial ")) + 2, "held");
    service.enqueue(std::move(held));
    service.enqueue(streamed_text("Next."));
    AppFixture app(service);

    auto turn = start_turn(app, "tell me", mode, "t");
    ASSERT_TRUE(turn.channel->wait_for_event(R"({"event":"token","data":{"text":"Partial "}})"));
    cancel_and_expect_cancelled(app, turn);
    EXPECT_EQ(turn.channel->streamed_text(), "Partial ") << mode;
    EXPECT_EQ(stored(app), (std::vector<std::string>{"user|tell me||0", "assistant|Partial ||0"}))
        << mode;

    auto next = app.chat("go on", mode);
    EXPECT_EQ(next->events_without_tokens(), std::vector<std::string>{kDone}) << mode;
    auto messages = request_json(service.requests().at(1))["messages"];
    ASSERT_EQ(messages.size(), 4u) << mode;
    EXPECT_EQ(messages[2], (Json{{"role", "assistant"}, {"content", "Partial "}})) << mode;
  }
}

// A stop while a tool runs: the running call and every later one get the cancelled result, the
// command's process group is gone, and the next turn is accepted.
TEST(TurnCancel, AStopInAToolCallGivesEveryCallItsResult) {
  TempDir scratch;
  const auto pid_file = scratch / "pid";
  SilentListener silent;
  ASSERT_TRUE(silent.listening());
  pid_t group = 0;

  struct Case {
    const char* name;
    Json arguments;
    std::function<bool()> until_running;  // false: it never started
    std::function<void()> check_after;
  };
  const Case cases[] = {
      {"run_command",
       Json{{"command", "echo $$ > '" + pid_file.string() + "'; sleep 600"}, {"timeout", 1200}},
       [&] {
         for (int i = 0; i < 1000 && group <= 0; ++i) {
           if (std::filesystem::exists(pid_file))
             group = std::atoi(read_file_bytes(pid_file).c_str());
           if (group <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         return group > 0;
       },
       [&] { EXPECT_TRUE(process_group_ends(group)) << "the command's group outlived the stop"; }},
      {"http_request", Json{{"url", silent.url("/never-answers")}},
       [&] { return silent.accept_one(); }, [] {}},
  };
  for (const auto& c : cases) {
    FakeModelService service;
    const auto second_path = scratch / "second";
    service.enqueue(routed_to({"Ops"}));
    service.enqueue(streamed_tool_calls(
        {{"c1", c.name, c.arguments},
         {"c2", "write_file", Json{{"path", second_path.string()}, {"content", "x"}}}},
        "Working."));
    service.enqueue(routed_to({"Ops"}));
    service.enqueue(streamed_text("Next."));
    AppFixture app(service);
    app.run_tools_without_asking();
    app.offer_operations();

    auto turn = start_turn(app, "do it", "chat", "t");
    ASSERT_TRUE(c.until_running()) << c.name << " did not start";
    cancel_and_expect_cancelled(app, turn);
    c.check_after();
    EXPECT_FALSE(std::filesystem::exists(second_path)) << "a call ran after the stop";
    const std::string stopped_c1 = ai::to_json_text(ai::event::ToolResult{"c1", kStoppedResult});
    const std::string stopped_c2 = ai::to_json_text(ai::event::ToolResult{"c2", kStoppedResult});
    auto events = turn.channel->events_without_tokens();
    EXPECT_NE(std::find(events.begin(), events.end(), stopped_c1), events.end()) << c.name;
    EXPECT_NE(std::find(events.begin(), events.end(), stopped_c2), events.end()) << c.name;
    EXPECT_EQ(stored(app), (std::vector<std::string>{
                               "user|do it||0",
                               "assistant|Working.||2",
                               "tool|" + kStoppedResult + "|c1|0",
                               "tool|" + kStoppedResult + "|c2|0",
                           }))
        << c.name;

    auto next = app.chat("again");
    EXPECT_EQ(
        next->events_without_tokens(),
        (std::vector<std::string>{R"({"event":"skillsMatched","data":{"skills":["Ops"]}})", kDone}))
        << c.name;
    EXPECT_EQ(stored(app).back(), "assistant|Next.||0") << c.name;
  }
}

}  // namespace
}  // namespace pavonix::test
