// What asking first costs a call that is allowed already. Two figures, each the median of R
// rounds of 1,000 calls:
//  - the gate alone: the time UserGate::permit takes for a tool the user always allows (the
//    stored permission looked up in the database each time, so a revocation counts at once);
//  - whole turns: one answer with 1,000 calls of a small file read, with asking off against
//    asking on and the tool always allowed; the difference per call.
//
//   pavonix_approval_bench [--rounds R]
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "approvals/user_gate.hpp"
#include "commands/command_table.hpp"
#include "startup.hpp"
#include "storage/settings_repo.hpp"
#include "storage/tool_permission_repo.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;
using platform::Json;

constexpr int kCalls = 1000;

// Prints the reason to stderr and exits with status 1, so any failed step ends the run before a
// misleading figure is printed.
[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "approval bench: {}\n", why);
  std::exit(1);
}

// Collects a turn's events. send and wait_for_done share the two flags under mutex_, and changed_
// wakes the waiting thread after each event.
class DoneChannel final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    std::lock_guard lock(mutex_);
    // The tool is always allowed, so any approval request means the gate asked. wait_for_done then
    // aborts, and a turn that prompted is never counted.
    if (std::holds_alternative<ai::event::ToolApprovalRequest>(event)) asked_ = true;
    if (std::holds_alternative<ai::event::Done>(event)) done_ = true;
    changed_.notify_all();
    return true;
  }
  void wait_for_done() {
    std::unique_lock lock(mutex_);
    // Waits at most 120 seconds. The predicate covers a done event that arrived before the wait
    // began, and spurious wake-ups.
    if (!changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; })) {
      die("the turn did not end");
    }
    // Checked only after done, so asked_ reflects every event the turn sent.
    if (asked_) die("an allowed call asked");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool asked_ = false;
};

// Every open call returns the same DoneChannel, so all of a turn's events reach the one object
// that turn_ms waits on.
class Channels final : public commands::ChannelFactory {
 public:
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return std::shared_ptr<ai::EventChannel>(channel);
  }
  // Made fresh with each Channels object, so a new turn starts with done_ and asked_ false.
  std::shared_ptr<DoneChannel> channel = std::make_shared<DoneChannel>();
};

// For commands that need no events: the arguments are serialised to text for invoke, and a
// throwaway Channels answers any channel request.
Result<platform::OrderedJson> run(AppState& state, const std::string& command, const Json& args) {
  Channels channels;
  return commands::invoke(state, command, args.dump(), channels);
}

std::shared_ptr<AppState> start(const test::TempDir& dir, const test::FakeModelService& service) {
  // Overwrites any inherited value, so the run uses the file credential store that the next lines
  // fill in.
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  auto db = storage::init_db(dir.path());
  auto credentials = platform::make_file_credential_store(dir.path());
  // The settings point at the fake service's address and are stored before start_up opens the same
  // directory.
  if (!db || !storage::save_settings(**db, *credentials, {service.base_url(), "k", "bench"})) {
    die("cannot prepare the data directory");
  }
  auto state = start_up(dir.path().string());
  if (!state) die(state.error().message);
  return *state;
}

// Takes the values by copy, so sorting leaves the caller's vector alone. With 9 rounds it returns
// index 4, the middle value. With an even count it returns the upper of the two middle values.
// main keeps rounds at least 1, so the vector is never empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One answer calling the skill's tool `kCalls` times, then a short final answer.
void script_turn(test::FakeModelService& service) {
  // The first queued answer is the plain JSON reply to the routing request, picking the skill
  // "Files".
  service.enqueue(test::ScriptedResponse::json(
      R"({"choices":[{"message":{"role":"assistant","content":"[\"Files\"]"}}]})"));
  std::vector<std::string> chunks;
  for (int i = 0; i < kCalls; ++i) {
    // Each call has its own index and id (c0 to c999), so the turn holds kCalls separate calls.
    // The empty arguments leave the path to the tool's defaults set in main.
    Json call = {{"index", i},
                 {"id", fmt::format("c{}", i)},
                 {"function", {{"name", "peek"}, {"arguments", "{}"}}}};
    chunks.push_back(Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump());
  }
  service.enqueue(test::ScriptedResponse::sse(chunks));
  // The third answer, a short text reply, ends the turn after the tool results.
  service.enqueue(test::ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
}

