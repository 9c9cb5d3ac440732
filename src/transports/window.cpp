/*
 * Runs the desktop window's command bridge: each command the page sends becomes a job on a worker
 * pool, off the GTK main loop. The two dialog commands go through the window's file dialogs, and
 * every other command goes through the shared command table with channels that emit events into
 * the window. A WindowSlot, shared by the commands object and its channel callback, holds the
 * window pointer under a mutex. run_window attaches the window after creating it and detaches it
 * after `run` returns, so a job that finishes later finds null: its events are dropped and a
 * dialog is refused. Dialog work reads its arguments, asks the dialog, then reads or writes the
 * file through `off_main` before replying.
 */
#include "transports/window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "commands/command_table.hpp"
#include "platform/base64.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/runtime.hpp"
#include "transports/named_channels.hpp"

namespace pavonix::transports {

namespace {

// The two names that is_window_command recognises and invoke_window_command dispatches on.
constexpr std::string_view kDialogSave = "dialog_save";
constexpr std::string_view kDialogOpen = "dialog_open";
// Text files; binary ones (skill archives) may be larger.
constexpr std::size_t kMaxOpenBytes = 16 * 1024 * 1024;
// Must stay in step with kMaxOpenBytes: 16 * 1024 * 1024 bytes is the 16 MiB this message names.
constexpr const char* kTooLarge = "The file is larger than 16 MiB";
// The limit for `binary: true` opens. A 20 MiB file is refused as text but read as bytes.
constexpr std::size_t kMaxBinaryOpenBytes = 50 * 1024 * 1024;
constexpr const char* kBinaryTooLarge = "The file is larger than 50 MiB";

// The dialogs take no channel.
class NoChannels final : public commands::ChannelFactory {
 public:
  // CommandArgs is built with a channel factory. This one fails any attempt to open a channel, so
  // a dialog argument can never start an event stream.
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return fail("this command sends no events");
  }
};

// Copies the message into a std::string at once, because a later strerror call may overwrite the
// buffer it returns.
std::string os_error(int error) {
  return std::strerror(error);
}

Result<void> write_file(const std::string& path, std::string_view content) {
  // Creates the file or truncates an existing one. Mode 0666 is further narrowed by the process
  // umask.
  platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(fmt::format("Could not write {}: {}", path, os_error(errno)));
  while (!content.empty()) {
    ssize_t written = ::write(fd.get(), content.data(), content.size());
    // A write interrupted by a signal before writing anything is retried, not reported.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(fmt::format("Could not write {}: {}", path, os_error(errno)));
    // Partial writes loop. Writing 100 bytes where `write` returns 60 leaves 40, and the next pass
    // writes from byte 60.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // The result of close is checked too, since some write errors are reported only when the file is
  // closed.
  if (fd.close() != 0) return fail(fmt::format("Could not write {}: {}", path, os_error(errno)));
  return {};
}

// The whole file, refused past `limit` however the file grows while it is read.
Result<std::string> read_file(const std::string& path, std::size_t limit, const char* too_large) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("Could not read {}: {}", path, os_error(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(fmt::format("Could not read {}: {}", path, os_error(errno)));
  }
  // Only regular files are read: st_size means nothing for a directory, a pipe or a device.
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("Could not read {}: not a file", path));
  // A file already past the limit when it is opened is refused without reading a byte. A file of
  // exactly `limit` bytes passes.
  if (static_cast<std::size_t>(info.st_size) > limit) return fail(too_large);
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("Could not read {}: {}", path, os_error(errno)));
    // A read of 0 bytes is end of file and the only way out of the loop with content.
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Checked after every append. A file that had 16 MiB at fstat and grew by one byte fails here,
    // so at most `limit` bytes are ever returned.
    if (content.size() > limit) return fail(too_large);
  }
  return content;
}

// Reads one `{name, patterns}` entry. Both fields are required and `patterns` must be a list of
// strings; one bad entry fails the whole filter list.
Result<platform::FileFilter> read_filter(const platform::JsonValue& value) {
  auto object = PAVONIX_TRY(value.object("struct FileFilter"));
  platform::FileFilter filter;
  filter.name = PAVONIX_TRY(object.required_string("name"));
  filter.patterns = PAVONIX_TRY(PAVONIX_TRY(object.required("patterns")).strings());
  return filter;
}

