// `pavonix invoke`: start-up and one command through the table, as a real process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <optional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "ai/events.hpp"
#include "platform/json_reader.hpp"
#include "support/child_process.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Runs the program with a private data directory and the key kept in a file there.
Finished pavonix(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {PAVONIX_PROGRAM, "--data-dir", dir.path().string()});
  return run_program(args, {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}});
}

TEST(Invoke, AnswersOneLineOrAnErrorText) {
  TempDir dir;
  auto settings = pavonix(dir, {"invoke", "settings_get"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(settings.out, R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o"})"
                          "\n");

  auto refused = pavonix(dir, {"invoke", "skill_create", "{}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "invalid args `skill` for command `skill_create`: command skill_create missing required "
      "key skill\n");
  // Duplicate keys are refused here as over the other transports.
  auto duplicate = pavonix(
      dir,
      {"invoke", "skill_create",
       R"({"skill":{"name":"A","name":"B","description":"d","systemPrompt":"p","tools":[]}})"});
  EXPECT_EQ(duplicate.exit_code, 1);
  EXPECT_EQ(duplicate.err,
            "invalid args `skill` for command `skill_create`: duplicate field `name`\n");

  auto created =
      pavonix(dir, {"invoke", "skill_create",
                    R"({"skill":{"name":"S","description":"d","systemPrompt":"p","tools":[]}})"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  // A second start finds what the first stored.
  auto listed = pavonix(dir, {"invoke", "skill_list"});
  EXPECT_EQ(Json::parse(listed.out).at(0)["name"], "S");

  auto unknown = pavonix(dir, {"invoke", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "command nope not found\n");
}

TEST(Invoke, ChatSendPrintsTheResultThenEveryEventUntilDone) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"Hi"}}]})",
                                         R"({"choices":[{"delta":{"content":" there"}}]})"}));
  TempDir dir;
  auto saved = pavonix(
      dir, {"invoke", "settings_update",
            Json{{"settings", {{"apiBase", service.base_url()}, {"apiKey", "k"}, {"model", "m"}}}}
                .dump()});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;

  auto chat = pavonix(dir, {"invoke", "chat_send", R"({"message":"hello","conversationId":"c"})"});
  EXPECT_EQ(chat.exit_code, 0) << chat.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = chat.out.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(chat.out.substr(at, lf - at));
  }
  ASSERT_EQ(lines.size(), 4u) << chat.out;
  Json result = Json::parse(lines[0]);
  EXPECT_EQ(result["conversationId"], "c");
  EXPECT_EQ(result["taskId"].get<std::string>().size(), 36u);
  EXPECT_EQ(lines[1], R"({"event":"token","data":{"text":"Hi"}})");
  EXPECT_EQ(lines[2], R"({"event":"token","data":{"text":" there"}})");
  EXPECT_EQ(lines[3], R"({"event":"done"})");
  // The key came from the credential file, never from the database.
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer k");
}

// A data directory whose settings point at `service`, the key kept in a file.
void point_at(const TempDir& dir, const FakeModelService& service) {
  auto saved = pavonix(
      dir, {"invoke", "settings_update",
            Json{{"settings", {{"apiBase", service.base_url()}, {"apiKey", "k"}, {"model", "m"}}}}
                .dump()});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(text.substr(at, lf - at));
  }
  return lines;
}

std::string content_chunk(const std::string& text) {
  return Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
}

// Stores a skill "Ops" offering a tool named after operation `name` (of type `type`), and
// queues the router's answer that picks it for the next turn.
void offer_operation(const TempDir& dir, FakeModelService& service, const std::string& name,
                     const std::string& type) {
  const Json skill = {{"name", "Ops"},
                      {"description", "Runs operations"},
                      {"systemPrompt", "Use the tool."},
                      {"tools",
                       {{{"name", name},
                         {"description", "The operation"},
                         {"toolType", type},
                         {"parameters", {{"type", "object"}}}}}}};
  auto created = pavonix(dir, {"invoke", "skill_create", Json{{"skill", skill}}.dump()});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  service.enqueue(ScriptedResponse::json(
      Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", R"(["Ops"])"}}}}}}}
          .dump()));
}

std::string tool_call_chunk(const std::string& id, const std::string& name,
                            const std::string& arguments) {
  Json function = {{"arguments", arguments}};
  if (!name.empty()) function["name"] = name;
  Json call = {{"index", 0}, {"function", function}};
  if (!id.empty()) call["id"] = id;
  return Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump();
}

