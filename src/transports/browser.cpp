#include "transports/browser.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>

#include "commands/command_table.hpp"
#include "transports/named_channels.hpp"

namespace pavonix::transports {

namespace {

platform::BridgeHandler::Answer::Kind answer_kind(ErrorKind kind) {
  using Kind = platform::BridgeHandler::Answer::Kind;
  switch (kind) {
    case ErrorKind::invalid_argument:
      return Kind::invalid_argument;
    case ErrorKind::not_found:
      return Kind::not_found;
    case ErrorKind::conflict:
      return Kind::conflict;
    case ErrorKind::unavailable:
      return Kind::unavailable;
    case ErrorKind::cancelled:
      // No command answers with it (a stopped turn reports through its events); should one,
      // a stopped request clashes with what the user did, as a conflict does.
      return Kind::conflict;
    case ErrorKind::internal:
      break;
  }
  return Kind::internal;
}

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
    if (!result) {
      const ErrorKind kind = result.error().kind;
      return Answer{answer_kind(kind), std::move(result).error().message};
    }
    return Answer{Answer::Kind::ok, platform::to_compact(*result)};
  }

 private:
  AppState& state_;
  NamedChannels channels_;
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

}  // namespace pavonix::transports