// A success replies with the compact JSON text of the result. A failure replies with the message
// text only, and the error kind is not passed on.
void answer(const platform::WindowHost::Reply& reply, const Result<platform::OrderedJson>& result) {
  if (result) {
    reply(true, platform::to_compact(*result));
  } else {
    reply(false, result.error().message);
  }
}

// What to save: `content` as text, or `contentBase64` for bytes written as they are.
Result<std::string> content_to_save(const commands::CommandArgs& args) {
  // `contentBase64` is looked at first. Without it, `content` is required; with it, a `content` as
  // well is refused as invalid.
  auto bytes = PAVONIX_TRY(args.optional_string("contentBase64"));
  if (!bytes) return args.string("content");
  // PAVONIX_TRY makes a `content` that is present but not a string fail as a type error before the
  // both-fields check.
  if (PAVONIX_TRY(args.optional_string("content"))) {
    return fail("Use either `content` or `contentBase64`, not both", ErrorKind::invalid_argument);
  }
  auto decoded = platform::base64_decode(*bytes);
  if (!decoded) return fail("`contentBase64` is not base64 text", ErrorKind::invalid_argument);
  return decoded;
}

// Every argument is checked before the dialog opens, so bad arguments reply at once and never show
// a dialog. The text to write is moved into the dialog's callback.
void save_with_dialog(platform::FileDialogs& dialogs, const commands::CommandArgs& args,
                      const std::function<void(std::function<void()>)>& off_main,
                      platform::WindowHost::Reply reply) {
  auto name = args.string("name");
  if (!name) return answer(reply, std::unexpected(name.error()));
  auto content = content_to_save(args);
  if (!content) return answer(reply, std::unexpected(content.error()));
  dialogs.choose_save_path(
      std::move(*name), [off_main, reply = std::move(reply),
                         content = std::move(*content)](std::optional<std::string> path) mutable {
        // Cancelling is a success whose answer is the JSON literal null, not an error.
        if (!path) return reply(true, "null");
        // The write runs as a pool job. The path, the bytes and the reply move into it, so nothing
        // refers back to the dialog callback.
        off_main([path = std::move(*path), content = std::move(content), reply = std::move(reply)] {
          auto written = write_file(path, content);
          if (!written) return answer(reply, std::unexpected(written.error()));
          platform::OrderedJson saved = platform::OrderedJson::object();
          // The answer is `{"path": ...}`, naming the path the user chose.
          saved["path"] = path;
          answer(reply, saved);
        });
      });
}

void open_with_dialog(platform::FileDialogs& dialogs, const commands::CommandArgs& args,
                      const std::function<void(std::function<void()>)>& off_main,
                      platform::WindowHost::Reply reply) {
  // `filters` is required: each element goes through read_filter, and any failure fails the
  // command before the dialog opens.
  auto filters = args.record("filters", [](const platform::JsonValue& value) {
    return platform::read_list(value, read_filter);
  });
  if (!filters) return answer(reply, std::unexpected(filters.error()));
  // A binary file answers its bytes in base64 (`contentBase64`) instead of as text.
  auto binary = args.optional_boolean("binary");
  // A `binary` that is present but not a boolean fails here. An absent one becomes false where it
  // is captured below.
  if (!binary) return answer(reply, std::unexpected(binary.error()));
  dialogs.choose_open_path(
      std::move(*filters), [off_main, reply = std::move(reply), binary = binary->value_or(false)](
                               std::optional<std::string> path) mutable {
        if (!path) return reply(true, "null");
        off_main([path = std::move(*path), reply = std::move(reply), binary] {
          // The limit follows the mode: 50 MiB for bytes, 16 MiB for text, each with its own
          // too-large message.
          auto content = binary ? read_file(path, kMaxBinaryOpenBytes, kBinaryTooLarge)
                                : read_file(path, kMaxOpenBytes, kTooLarge);
          if (!content) return answer(reply, std::unexpected(content.error()));
          platform::OrderedJson opened = platform::OrderedJson::object();
          // Only the last path component is answered, so "/tmp/notes.txt" gives "notes.txt".
          opened["name"] = std::filesystem::path(path).filename().string();
          if (binary) {
            // Bytes are base64-encoded so that any content can travel inside the JSON answer.
            opened["contentBase64"] = platform::base64_encode(*content);
          } else {
            opened["content"] = std::move(*content);
          }
          answer(reply, opened);
        });
      });
}