// Lines are written a network piece at a time, and events between pieces (a call complete, a
// tool's result) one at a time. Whatever the cuts, a script reads the same lines in the same
// order as if each event had been written alone.
TEST(Invoke, ChatSendPrintsEveryEventInOrderWhateverTheNetworkPieces) {
  std::vector<std::string> first_chunks, second_chunks;
  std::vector<ai::StreamEvent> expected;
  // Many pieces, with cuts inside lines and inside characters of two, three and four bytes.
  const char* kPieces[] = {"a", "\xC3\xA9", " \xE2\x82\xAC", "\xF0\x9F\x99\x82", "\"q\"\n"};
  for (int i = 0; i < 1500; ++i) {
    const std::string text = std::to_string(i) + kPieces[i % 5];
    first_chunks.push_back(content_chunk(text));
    expected.push_back(ai::event::Token{text});
  }
  // The call's id and name come with its first piece only.
  first_chunks.push_back(tool_call_chunk("call_1", "run_command", R"({"comm)"));
  expected.push_back(ai::event::ToolCallStart{"call_1", "run_command"});
  expected.push_back(ai::event::ToolCallArg{"call_1", R"({"comm)"});
  for (const char* piece : {R"(and":"echo )", R"(hi"})"}) {
    first_chunks.push_back(tool_call_chunk("", "", piece));
    expected.push_back(ai::event::ToolCallArg{"call_1", piece});
  }
  expected.push_back(ai::event::ToolCallComplete{"call_1"});
  expected.push_back(
      ai::event::ToolResult{"call_1", R"({"exit_code":0,"stderr":"","stdout":"hi\n"})"});
  for (int i = 0; i < 1500; ++i) {
    const std::string text = "b" + std::to_string(i);
    second_chunks.push_back(content_chunk(text));
    expected.push_back(ai::event::Token{text});
  }
  expected.push_back(ai::event::Done{});
  expected.insert(expected.begin(), ai::event::SkillsMatched{{"Ops"}});

  FakeModelService service;
  TempDir dir;
  point_at(dir, service);
  offer_operation(dir, service, "run_command", "shell");
  service.enqueue(ScriptedResponse::sse(first_chunks).cut_every(37));
  service.enqueue(ScriptedResponse::sse(second_chunks).cut_every(1009));
  ASSERT_EQ(
      pavonix(dir, {"invoke", "preferences_update", R"({"preferences":{"askBeforeTools":false}})"})
          .exit_code,
      0);

  auto chat = pavonix(dir, {"invoke", "chat_send", R"({"message":"go","conversationId":"c"})"});
  EXPECT_EQ(chat.exit_code, 0) << chat.err;
  auto lines = lines_of(chat.out);
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(Json::parse(lines[0])["conversationId"], "c");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(lines[i + 1], ai::to_json_text(expected[i])) << "line " << i + 1;
  }
  EXPECT_TRUE(chat.out.ends_with("\n"));
}

// Batching never holds a line back until the turn ends: what one piece produced is printed
// while the service still holds the rest of the answer.
// Nobody can answer for a script: a tool call is denied unless --allow-tools allows every call
// of the turn once; the request is printed like any event either way.
TEST(Invoke, ToolCallsAreDeniedUnlessAllowedOnTheCommandLine) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "--allow-tools" : "no flag");
    FakeModelService service;
    TempDir dir;
    point_at(dir, service);
    TempDir files;  // the file tools keep out of the data directory
    const auto file = files / "out.txt";
    const Json args = {{"path", file.string()}, {"content", "x"}};
    offer_operation(dir, service, "write_file", "file_write");
    service.enqueue(ScriptedResponse::sse({tool_call_chunk("c1", "write_file", args.dump())}));
    service.enqueue(ScriptedResponse::sse({content_chunk("Done.")}));

    std::vector<std::string> command = {"invoke", "chat_send", R"({"message":"go"})"};
    if (allow) command.insert(command.begin() + 1, "--allow-tools");
    auto chat = pavonix(dir, command);
    EXPECT_EQ(chat.exit_code, 0) << chat.err;
    std::optional<Json> request;
    std::string result;
    for (const auto& line : lines_of(chat.out)) {
      Json event = Json::parse(line);
      if (event["event"] == "toolApprovalRequest") request = event["data"];
      if (event["event"] == "toolResult") result = event["data"]["result"];
    }
    ASSERT_TRUE(request) << chat.out;
    EXPECT_EQ((*request)["target"], file.string());
    EXPECT_EQ((*request)["arguments"], args);
    EXPECT_EQ((*request)["skill"], "Ops");
    EXPECT_EQ(std::filesystem::exists(file), allow);
    EXPECT_EQ(result, allow ? "Written 1 bytes to " + file.string()
                            : "Error: The user denied this tool call");
    EXPECT_EQ(chat.err.find("Denied tool call `write_file` (" + file.string() +
                            "); pass --allow-tools to let the turn's tool calls run") !=
                  std::string::npos,
              !allow)
        << chat.err;
  }
}

