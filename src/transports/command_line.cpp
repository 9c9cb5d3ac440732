#include "transports/command_line.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

// Writes all of `bytes` to `fd`, stopping at an error other than an interrupted call (when the
// reader has gone, nobody is left to tell).
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The command line's channel: one compact JSON line per event on standard output, after the
// command's own result line; `done` ends the wait. The lines of one batch (one network piece
// of the answer) go out in one write; an event outside a batch, and `done`, go out at once, so
// a script sees every line as soon as the piece that made it has arrived.
class PrintingChannel final : public ai::EventChannel {
 public:
  using ApprovalHandler = std::function<void(const records::ToolApprovalRequest&)>;

  // Called with each approval request once its line is out; set before the turn starts.
  void on_approval_request(ApprovalHandler handler) { on_approval_ = std::move(handler); }

  bool send(const ai::StreamEvent& event) override {
    if (std::holds_alternative<ai::event::Error>(event)) failed_ = true;
    print(event);
    if (const auto* asked = std::get_if<ai::event::ToolApprovalRequest>(&event);
        asked != nullptr && on_approval_) {
      on_approval_(asked->request);
    }
    return true;
  }

  void print(const ai::StreamEvent& event) {
    const bool done = std::holds_alternative<ai::event::Done>(event);
    if (!done && batching_here()) {
      append_line(batch_, event);  // no lock: only the batching thread touches the batch
      return;
    }
    std::lock_guard lock(mutex_);
    if (batching_here()) take_batch();  // a batch's lines come before what ends it
    append_line(pending_, event);
    write_pending();
    if (done) {
      done_ = true;
      changed_.notify_all();
    }
  }

  void begin_batch() override { batch_thread_.store(std::this_thread::get_id()); }

  void flush() override {
    if (!batching_here()) return;
    std::lock_guard lock(mutex_);
    take_batch();
    write_pending();
  }

  void print_result(std::string_view result) {
    std::lock_guard lock(mutex_);
    print_line(stdout, result);
    result_printed_ = true;
    write_pending();  // the turn's first events can beat the result
  }

  void wait_for_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

  // Whether the turn sent `error`.
  bool failed() const { return failed_; }

 private:
  static void append_line(std::string& out, const ai::StreamEvent& event) {
    ai::append_json_text(out, event);
    out += '\n';
  }