// The window that events and dialogs go to, for as long as it exists: turns are never waited
// for, so a turn may still send after the window has closed.
struct WindowSlot {
  // Guards `window`. The channel callback, run_window_command and attach all take it.
  std::mutex mutex;
  // Null before attach and after the detach in run_window.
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
          // Emitting under the lock means attach(nullptr) waits for an emit in progress, so the
          // window is never used after run_window has detached it.
          if (slot->window) slot->window->emit(channel, std::move(event_json));
        }) {}

  void attach(platform::Window* window) {
    std::lock_guard lock(slot_->mutex);
    slot_->window = window;
  }

  // Returns at once; the job runs on the pool. pool_ is declared last, so it is the first member
  // destroyed.
  void invoke(std::string command, std::string args_json, Reply reply) override {
    pool_.submit([this, command = std::move(command), args = std::move(args_json),
                  reply = std::move(reply)]() mutable {
      // Dialog commands take the window path; every other name goes to the command table with the
      // window's event channels.
      if (is_window_command(command)) return run_window_command(command, args, std::move(reply));
      auto result = commands::invoke(state_, command, std::string_view(args), channels_);
      answer(reply, result);
    });
  }

 private:
  // The lock is held until invoke_window_command returns, which covers parsing the arguments and
  // asking the dialog. A detach therefore waits until the dialog has been asked.
  void run_window_command(const std::string& command, const std::string& args, Reply reply) {
    std::lock_guard lock(slot_->mutex);
    // Reached when a job started after the window closed.
    if (slot_->window == nullptr) return reply(false, "The window has closed");
    invoke_window_command(
        *slot_->window, command, args,
        [this](std::function<void()> job) { pool_.submit(std::move(job)); }, std::move(reply));
  }

  AppState& state_;
  std::shared_ptr<WindowSlot> slot_;
  NamedChannels channels_;
  platform::WorkerPool pool_;
};

}  // namespace

bool is_window_command(std::string_view name) {
  return name == kDialogSave || name == kDialogOpen;
}

void invoke_window_command(platform::FileDialogs& dialogs, std::string_view name,
                           std::string_view args_json,
                           const std::function<void(std::function<void()>)>& off_main,
                           platform::WindowHost::Reply reply) {
  // An argument text that does not parse replies with the command name and the parser's message.
  auto doc = platform::JsonDocument::parse(args_json);
  if (!doc) {
    return reply(false,
                 fmt::format("invalid args for command `{}`: {}", name, doc.error().message));
  }
  // `channels` and `args` live only for this call. The save and open helpers read everything from
  // `args` before asking the dialog, and their callbacks capture only moved copies.
  NoChannels channels;
  commands::CommandArgs args(name, doc->root(), channels);
  if (name == kDialogSave) return save_with_dialog(dialogs, args, off_main, std::move(reply));
  if (name == kDialogOpen) return open_with_dialog(dialogs, args, off_main, std::move(reply));
  // Any other name gets the command table's unknown-command message.
  reply(false, commands::unknown_command_message(name));
}

int run_window(AppState& state, const platform::WindowOptions& options) {
  WindowCommands commands(state);
  auto window = platform::Window::create(options, commands);
  if (!window) {
    // A window that cannot be created is reported on stderr with exit status 1.
    std::fprintf(stderr, "%s\n", window.error().message.c_str());
    return 1;
  }
  // Attached only after creation succeeds, so no event or dialog can reach a window that does not
  // exist.
  commands.attach(window->get());
  // Blocks until the user closes the window; its status becomes the process's.
  int status = (*window)->run();
  // Detached before `window` is destroyed at return, so jobs still running see null from here on.
  commands.attach(nullptr);
  return status;
}

}  // namespace pavonix::transports
