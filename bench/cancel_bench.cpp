// How fast task_cancel stops a turn: the time from the task_cancel command to the turn's `done`
// event, for a turn held in the model's stream, one running `sleep 600` through the shell tool,
// one whose HTTP tool request waits on a server that never answers, and one whose tool call
// waits for the user's approval. Nothing but the stop can end these turns. Prints the median and
// the worst of R rounds each.
//
//   pavonix_cancel_bench [--rounds R]
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "platform/json_reader.hpp"
#include "startup.hpp"
#include "storage/settings_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_model_service.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;
using platform::Json;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "cancel bench: {}\n", why);
  std::exit(1);
}

// Notes when the turn's first token came and when `done` did.
class TimingChannel final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<ai::event::Token>(event)) streaming_ = true;
    if (std::holds_alternative<ai::event::Cancelled>(event)) cancelled_ = true;
    if (std::holds_alternative<ai::event::Done>(event)) done_at_ = Clock::now();
    changed_.notify_all();
    return true;
  }
  void wait_for_token() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return streaming_; })) {
      die("the stream did not start");
    }
  }
  Clock::time_point wait_for_done() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_at_.has_value(); })) {
      die("the stop did not end the turn");
    }
    if (!cancelled_) die("the turn ended without `cancelled`");
    return *done_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool streaming_ = false;
  bool cancelled_ = false;
  std::optional<Clock::time_point> done_at_;
};

class OneChannel final : public commands::ChannelFactory {
 public:
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return std::shared_ptr<ai::EventChannel>(channel);
  }
  std::shared_ptr<TimingChannel> channel;
};

std::shared_ptr<AppState> start(const test::TempDir& dir, const test::FakeModelService& service) {
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  auto db = storage::init_db(dir.path());
  auto credentials = platform::make_file_credential_store(dir.path());
  if (!db || !storage::save_settings(**db, *credentials, {service.base_url(), "k", "bench"})) {
    die("cannot prepare the data directory");
  }
  auto state = start_up(dir.path().string());
  if (!state) die(state.error().message);
  return *state;
}

// A skill offering tools named after the shell and HTTP operations, which the model calls by
// those names: only offered tools run.
void offer_operations(AppState& state, commands::ChannelFactory& channels) {
  Json tools = Json::array();
  for (const auto& [name, type] :
       {std::pair{"run_command", "shell"}, std::pair{"http_request", "http"}}) {
    tools.push_back({{"name", name},
                     {"description", "The operation"},
                     {"toolType", type},
                     {"parameters", {{"type", "object"}}}});
  }
  Json skill = {{"name", "Ops"},
                {"description", "Runs operations"},
                {"systemPrompt", "Use them."},
                {"tools", tools}};
  auto created = commands::invoke(state, "skill_create", Json{{"skill", skill}}.dump(), channels);
  if (!created) die(created.error().message);
}