// Stores the preference through the command table on every call, because rounds alternate between
// asking off and on. The conversation id, such as "false-3" or "true-3", gives each turn a new
// conversation.
double turn_ms(AppState& state, test::FakeModelService& service, bool ask, int round) {
  if (!run(state, "preferences_update", {{"preferences", {{"askBeforeTools", ask}}}})) {
    die("cannot save the preference");
  }
  script_turn(service);
  Channels channels;
  // The clock starts after the preference is saved and the answers are queued, so only the turn
  // itself is timed.
  const auto started = Clock::now();
  auto sent = commands::invoke(
      state, "chat_send",
      Json{
          {"message", "go"}, {"conversationId", fmt::format("{}-{}", ask, round)}, {"onEvent", "x"}}
          .dump(),
      channels);
  if (!sent) die(sent.error().message);
  // chat_send answering is not the end of the turn; the clock stops only once done has arrived.
  channels.channel->wait_for_done();
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Calls permit directly on the app's database and approvals, with no turn around it. The same call
// and prepared arguments are used kCalls times.
double gate_ms(AppState& state, const tools::PreparedCall& prepared) {
  DoneChannel channel;
  approvals::UserGate gate(state.db, state.approvals, "bench", "gate", channel);
  records::ToolCall call;
  call.id = "c";
  call.function.name = "peek";
  const auto started = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto allowed = gate.permit(call, prepared, {});
    // permit yields a result holding a bool; both an error and a refusal abort the bench.
    if (!allowed || !*allowed) die("the gate did not allow the call");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  // A flag counts only when a value follows it. A value that atoi cannot read gives 0, which is
  // raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::warn);
  test::FakeModelService service;
  test::TempDir dir;
  test::TempDir files;
  const auto file = files / "small.txt";
  test::write_file_bytes(file, "hello");
  auto state = start(dir, service);

  // One skill with one file_read tool named peek, whose default path is the small file.
  Json skill = {{"name", "Files"},
                {"description", "Reads a file"},
                {"systemPrompt", "Read it."},
                {"tools",
                 {{{"name", "peek"},
                   {"description", "Reads the file"},
                   {"toolType", "file_read"},
                   {"parameters", {{"type", "object"}}},
                   {"defaults", {{"path", file.string()}}}}}}};
  auto created = run(*state, "skill_create", {{"skill", skill}});
  if (!created) die(created.error().message);
  const std::string skill_id = (*created)["id"];
  // Stores the always-allow permission for this skill's peek, which permit then finds on each
  // call.
  if (!storage::allow_tool_always(*state->db, skill_id, "peek")) die("cannot store the permission");
  // Tool type, arguments and owner for the gate, matching the skill's tool.
  tools::PreparedCall prepared{"file_read", Json{{"path", file.string()}},
                               tools::ToolOwner{skill_id, "Files", "peek"}};

  std::vector<double> gate, without, with;
  // The three measurements are interleaved within each round, so a change in the machine's load
  // falls on all of them.
  for (int r = 0; r < rounds; ++r) {
    gate.push_back(gate_ms(*state, prepared));
    without.push_back(turn_ms(*state, service, false, r));
    with.push_back(turn_ms(*state, service, true, r));
  }
  fmt::print("approval cost of an allowed call, median of {} rounds of {} calls:\n", rounds,
             kCalls);
  fmt::print("  gate alone              {:8.4f} ms per call\n", median(gate) / kCalls);
  fmt::print("  turn, asking off        {:8.1f} ms ({:.4f} ms per call)\n", median(without),
             median(without) / kCalls);
  fmt::print("  turn, always allowed    {:8.1f} ms ({:.4f} ms per call)\n", median(with),
             median(with) / kCalls);
  // The difference of the two medians, not the median of per-round differences.
  fmt::print("  added per call          {:8.4f} ms\n", (median(with) - median(without)) / kCalls);
  return 0;
}
