// `pavonix invoke chat_send` killed with SIGKILL at random points of its turns (routing,
// streaming, running a tool, storing): the database stays whole, and every message whose store
// had returned is there.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "platform/json_reader.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/db.hpp"
#include "support/child_process.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using platform::Json;
using namespace std::chrono_literals;

// Fixed, so that a failure replays; PAVONIX_KILL_SEED tries others.
constexpr unsigned kDefaultSeed = 20250611;
constexpr int kTurns = 20;
// A turn takes about this long when nothing kills it; kills are spread a little beyond, so
// that some land after the end.
constexpr auto kTurnSpan = 900ms;

const std::map<std::string, std::optional<std::string>> kEnv = {
    {"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}};

std::vector<std::string> program_args(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {PAVONIX_PROGRAM, "--data-dir", dir.path().string()});
  return args;
}

std::string content_chunk(const std::string& text) {
  return Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
}

// An event stream that pauses after every event, so that a turn spends its time streaming.
ScriptedResponse slow_stream(const std::vector<std::string>& chunks) {
  auto response = ScriptedResponse::sse(chunks);
  for (std::size_t at = response.body.find("\n\n"); at != std::string::npos;
       at = response.body.find("\n\n", at + 2)) {
    response.pause_at(at + 2, 15ms);
  }
  return response;
}

// What every turn is told: the router picks the skill after a while; the first answer says a
// few words and calls the skill's slow tool; the second answer says a few more.
struct TurnScript {
  std::string first_text;
  std::string tool_result;
  std::string final_text;
  std::vector<ScriptedResponse> responses;
};

TurnScript turn_script(int turn) {
  TurnScript script;
  std::vector<std::string> first, second;
  for (int i = 0; i < 10; ++i) {
    const std::string a = fmt::format("t{}a{} ", turn, i), b = fmt::format("t{}b{} ", turn, i);
    first.push_back(content_chunk(a));
    second.push_back(content_chunk(b));
    script.first_text += a;
    script.final_text += b;
  }
  const std::string echoed = fmt::format("turn {}", turn);
  const Json arguments = {{"command", "sleep 0.1; echo " + echoed}};
  first.push_back(
      Json{{"choices",
            {{{"delta",
               {{"tool_calls",
                 {{{"index", 0},
                   {"id", "call_1"},
                   {"function", {{"name", "echo_slowly"}, {"arguments", arguments.dump()}}}}}}}}}}}}
          .dump());
  script.tool_result = Json{{"exit_code", 0}, {"stderr", ""}, {"stdout", echoed + "\n"}}.dump();
  auto routed = ScriptedResponse::json(
      Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", R"(["Echo"])"}}}}}}}
          .dump());
  routed.pause_at(0, 80ms);
  script.responses.push_back(std::move(routed));
  script.responses.push_back(slow_stream(first));
  script.responses.push_back(slow_stream(second));
  return script;
}

// How many of the turn's four messages (the user's, the answer calling the tool, the tool's
// result, the final answer) had certainly been stored, judged by the events printed before the
// kill. The engine stores the user's message before it asks for an answer, an answer that calls
// tools before it runs them, a tool's result before it asks for the next answer, and the final
// answer before the turn's `done`.
std::size_t proven_stored(const std::vector<std::string>& events) {
  std::size_t proven = 0;
  bool tool_ran = false;
  for (const auto& line : events) {
    const std::string tag = Json::parse(line).at("event");
    if (tag == "token" || tag == "toolCallStart" || tag == "toolCallArg") {
      proven = std::max<std::size_t>(proven, tool_ran ? 3 : 1);
    } else if (tag == "toolResult") {
      proven = std::max<std::size_t>(proven, 2);
      tool_ran = true;
    } else if (tag == "done") {
      proven = 4;
    }
  }
  return proven;
}

// The complete lines of the output after the result line; a line cut by the kill is no event.
std::vector<std::string> printed_events(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(out.substr(at, lf - at));
  }
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

std::string integrity_of(const std::filesystem::path& db_file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) return sqlite3_errstr(opened);
  std::string verdict;
  auto collect = [](void* into, int columns, char** values, char**) {
    for (int i = 0; i < columns; ++i) {
      *static_cast<std::string*>(into) += values[i] != nullptr ? values[i] : "NULL";
    }
    return 0;
  };
  if (sqlite3_exec(db.get(), "PRAGMA integrity_check", collect, &verdict, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  return verdict;
}

unsigned seed_to_use() {
  const char* chosen = std::getenv("PAVONIX_KILL_SEED");
  return chosen != nullptr ? static_cast<unsigned>(std::strtoul(chosen, nullptr, 10))
                           : kDefaultSeed;
}

TEST(InvokeDurability, KilledTurnsLeaveAWholeDatabaseWithEveryStoredMessage) {
  const unsigned seed = seed_to_use();
  std::cout << "kill points from seed " << seed << " (replay with PAVONIX_KILL_SEED=" << seed
            << ")\n";
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(0, static_cast<int>(kTurnSpan.count()));

  TempDir dir;
  const Json skill = {{"skill",
                       {{"name", "Echo"},
                        {"description", "Echoes slowly"},
                        {"systemPrompt", "Echo."},
                        {"tools",
                         {{{"name", "echo_slowly"},
                           {"description", "Echoes after a while"},
                           {"toolType", "shell"},
                           {"parameters", {{"type", "object"}}}}}}}}};
  auto created = run_program(program_args(dir, {"invoke", "skill_create", skill.dump()}), kEnv);
  ASSERT_EQ(created.exit_code, 0) << created.err;

  for (int turn = 0; turn < kTurns; ++turn) {
    const int delay = kill_after_ms(random);
    SCOPED_TRACE(fmt::format("seed {}, turn {}, killed after {} ms", seed, turn, delay));
    // A service of its own per turn: what a killed turn left unasked cannot reach the next.
    FakeModelService service;
    TurnScript script = turn_script(turn);
    for (auto& response : script.responses) service.enqueue(std::move(response));
    const Json settings = {
        {"settings", {{"apiBase", service.base_url()}, {"apiKey", "k"}, {"model", "m"}}}};
    auto saved =
        run_program(program_args(dir, {"invoke", "settings_update", settings.dump()}), kEnv);
    ASSERT_EQ(saved.exit_code, 0) << saved.err;

    const std::string conversation = fmt::format("turn-{}", turn);
    ChildProcess chat(
        program_args(dir, {"invoke", "--allow-tools", "chat_send",
                           Json{{"message", "go"}, {"conversationId", conversation}}.dump()}),
        kEnv);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const Finished killed = chat.stop(SIGKILL);
    const auto events = printed_events(killed.out);
    for (const auto& event : events) {
      EXPECT_FALSE(event.starts_with(R"({"event":"error")")) << event;
    }

    ASSERT_EQ(integrity_of(dir / "pavonix.db"), "ok");
    auto db = storage::init_db(dir.path());
    ASSERT_TRUE(db) << db.error().message;
    auto stored = storage::get_messages(**db, conversation);
    ASSERT_TRUE(stored) << stored.error().message;
    const std::size_t proven = proven_stored(events);
    std::cout << fmt::format(
        "turn {:2}: killed after {:3} ms, {:3} events printed, {} messages "
        "proven stored, {} stored\n",
        turn, delay, events.size(), proven, stored->size());
    // Messages are stored one at a time in their order: what is there is a beginning of the
    // turn's messages, at least as long as what the printed events prove.
    ASSERT_GE(stored->size(), proven);
    ASSERT_LE(stored->size(), 4u);
    const std::pair<std::string, std::string> whole_turn[] = {{"user", "go"},
                                                              {"assistant", script.first_text},
                                                              {"tool", script.tool_result},
                                                              {"assistant", script.final_text}};
    for (std::size_t i = 0; i < stored->size(); ++i) {
      const auto& message = (*stored)[i];
      EXPECT_EQ(message.role, whole_turn[i].first) << "message " << i;
      EXPECT_EQ(message.content.value_or(""), whole_turn[i].second) << "message " << i;
      EXPECT_EQ(message.tool_calls_json.has_value(), i == 1) << "message " << i;
    }
  }
}

}  // namespace
}  // namespace pavonix::test
