#include "transports.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <mutex>

#include "commands/command_table.hpp"
#include "platform/runtime.hpp"

namespace pavonix {

namespace {

// Sends a channel's events wherever the transport delivers them, under the page's id.
class NamedChannel final : public ai::EventChannel {
 public:
  using Deliver = std::function<void(const std::string& channel, std::string event_json)>;
  NamedChannel(std::string id, Deliver deliver)
      : id_(std::move(id)), deliver_(std::move(deliver)) {}
  bool send(const ai::StreamEvent& event) override {
    deliver_(id_, ai::to_json_text(event));
    return true;
  }

 private:
  std::string id_;
  Deliver deliver_;
};

// The page names a channel by an id string of its own making.
class NamedChannels final : public commands::ChannelFactory {
 public:
  explicit NamedChannels(NamedChannel::Deliver deliver) : deliver_(std::move(deliver)) {}
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue& on_event) override {
    auto id = on_event.string();
    if (!id) return fail("expected a channel id (a string)");
    return std::shared_ptr<ai::EventChannel>(std::make_shared<NamedChannel>(*id, deliver_));
  }

 private:
  NamedChannel::Deliver deliver_;
};

class ServerCommands final : public platform::BridgeHandler {
 public:
  // Turns may outlive the server (they are never waited for), so their channels share the hub.
  ServerCommands(AppState& state, std::shared_ptr<platform::EventHub> hub)
      : state_(state), channels_([hub](const std::string& channel, std::string event_json) {
          hub->publish(channel, event_json);
        }) {}

  Answer invoke(std::string_view command, std::string_view args_json) override {
    if (!commands::has_command(command)) {
      return Answer{Answer::Kind::unknown_command, commands::unknown_command_message(command)};
    }
    auto result = commands::invoke(state_, command, args_json, channels_);
    // Every refusal of the core is an invalid argument until its errors carry their own kind.
    if (!result) return Answer{Answer::Kind::invalid_argument, std::move(result).error().message};
    return Answer{Answer::Kind::ok, platform::to_compact(*result)};
  }

 private:
  AppState& state_;
  NamedChannels channels_;
};

// The window that events go to, for as long as it exists: turns are never waited for, so a
// turn may still send after the window has closed.
struct WindowSlot {
  std::mutex mutex;
  platform::Window* window = nullptr;
};

// Runs the window's commands on the worker pool, off the GTK main loop.
class WindowCommands final : public platform::WindowHost {
 public:
  explicit WindowCommands(AppState& state)
      : state_(state),
        slot_(std::make_shared<WindowSlot>()),
        channels_([slot = slot_](const std::string& channel, std::string event_json) {
          std::lock_guard lock(slot->mutex);
          if (slot->window) slot->window->emit(channel, std::move(event_json));
        }) {}

  void attach(platform::Window* window) {
    std::lock_guard lock(slot_->mutex);
    slot_->window = window;
  }

  void invoke(std::string command, std::string args_json, Reply reply) override {
    pool_.submit([this, command = std::move(command), args = std::move(args_json),
                  reply = std::move(reply)] {
      auto result = commands::invoke(state_, command, std::string_view(args), channels_);
      if (result) {
        reply(true, platform::to_compact(*result));
      } else {
        reply(false, std::move(result).error().message);
      }
    });
  }

 private:
  AppState& state_;
  std::shared_ptr<WindowSlot> slot_;
  NamedChannels channels_;
  platform::WorkerPool pool_;
};

}  // namespace

int serve(AppState& state, platform::BridgeServerOptions options) {
  // Stop signals are taken by this thread alone (the server's threads inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto hub = std::make_shared<platform::EventHub>();
  ServerCommands commands(state, hub);
  auto server = platform::BridgeServer::start(std::move(options), commands, *hub);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  fmt::print("Pavonix is serving on {}\n", (*server)->url());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*server)->stop();
  return 0;
}

int run_window(AppState& state, const platform::WindowOptions& options) {
  WindowCommands commands(state);
  auto window = platform::Window::create(options, commands);
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().message.c_str());
    return 1;
  }
  commands.attach(window->get());
  int status = (*window)->run();
  commands.attach(nullptr);
  return status;
}

}  // namespace pavonix
