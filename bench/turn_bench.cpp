// Chat turns end to end against a loopback fake model service:
//   1. how long a turn takes to get ready (load the history, build the context, store the user's
//      message) up to its first model request, for a conversation of 10 stored messages and one
//      of 100,000, in the same run; the ratio shows whether the cost grows with the history;
//   2. 50 turns at once: all must finish (no deadlock), and the run prints turns per second.
//
//   pavonix_turn_bench [--rounds R]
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

#include "commands/command_table.hpp"
#include "platform/json_reader.hpp"
#include "startup.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/settings_repo.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;

// Counts the turns that have ended.
class DoneCounter final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    if (std::holds_alternative<ai::event::Done>(event)) {
      std::lock_guard lock(mutex_);
      ++done_;
      changed_.notify_all();
    }
    return true;
  }
  bool wait_for(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
};

class SharedChannel final : public commands::ChannelFactory {
 public:
  explicit SharedChannel(std::shared_ptr<DoneCounter> channel) : channel_(std::move(channel)) {}
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return std::shared_ptr<ai::EventChannel>(channel_);
  }

 private:
  std::shared_ptr<DoneCounter> channel_;
};

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "turn bench: {}\n", why);
  std::exit(1);
}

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

// Stores `count` alternating user and assistant messages in one transaction.
void fill_history(storage::Pool& pool, const std::string& conversation, int count) {
  if (!storage::ensure_conversation(pool, conversation, "chat")) die("ensure_conversation");
  auto conn = pool.acquire();
  if (!conn) die(conn.error().message);
  (*conn)->execute("BEGIN");
  for (int i = 0; i < count; ++i) {
    std::string id = fmt::format("{}-{}", conversation, i);
    std::string text = fmt::format("message {} with some ordinary words in it", i);
    auto ok = (*conn)->execute(
        "INSERT INTO messages (id, conversation_id, role, content) VALUES (?, ?, ?, ?)",
        {id, conversation, i % 2 ? "assistant" : "user", text});
    if (!ok) die(ok.error().message);
  }
  (*conn)->execute("COMMIT");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Time from chat_send until the service has the turn's model request, median of `rounds`.
double time_to_first_request(AppState& state, test::FakeModelService& service,
                             const std::string& conversation, int rounds) {
  auto counter = std::make_shared<DoneCounter>();
  SharedChannel channels(counter);
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    std::size_t before = service.requests().size();
    auto args =
        platform::Json{{"message", "next"}, {"conversationId", conversation}, {"onEvent", "x"}};
    auto start = Clock::now();
    auto sent = commands::invoke(state, "chat_send", args.dump(), channels);
    if (!sent) die(sent.error().message);
    if (!service.wait_for_requests(before + 1, std::chrono::seconds(60))) die("no request");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!counter->wait_for(r + 1, std::chrono::seconds(60))) die("turn did not end");
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::warn);
  test::FakeModelService service;
  service.set_default(test::ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
  test::TempDir dir;
  auto state = start(dir, service);

  fill_history(*state->db, "short", 10);
  fill_history(*state->db, "long", 100'000);
  // Warm up connections and caches once each.
  time_to_first_request(*state, service, "short", 1);
  time_to_first_request(*state, service, "long", 1);
  double short_ms = time_to_first_request(*state, service, "short", rounds);
  double long_ms = time_to_first_request(*state, service, "long", rounds);
  fmt::print("turn preparation, median of {} rounds (chat_send to the first model request):\n",
             rounds);
  fmt::print("  {:>7} stored messages: {:8.3f} ms\n", 10, short_ms);
  fmt::print("  {:>7} stored messages: {:8.3f} ms\n", 100'000, long_ms);
  fmt::print("  ratio: {:.2f} (target under 2)\n", long_ms / short_ms);

  constexpr int kTurns = 50;
  auto counter = std::make_shared<DoneCounter>();
  SharedChannel channels(counter);
  auto start = Clock::now();
  for (int i = 0; i < kTurns; ++i) {
    auto args = platform::Json{
        {"message", "hi"}, {"conversationId", fmt::format("c{}", i)}, {"onEvent", "x"}};
    if (!commands::invoke(*state, "chat_send", args.dump(), channels)) die("chat_send failed");
  }
  if (!counter->wait_for(kTurns, std::chrono::seconds(120))) die("not every turn ended: deadlock?");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{} concurrent turns: all ended in {:.3f} s, {:.0f} turns/s\n", kTurns, seconds,
             kTurns / seconds);
  return 0;
}
