/*
 * Test support for driving the whole application against a fake model service. RecordingChannel
 * stores every event it is sent under a mutex and wakes waiters through a condition variable;
 * RecordingChannels hands out one channel per name, creating it on first use, so the onEvent name
 * a command receives and the name the test looks up reach the same channel. AppFixture saves
 * settings pointing at the service, starts the application in its data directory and routes
 * commands to it; chat names a fresh channel per turn, sends the message and blocks until that
 * channel sees Done. The free helpers build a scripted reply naming skills and parse a recorded
 * request body.
 */
#include "support/app_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "startup.hpp"
#include "storage/settings_repo.hpp"

namespace pavonix::test {

bool RecordingChannel::send(const ai::StreamEvent& event) {
  std::lock_guard lock(mutex_);
  raw_.push_back(event);
  // The flag is never reset, so a Done seen once keeps wait_for_done returning true.
  if (std::holds_alternative<ai::event::Done>(event)) done_ = true;
  changed_.notify_all();
  return true;
}

bool RecordingChannel::wait_for_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a Done already recorded returns at once; false
  // means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

bool RecordingChannel::wait_for_event(const std::string& json_text,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On each wake-up every recorded event is written out again and compared as exact text, so field
  // order matters.
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(raw_.begin(), raw_.end(),
                       [&](const auto& event) { return ai::to_json_text(event) == json_text; });
  });
}

bool RecordingChannel::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::vector<std::string> RecordingChannel::events() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(raw_.size());
  // Events are written out fresh on each call, in the order they arrived.
  for (const auto& event : raw_) out.push_back(ai::to_json_text(event));
  return out;
}

std::vector<std::string> RecordingChannel::events_without_tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : raw_) {
    if (!std::holds_alternative<ai::event::Token>(event)) out.push_back(ai::to_json_text(event));
  }
  return out;
}

std::string RecordingChannel::streamed_text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& event : raw_) {
    // Only Token texts are joined; every other event is skipped.
    if (const auto* token = std::get_if<ai::event::Token>(&event)) text += token->text;
  }
  return text;
}

Result<std::shared_ptr<ai::EventChannel>> RecordingChannels::open(
    const platform::JsonValue& on_event) {
  auto name = PAVONIX_TRY(on_event.string());
  return std::shared_ptr<ai::EventChannel>(get(name));
}

std::shared_ptr<RecordingChannel> RecordingChannels::get(const std::string& name) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty pointer for a new name, which is then filled, so later calls with
  // the same name share that channel.
  auto& channel = channels_[name];
  if (!channel) channel = std::make_shared<RecordingChannel>();
  return channel;
}

AppFixture::AppFixture(const FakeModelService& service, std::string model) {
  // The key goes to a file in the data directory, never to the desktop keyring.
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  {
    // The braces end the database handle and the credential store before start_up runs on the same
    // directory.
    auto db = storage::init_db(dir_.path());
    auto credentials = platform::make_file_credential_store(dir_.path());
    EXPECT_TRUE(db && storage::save_settings(**db, *credentials,
                                             {service.base_url(), "test-key", std::move(model)}));
  }
  auto started = start_up(dir_.path().string());
  // On failure state_ stays unset and the failure is reported without stopping the test.
  if (!started) {
    ADD_FAILURE() << "start-up failed: " << started.error().message;
    return;
  }
  state_ = *started;
}

Result<platform::OrderedJson> AppFixture::invoke(const std::string& command,
                                                 const std::string& args) {
  // channels_ goes along so that commands can open channels by the names they are given.
  return commands::invoke(*state_, command, std::string_view(args), channels_);
}

void AppFixture::run_tools_without_asking() {
  auto saved = invoke("preferences_update", R"({"preferences":{"askBeforeTools":false}})");
  EXPECT_TRUE(saved) << saved.error().message;
}

void AppFixture::offer_operations() {
  platform::Json tools = platform::Json::array();
  // One tool of each type: file reading, file writing, shell and HTTP.
  for (const auto& [name, type] :
       {std::pair{"read_file", "file_read"}, std::pair{"write_file", "file_write"},
        std::pair{"run_command", "shell"}, std::pair{"http_request", "http"}}) {
    tools.push_back({{"name", name},
                     {"description", "The operation itself"},
                     {"toolType", type},
                     {"parameters", {{"type", "object"}}}});
  }
  const platform::Json skill = {{"name", "Ops"},
                                {"description", "Runs the operations"},
                                {"systemPrompt", "Use the tools."},
                                {"tools", tools}};
  auto created = invoke("skill_create", platform::Json{{"skill", skill}}.dump());
  EXPECT_TRUE(created) << created.error().message;
}

std::shared_ptr<RecordingChannel> AppFixture::chat(const std::string& message,
                                                   const std::string& mode,
                                                   const std::string& conversation_id) {
  // Names run turn0, turn1, and so on, so each turn's events stay on their own channel.
  std::string name = "turn" + std::to_string(next_channel_++);
  platform::Json args = {
      {"message", message}, {"conversationId", conversation_id}, {"mode", mode}, {"onEvent", name}};
  auto answer = invoke("chat_send", args.dump());
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
  auto channel = channels_.get(name);
  EXPECT_TRUE(channel->wait_for_done()) << "the turn did not end";
  return channel;
}

ScriptedResponse routed_to(const std::vector<std::string>& skills) {
  // The content is the skill names as JSON text, e.g. {"Weather"} becomes ["Weather"] as a string.
  const platform::Json message = {{"role", "assistant"},
                                  {"content", platform::Json(skills).dump()}};
  return ScriptedResponse::json(platform::Json{{"choices", {{{"message", message}}}}}.dump());
}

platform::Json request_json(const RecordedRequest& request) {
  // With exceptions disabled, a body that is not valid JSON gives a discarded value instead of
  // throwing.
  return platform::Json::parse(request.body, nullptr, false);
}

}  // namespace pavonix::test