TEST(Invoke, ChatSendPrintsEachPieceBeforeTheNextArrives) {
  FakeModelService service;
  auto held = ScriptedResponse::sse({content_chunk("one"), content_chunk("two")});
  held.gate_at(held.after("one\"}}]}\n\n"), "second");
  service.enqueue(std::move(held));
  TempDir dir;
  point_at(dir, service);

  ChildProcess chat({PAVONIX_PROGRAM, "--data-dir", dir.path().string(), "invoke", "chat_send",
                     R"({"message":"go"})"},
                    {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}});
  // Opens the gate after a generous while, so that a regression fails instead of hanging.
  std::atomic<bool> gave_up = false;
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(60),
                                           [&] { return stop.stop_requested(); });
    if (!stop.stop_requested()) gave_up = true;
    service.release("second");
  });
  ASSERT_TRUE(chat.read_line().has_value());  // the result
  EXPECT_EQ(chat.read_line(), R"({"event":"token","data":{"text":"one"}})");
  EXPECT_TRUE(service.wait_until_gate_reached("second"));
  EXPECT_FALSE(gave_up) << "the first piece's line came only after the gate opened";
  service.release("second");
  EXPECT_EQ(chat.read_line(), R"({"event":"token","data":{"text":"two"}})");
  EXPECT_EQ(chat.read_line(), R"({"event":"done"})");
  EXPECT_EQ(chat.wait().exit_code, 0);
}

// Ctrl-C stops the turn through task_cancel: its last events still come, `cancelled` then
// `done`, what was streamed is stored, and the program exits with 130. The gate stays shut, so
// only the interrupt can end the turn.
TEST(Invoke, InterruptStopsTheTurnAndExitsWith130) {
  FakeModelService service;
  auto held = ScriptedResponse::sse({content_chunk("one"), content_chunk("two")});
  held.gate_at(held.after("one\"}}]}\n\n"), "never");
  service.enqueue(std::move(held));
  TempDir dir;
  point_at(dir, service);

  ChildProcess chat({PAVONIX_PROGRAM, "--data-dir", dir.path().string(), "invoke", "chat_send",
                     R"({"message":"go","conversationId":"c"})"},
                    {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}});
  // A program that ignores the interrupt fails the test instead of hanging it.
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(60),
                                           [&] { return stop.stop_requested(); });
    if (!stop.stop_requested()) ::kill(chat.pid(), SIGKILL);
  });
  ASSERT_TRUE(chat.read_line().has_value());  // the result
  ASSERT_EQ(chat.read_line(), R"({"event":"token","data":{"text":"one"}})");
  auto finished = chat.stop(SIGINT);
  watchdog.request_stop();
  EXPECT_EQ(finished.exit_code, 130) << finished.err;
  EXPECT_EQ(finished.out, "{\"event\":\"cancelled\"}\n{\"event\":\"done\"}\n");

  auto messages = pavonix(dir, {"invoke", "conversation_messages", R"({"conversationId":"c"})"});
  ASSERT_EQ(messages.exit_code, 0) << messages.err;
  Json stored = Json::parse(messages.out);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["role"], "assistant");
  EXPECT_EQ(stored[1]["content"], "one");
}

// A turn that fails prints its events through `done` and exits 1; chat_send refuses duplicate
// keys as every other command does.
TEST(Invoke, ChatSendExitsWithOneAfterAFailedTurnAndRefusesDuplicateKeys) {
  FakeModelService service;
  // A stream line that never ends: the turn fails once it passes 16 MiB, while the rest of the
  // body waits at a gate that nobody opens.
  const std::string endless = "data: " + std::string((std::size_t{16} << 20) + 1, 'x');
  const std::pair<ScriptedResponse, std::string> failures[] = {
      {ScriptedResponse::json(R"({"error":{"message":"The model is overloaded"}})", 503),
       R"(API error 503 Service Unavailable: {"error":{"message":"The model is overloaded"}})"},
      {ScriptedResponse::event_stream(endless).gate_at(endless.size(), "never"),
       "Stream error: a line of the stream is longer than 16 MiB"},
  };
  TempDir dir;
  point_at(dir, service);
  for (const auto& [response, error] : failures) {
    service.enqueue(response);
    auto failed = pavonix(dir, {"invoke", "chat_send", R"({"message":"hello"})"});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    auto lines = lines_of(failed.out);
    ASSERT_EQ(lines.size(), 3u) << failed.out;
    EXPECT_TRUE(Json::parse(lines[0]).contains("taskId"));
    EXPECT_EQ(Json::parse(lines[1]), (Json{{"event", "error"}, {"data", {{"message", error}}}}));
    EXPECT_EQ(lines[2], R"({"event":"done"})");
  }

  const char* duplicated[][2] = {
      {R"({"message":"a","message":"b"})", "message"},
      {R"({"message":"a","conversationId":"c","conversationId":"d"})", "conversationId"},
  };
  for (const auto& [args, key] : duplicated) {
    auto refused = pavonix(dir, {"invoke", "chat_send", args});
    EXPECT_EQ(refused.exit_code, 1) << args;
    EXPECT_EQ(refused.out, "") << args;
    EXPECT_EQ(refused.err, fmt::format("invalid args `{}` for command `chat_send`: duplicate "
                                       "field `{}`\n",
                                       key, key))
        << args;
  }
  EXPECT_EQ(service.requests().size(), 2u);  // only the failed turns asked the model
}

