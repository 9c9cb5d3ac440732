// A started Pavonix core for tests: a data directory in a temporary folder, settings pointing
// at a fake model service, the real start-up steps, and a channel that records events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/events.hpp"
#include "commands/command_table.hpp"
#include "state.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {

// Keeps every event as its JSON text; `wait_for_done` returns once `done` has arrived.
class RecordingChannel final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override;
  // False when `done` did not arrive in time (the test then fails instead of hanging).
  bool wait_for_done(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // False when no event with exactly this JSON text arrived in time.
  bool wait_for_event(const std::string& json_text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> events() const;
  // The events without the "token" ones, which tests rarely care about one by one.
  std::vector<std::string> events_without_tokens() const;
  // The text of all "token" events, joined.
  std::string streamed_text() const;
  bool done() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ai::StreamEvent> raw_;
  bool done_ = false;
};

// Hands out recording channels: the value of `onEvent` names one ("a", "b", ...).
class RecordingChannels final : public commands::ChannelFactory {
 public:
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue& on_event) override;
  std::shared_ptr<RecordingChannel> get(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
};

class AppFixture {
 public:
  // Starts the core with its client pointed at `service`; `model` is the stored model name.
  explicit AppFixture(const FakeModelService& service, std::string model = "test-model");

  AppState& state() { return *state_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  storage::Pool& db() { return *state_->db; }

  // Runs a command through the table with arguments given as JSON text.
  Result<platform::OrderedJson> invoke(const std::string& command, const std::string& args);
  // chat_send on channel `channel`, then waits for its `done`.
  std::shared_ptr<RecordingChannel> chat(const std::string& message,
                                         const std::string& mode = "chat",
                                         const std::string& conversation_id = "conv");
  RecordingChannels& channels() { return channels_; }
  // Turns tool calls run without asking (askBeforeTools off), for tests about what the calls
  // do rather than about asking.
  void run_tools_without_asking();
  // Stores the skill "Ops", whose tools are named after the four operations (read_file,
  // write_file, run_command, http_request): a turn's model may call them by those names only
  // when the router picks it, so queue `routed_to({"Ops"})` before each such turn.
  void offer_operations();

 private:
  TempDir dir_;
  std::shared_ptr<AppState> state_;
  RecordingChannels channels_;
  int next_channel_ = 0;
};

// The router's answer that picks `skills` for a turn.
ScriptedResponse routed_to(const std::vector<std::string>& skills);

// The body of a recorded request, parsed (a discarded value when it is not JSON).
platform::Json request_json(const RecordedRequest& request);

}  // namespace pavonix::test