test::ScriptedResponse tool_answer(const std::string& name, const Json& arguments) {
  Json call = {
      {"index", 0}, {"id", "c1"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return test::ScriptedResponse::sse(
      {Json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump()});
}

struct Scenario {
  std::string name;
  // Queues the router's answer of a round.
  std::function<void()> route;
  // Queues what the model answers in round `r`.
  std::function<void(int r)> script;
  // Returns once round `r`'s turn waits where the scenario wants it stopped.
  std::function<void(int r, TimingChannel&)> until_waiting;
  // Lets go of what round `r` left waiting in the fake service, after the measurement.
  std::function<void(int r)> clean_up = [](int) {};
  // Whether tool calls ask the user first.
  bool ask_before_tools = false;
};

void set_asking(AppState& state, commands::ChannelFactory& channels, bool ask) {
  Json args = {{"preferences", {{"askBeforeTools", ask}}}};
  auto saved = commands::invoke(state, "preferences_update", args.dump(), channels);
  if (!saved) die(saved.error().message);
}

bool has_pending_approval(AppState& state, commands::ChannelFactory& channels) {
  auto listed = commands::invoke(state, "task_list", "{}", channels);
  if (!listed) die(listed.error().message);
  for (const auto& task : *listed) {
    if (!task["pendingApprovals"].empty()) return true;
  }
  return false;
}

struct Figures {
  double median_ms;
  double worst_ms;
};

Figures measure(AppState& state, const Scenario& scenario, int rounds) {
  std::vector<double> times;
  {
    OneChannel channels;
    set_asking(state, channels, scenario.ask_before_tools);
  }
  for (int r = 0; r < rounds; ++r) {
    // Every turn first asks which skills apply; the one skill is picked.
    scenario.route();
    scenario.script(r);
    OneChannel channels;
    channels.channel = std::make_shared<TimingChannel>();
    auto args = Json{{"message", "go"},
                     {"conversationId", fmt::format("{}-{}", scenario.name, r)},
                     {"onEvent", "x"}};
    auto sent = commands::invoke(state, "chat_send", args.dump(), channels);
    if (!sent) die(sent.error().message);
    scenario.until_waiting(r, *channels.channel);
    auto cancel = Json{{"taskId", (*sent)["taskId"]}};
    const auto asked = Clock::now();
    auto cancelled = commands::invoke(state, "task_cancel", cancel.dump(), channels);
    if (!cancelled) die(cancelled.error().message);
    const auto done = channels.channel->wait_for_done();
    times.push_back(std::chrono::duration<double, std::milli>(done - asked).count());
    scenario.clean_up(r);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::warn);
  test::FakeModelService service;
  test::TempDir dir;
  test::SilentListener silent;
  if (!silent.listening()) die("cannot listen on loopback");
  auto state = start(dir, service);
  {
    OneChannel channels;
    offer_operations(*state, channels);
  }
  const auto route = [&] { service.enqueue(test::routed_to({"Ops"})); };

  const Scenario scenarios[] = {
      {"held model stream", route,
       [&](int r) {
         auto held =
             test::ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"first"}}]})",
                                          R"({"choices":[{"delta":{"content":"never"}}]})"});
         held.gate_at(held.after("first\"}}]}\n\n"), fmt::format("held-{}", r));
         service.enqueue(std::move(held));
       },
       [&](int, TimingChannel& channel) { channel.wait_for_token(); },
       // A held response keeps one of the service's few workers until its gate opens.
       [&](int r) { service.release(fmt::format("held-{}", r)); }},
      {"running sleep", route,
       [&](int r) {
         const auto pid_file = dir / fmt::format("pid-{}", r);
         service.enqueue(tool_answer(
             "run_command", Json{{"command", "echo $$ > '" + pid_file.string() + "'; sleep 600"},
                                 {"timeout", 1200}}));
       },
       [&](int r, TimingChannel&) {
         const auto pid_file = dir / fmt::format("pid-{}", r);
         const auto until = Clock::now() + std::chrono::seconds(30);
         while (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0) {
           if (Clock::now() > until) die("the command did not start");
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       }},
      {"pending HTTP tool call", route,
       [&](int) {
         service.enqueue(tool_answer("http_request", Json{{"url", silent.url("/hangs")}}));
       },
       [&](int, TimingChannel&) {
         if (!silent.accept_one(std::chrono::seconds(30))) die("the request did not arrive");
       }},
      {"pending approval", route,
       [&](int) {
         service.enqueue(tool_answer("run_command", Json{{"command", "true"}}));
       },
       [&](int, TimingChannel&) {
         OneChannel channels;
         const auto until = Clock::now() + std::chrono::seconds(30);
         while (!has_pending_approval(*state, channels)) {
           if (Clock::now() > until) die("the turn did not ask");
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       },
       [](int) {}, true},
  };

  fmt::print("stop latency, task_cancel to `done`, {} rounds each:\n", rounds);
  for (const auto& scenario : scenarios) {
    const Figures figures = measure(*state, scenario, rounds);
    fmt::print("  {:<24} median {:8.3f} ms   worst {:8.3f} ms\n", scenario.name, figures.median_ms,
               figures.worst_ms);
  }
  return 0;
}