// "-" takes the arguments from standard input, where `ps` does not show them.
TEST(Invoke, ReadsTheArgumentsFromStandardInputForADash) {
  TempDir dir;
  const auto args = dir / "args.json";
  write_file_bytes(args, R"({"settings":{"apiBase":"http://127.0.0.1:9/v1","apiKey":"secret-key",)"
                         R"("model":"m"}})");
  auto saved = run_program(
      {PAVONIX_PROGRAM, "--data-dir", dir.path().string(), "invoke", "settings_update", "-"},
      {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}}, args.string());
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  auto settings = pavonix(dir, {"invoke", "settings_get"});
  EXPECT_EQ(Json::parse(settings.out)["apiKey"], "secret-key");

  write_file_bytes(args, "{oops");
  auto refused = run_program(
      {PAVONIX_PROGRAM, "--data-dir", dir.path().string(), "invoke", "settings_get", "-"},
      {{"PAVONIX_CREDENTIAL_STORE", "file"}}, args.string());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Invalid JSON arguments: ")) << refused.err;
}

TEST(Invoke, StartUpFailuresStopWithTheirText) {
  TempDir dir;
  write_file_bytes(dir / "plain", "x");
  auto blocked = run_program(
      {PAVONIX_PROGRAM, "--data-dir", (dir / "plain").string(), "invoke", "settings_get"},
      {{"PAVONIX_CREDENTIAL_STORE", "file"}});
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_EQ(blocked.err, "error returned from database: (code: 14) unable to open database file\n");

  auto no_home = run_program({PAVONIX_PROGRAM, "invoke", "settings_get"},
                             {{"HOME", std::nullopt},
                              {"XDG_DATA_HOME", std::nullopt},
                              {"PAVONIX_DATA_DIR", std::nullopt}});
  EXPECT_NE(no_home.exit_code, 0);
  EXPECT_EQ(no_home.err, "Failed to get app data dir\n");
}

// Regenerate from a script: the stored question is answered again without a `message`, and the
// model sees it once, without the answer it replaces.
TEST(Invoke, ChatSendRegeneratesTheLastAnswer) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({content_chunk("First.")}));
  service.enqueue(ScriptedResponse::sse({content_chunk("Second.")}));
  TempDir dir;
  point_at(dir, service);
  ASSERT_EQ(pavonix(dir, {"invoke", "chat_send", R"({"message":"hello","conversationId":"c"})"})
                .exit_code,
            0);

  auto again = pavonix(dir, {"invoke", "chat_send", R"({"regenerate":true,"conversationId":"c"})"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  auto lines = lines_of(again.out);
  ASSERT_EQ(lines.size(), 3u) << again.out;
  EXPECT_EQ(Json::parse(lines[0])["conversationId"], "c");
  EXPECT_EQ(lines[1], R"({"event":"token","data":{"text":"Second."}})");
  EXPECT_EQ(lines[2], R"({"event":"done"})");

  auto messages = pavonix(dir, {"invoke", "conversation_messages", R"({"conversationId":"c"})"});
  ASSERT_EQ(messages.exit_code, 0) << messages.err;
  const Json stored = Json::parse(messages.out);
  ASSERT_EQ(stored.size(), 2u) << messages.out;
  EXPECT_EQ(stored[0]["content"], "hello");
  EXPECT_EQ(stored[1]["content"], "Second.");
  const Json sent = Json::parse(service.requests().at(1).body)["messages"];
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[1], (Json{{"role", "user"}, {"content", "hello"}}));

  // Refused calls print their text and exit 1.
  auto refused =
      pavonix(dir, {"invoke", "chat_send", R"({"regenerate":true,"conversationId":"none"})"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "This conversation has no message to answer again\n");
}

}  // namespace
}  // namespace pavonix::test
