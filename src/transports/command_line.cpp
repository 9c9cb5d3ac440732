#include "transports/command_line.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "startup.hpp"
#include "transports/browser.hpp"
#include "transports/window.hpp"

namespace pavonix {

namespace {

void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The command line's channel: one compact JSON line per event on standard output, after the
// command's own result line; `done` ends the wait.
class PrintingChannel final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    std::lock_guard lock(mutex_);
    std::string line = ai::to_json_text(event);
    if (result_printed_) {
      print_line(stdout, line);
    } else {
      held_.push_back(std::move(line));  // the turn's first events can beat the result
    }
    if (std::holds_alternative<ai::event::Done>(event)) {
      done_ = true;
      changed_.notify_all();
    }
    return true;
  }

  void print_result(std::string_view result) {
    std::lock_guard lock(mutex_);
    print_line(stdout, result);
    for (const auto& line : held_) print_line(stdout, line);
    held_.clear();
    result_printed_ = true;
  }

  void wait_for_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> held_;
  bool result_printed_ = false;
  bool done_ = false;
};

class CliChannels final : public commands::ChannelFactory {
 public:
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    opened_ = true;
    return std::shared_ptr<ai::EventChannel>(channel_);
  }
  bool opened() const { return opened_; }
  PrintingChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<PrintingChannel> channel_ = std::make_shared<PrintingChannel>();
  bool opened_ = false;
};

int report_start_failure(const Error& error) {
  print_line(stderr, error.message);
  return 1;
}

// `pavonix invoke COMMAND [JSON-ARGS]`: one command through the table.
int run_invoke(const std::optional<std::string>& data_dir, const std::string& command,
               const std::string& args_text) {
  auto state = start_up(data_dir);
  if (!state) return report_start_failure(state.error());

  auto doc = platform::JsonDocument::parse(args_text);
  if (!doc) return report_start_failure(Error("Invalid JSON arguments: " + doc.error().message));
  CliChannels channels;
  auto result = [&] {
    // chat_send's channel is this program's standard output. Other commands read the parsed
    // text itself, so duplicate keys are refused as they are over the other transports.
    if (command != "chat_send" || !doc->value().is_object()) {
      return commands::invoke(**state, command, doc->root(), channels);
    }
    platform::Json args = doc->value();
    args["onEvent"] = "stdout";
    auto with_channel = platform::JsonDocument::from_value(std::move(args));
    return commands::invoke(**state, command, with_channel.root(), channels);
  }();
  if (!result) {
    print_line(stderr, result.error().message);
    return 1;
  }
  channels.channel().print_result(platform::to_compact(*result));
  if (channels.opened()) channels.channel().wait_for_done();
  return 0;
}

// The window: start-up failures are also shown in a native dialog when a display is there.
int run_desktop(const std::optional<std::string>& data_dir, bool automation) {
  auto state = start_up(data_dir);
  if (!state) {
    print_line(stderr, state.error().message);
    platform::show_error_dialog("Pavonix could not start", state.error().message);
    return 1;
  }
  return transports::run_window(**state, platform::WindowOptions{automation});
}

int run_server(const std::optional<std::string>& data_dir, platform::BridgeServerOptions options) {
  auto state = start_up(data_dir);
  if (!state) return report_start_failure(state.error());
  return transports::serve(**state, std::move(options));
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Pavonix: AI Skills Learning Desktop App", "pavonix"};
  app.set_version_flag("--version", std::string("Pavonix ") + PAVONIX_VERSION);
  std::optional<std::string> data_dir;
  app.add_option("--data-dir", data_dir, "Where Pavonix keeps its database and files");

  bool automation = false;
  app.add_flag("--automation", automation, "Let WebKitGTK's WebDriver drive the window (tests)");

  auto* serve_cmd = app.add_subcommand("serve", "Serve the page and the commands on loopback HTTP");
  platform::BridgeServerOptions server_options;
  serve_cmd->add_option("--host", server_options.host, "Address to listen on")
      ->capture_default_str();
  serve_cmd->add_option("--port", server_options.port, "Port to listen on (0: any free port)")
      ->capture_default_str();
  serve_cmd
      ->add_option("--token", server_options.token,
                   "Token every API request must carry (default: random per start)")
      ->envname("PAVONIX_TOKEN");
  serve_cmd->fallthrough();

  auto* invoke = app.add_subcommand("invoke", "Run one command and print its JSON result");
  std::string command;
  std::string args_text = "{}";
  invoke->add_option("command", command, "The command's name")->required();
  invoke->add_option("args", args_text, "The command's arguments as a JSON object");
  invoke->fallthrough();  // --data-dir may also follow the subcommand
  CLI11_PARSE(app, argc, argv);

  // Standard output is the answer of `invoke`; its log goes to standard error.
  install_logging(invoke->parsed());
  if (invoke->parsed()) return run_invoke(data_dir, command, args_text);
  if (serve_cmd->parsed()) return run_server(data_dir, std::move(server_options));
  return run_desktop(data_dir, automation);
}

}  // namespace pavonix