  bool batching_here() const {
    return batch_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // Ends this thread's batch, its lines joining those to be written.
  void take_batch() {
    batch_thread_.store(std::thread::id());
    pending_ += batch_;
    batch_.clear();  // keeps its storage for the next batch
  }

  void write_pending() {
    if (!result_printed_ || pending_.empty()) return;
    write_all(STDOUT_FILENO, pending_);  // standard output's own buffer is always empty here
    pending_.clear();
  }

  ApprovalHandler on_approval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;  // lines not yet written
  bool result_printed_ = false;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
  // The thread whose batch is open (none when none is), and that batch's lines. Events come
  // from the turn's one thread; a line from any other goes out on its own, as before batching.
  std::atomic<std::thread::id> batch_thread_;
  std::string batch_;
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

// 128 + SIGINT, as shells report a program ended by Ctrl-C.
constexpr int kInterruptedExit = 130;

sigset_t interrupt_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// A program started with SIGINT ignored (a background job of a script) leaves it so: Ctrl-C in
// the terminal is not meant for it.
bool interrupt_ignored() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Ctrl-C while a turn runs. SIGINT is blocked in every thread (the mask is set before the first
// thread starts, and threads inherit it) and taken here with sigwait, so no work happens in a
// signal handler. The first one stops the turn through task_cancel, as the page does, and the
// turn goes on to print its last events; a second one ends the program at once.
class InterruptWatch {
 public:
  InterruptWatch(AppState& state, commands::ChannelFactory& channels, std::string task_id)
      : state_(state), channels_(channels), task_id_(std::move(task_id)) {
    thread_ = std::thread([this] { watch(); });
  }
  // Ends the watch: the thread is woken with a SIGINT of its own, which it knows for what it is.
  ~InterruptWatch() {
    finished_ = true;
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const { return interrupted_; }

 private:
  void watch() {
    const sigset_t interrupt = interrupt_signal();
    while (true) {
      int signal = 0;
      if (sigwait(&interrupt, &signal) != 0 || finished_) return;
      if (interrupted_) {
        std::fflush(stdout);
        std::_Exit(kInterruptedExit);
      }
      interrupted_ = true;
      platform::Json args = {{"taskId", task_id_}};
      auto cancelled =
          commands::invoke(state_, "task_cancel", platform::to_compact(args), channels_);
      if (!cancelled) spdlog::warn("Could not stop the turn: {}", cancelled.error().message);
    }
  }

  AppState& state_;
  commands::ChannelFactory& channels_;
  std::string task_id_;
  std::atomic<bool> finished_ = false;
  std::atomic<bool> interrupted_ = false;
  std::thread thread_;
};

// Nobody can answer a question on a script's behalf: each tool call of the turn is allowed once
// with --allow-tools and denied without it, and a denial is told on standard error.
void answer_approvals(AppState& state, CliChannels& channels, bool allow_tools) {
  channels.channel().on_approval_request([&state, &channels,
                                          allow_tools](const records::ToolApprovalRequest& asked) {
    platform::Json args = {{"approvalId", asked.approval_id},
                           {"decision", allow_tools ? "once" : "deny"}};
    auto answered = commands::invoke(state, "tool_approve", platform::to_compact(args), channels);
    if (!answered) {
      spdlog::warn("Could not answer the tool call: {}", answered.error().message);
    } else if (!allow_tools) {
      print_line(stderr, fmt::format("Denied tool call `{}` ({}); pass --allow-tools to let "
                                     "the turn's tool calls run",
                                     asked.name, asked.target));
    }
  });
}

int report_start_failure(const Error& error) {
  print_line(stderr, error.message);
  return 1;
}

// The arguments given as "-" come from standard input, where, unlike the command line, other
// users cannot read them (`ps` shows every argument).
Result<std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return fail(fmt::format("Could not read the arguments from standard input: {}",
                              std::strerror(errno)));
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// chat_send's channel is this program's standard output. "onEvent" is put in front of the
// members in the text itself, so the arguments are still read as given: duplicate keys are
// refused as they are over the other transports. An "onEvent" of the caller's own is kept (its
// value means nothing here).
std::string with_printing_channel(std::string_view args_text, const platform::Json& args) {
  if (args.contains("onEvent")) return std::string(args_text);
  const std::size_t open = args_text.find('{');
  std::string out(args_text.substr(0, open + 1));
  out += R"("onEvent":"stdout")";
  if (!args.empty()) out += ',';
  out += args_text.substr(open + 1);
  return out;
}

// The exit status of `invoke chat_send` once `done` is out: 130 for a turn stopped by Ctrl-C,
// 1 for one that failed (it sent `error`).
int turn_exit_status(bool interrupted, bool failed) {
  if (interrupted) return kInterruptedExit;
  return failed ? 1 : 0;
}

// `pavonix invoke COMMAND [JSON-ARGS | -]`: one command through the table. Ctrl-C during a turn
// stops it; the program then exits with 130 once `done` is printed.
int run_invoke(const std::optional<std::string>& data_dir, const std::string& command,
               std::string args_text, bool allow_tools) {
  if (args_text == "-") {
    auto given = read_standard_input();
    if (!given) return report_start_failure(given.error());
    args_text = std::move(*given);
  }
  const bool watch_interrupt = command == "chat_send" && !interrupt_ignored();
  if (watch_interrupt) {
    const sigset_t interrupt = interrupt_signal();
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  }
  auto state = start_up(data_dir);
  if (!state) return report_start_failure(state.error());
  read_skill_folders_once(**state);

  auto doc = platform::JsonDocument::parse(args_text);
  if (!doc) return report_start_failure(Error("Invalid JSON arguments: " + doc.error().message));
  CliChannels channels;
  answer_approvals(**state, channels, allow_tools);
  auto result = [&] {
    if (command != "chat_send" || !doc->value().is_object()) {
      return commands::invoke(**state, command, doc->root(), channels);
    }
    return commands::invoke(**state, command, with_printing_channel(args_text, doc->value()),
                            channels);
  }();
  if (!result) {
    print_line(stderr, result.error().message);
    return 1;
  }
  channels.channel().print_result(platform::to_compact(*result));
  if (!channels.opened()) return 0;
  bool interrupted = false;
  if (!watch_interrupt) {
    channels.channel().wait_for_done();
  } else {
    InterruptWatch watch(**state, channels, (*result)["taskId"].get<std::string>());
    channels.channel().wait_for_done();
    interrupted = watch.interrupted();
  }
  return turn_exit_status(interrupted, channels.channel().failed());
}

// The window: start-up failures are also shown in a native dialog when a display is there.
int run_desktop(const std::optional<std::string>& data_dir, bool automation) {
  auto state = start_up(data_dir);
  if (!state) {
    print_line(stderr, state.error().message);
    platform::show_error_dialog("Pavonix could not start", state.error().message);
    return 1;
  }
  watch_skill_folders(**state);
  return transports::run_window(**state, platform::WindowOptions{automation});
}

int run_server(const std::optional<std::string>& data_dir, platform::BridgeServerOptions options) {
  auto state = start_up(data_dir);
  if (!state) return report_start_failure(state.error());
  watch_skill_folders(**state);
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
  invoke->add_option("args", args_text,
                     "The command's arguments as a JSON object; - reads them from standard input");
  bool allow_tools = false;
  invoke->add_flag("--allow-tools", allow_tools,
                   "chat_send: run the turn's tool calls without asking (otherwise each is "
                   "denied)");
  invoke->fallthrough();  // --data-dir may also follow the subcommand
  CLI11_PARSE(app, argc, argv);

  // Standard output is the answer of `invoke`; its log goes to standard error.
  install_logging(invoke->parsed());
  if (invoke->parsed()) return run_invoke(data_dir, command, args_text, allow_tools);
  if (serve_cmd->parsed()) return run_server(data_dir, std::move(server_options));
  return run_desktop(data_dir, automation);
}

}  // namespace pavonix
