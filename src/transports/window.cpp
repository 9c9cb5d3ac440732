#include "transports/window.hpp"

#include <cstdio>
#include <mutex>

#include "platform/runtime.hpp"
#include "transports/named_channels.hpp"

namespace pavonix::transports {

namespace {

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

}  // namespace pavonix::transports
