#include "tools/shell_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <ranges>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/landlock.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "sandbox/child_env.hpp"
#include "tools/common.hpp"
#include "tools/workspace.hpp"

extern char** environ;

namespace pavonix::tools {

namespace {

using platform::open_process_descriptor;
using platform::SpawnSettings;

using platform::FileDescriptor;

using Clock = std::chrono::steady_clock;

// Without a process descriptor, how often to look whether the child has ended.
constexpr int kExitCheckMillis = 20;

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Both ends close on exec, so commands spawned meanwhile by other threads cannot inherit them
// (an inherited write end would keep this pipe from ever reaching its end).
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  Pipe pipe;
  pipe.read_end = FileDescriptor(fds[0]);
  pipe.write_end = FileDescriptor(fds[1]);
  return pipe;
}

// The shell, leader of its own process group. Whatever way the run ends, the group is killed
// and the shell reaped unless it was reaped already, so no process or zombie outlives the call.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ~ChildGroup() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  pid_t pid() const { return pid_; }

  // Safe while the shell is unreaped: its pid, and so the group id, cannot be reused. The shell
  // itself is killed by pid as well in case the command moved it to another group.
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Whether the shell has ended, without reaping it.
  bool has_ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;  // ECHILD: someone else reaped it
    }
    return info.si_pid == pid_;
  }

  Result<int> reap() {
    int status = 0;
    pid_t rc = -1;
    do {
      rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    reaped_ = true;
    if (rc < 0) return fail(system_error_text(errno));
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What to start: a program looked up on PATH with its arguments, and how it is set apart.
struct Launch {
  std::vector<std::string> argv;
  const std::string* cwd = nullptr;
  // A session of its own (and so a process group, with no controlling terminal) instead of
  // only a process group of its own.
  bool own_session = false;
  // Given to the program as descriptor kStatusFd when not -1.
  int status_fd = -1;
  // Given to the program as descriptor kProgramFileFd when not -1. Must be above both
  // descriptors, so that placing the status descriptor cannot close it first.
  int program_file = -1;
  // The whole environment of the program, "NAME=value" each.
  std::vector<std::string> environment;
};

// Where bubblewrap is told to report its status.
constexpr int kStatusFd = 3;
static_assert(kProgramFileFd > kStatusFd);

// The errno value of a failed start.
std::expected<pid_t, int> spawn(const Launch& launch, int stdout_fd, int stderr_fd) {
  SpawnSettings settings;
  auto* actions = &settings.actions;
  if (launch.cwd != nullptr) ::posix_spawn_file_actions_addchdir_np(actions, launch.cwd->c_str());
  ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions, stdout_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, stderr_fd, STDERR_FILENO);
  if (launch.status_fd >= 0)
    ::posix_spawn_file_actions_adddup2(actions, launch.status_fd, kStatusFd);
  if (launch.program_file >= 0) {
    ::posix_spawn_file_actions_adddup2(actions, launch.program_file, kProgramFileFd);
  }

  // Its own process group, so that a time-out can end everything the command started; and
  // signals as a fresh program expects them, whatever this process ignores or blocks.
  auto* attributes = &settings.attributes;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  const short separate = launch.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(
      attributes, static_cast<short>(separate | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  ::posix_spawnattr_setpgroup(attributes, 0);
  ::posix_spawnattr_setsigmask(attributes, &none);
  ::posix_spawnattr_setsigdefault(attributes, &all);

  std::vector<std::string> texts = launch.argv;
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = launch.environment;
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The program is looked up on this process's PATH, before the child's environment applies.
  const int rc = ::posix_spawnp(&pid, argv[0], actions, attributes, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

struct Stream {
  int fd;
  std::string bytes;
  bool open = true;
};

enum class Ending { finished, timed_out, overflowed, cancelled };

// A pipe that becomes readable when a stop is requested, so the wait for output wakes at once.
// The callback runs on the thread that asks for the stop; one byte into an empty pipe never
// blocks.
class StopWaker {
 public:
  StopWaker(Pipe pipe, std::stop_token stop)
      : pipe_(std::move(pipe)), callback_(std::move(stop), Wake{pipe_.write_end.get()}) {}
  int fd() const { return pipe_.read_end.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      const char byte = 1;
      while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
      }
    }
  };
  Pipe pipe_;
  std::stop_callback<Wake> callback_;  // declared last: gone before the pipe closes
};

// Takes what one readable pipe holds now, noting its end.
Result<void> drain_once(Stream& stream) {
  char buffer[65536];
  const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
  if (n > 0) {
    stream.bytes.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    stream.open = false;
  } else if (errno != EINTR && errno != EAGAIN) {
    return fail(system_error_text(errno));
  }
  return {};
}

int poll_wait_millis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3'600'000));
}

// Collects both outputs until the shell has ended and both pipes are at their end (a process
// the shell left behind may hold them open), the deadline passes, an output grows too big, or
// `wake_fd` becomes readable because a stop was requested.
Result<Ending> collect(const ChildGroup& child, Stream& out, Stream& err, int process_fd,
                       int wake_fd, Clock::time_point deadline) {
  bool ended = false;
  for (;;) {
    if (!ended) ended = child.has_ended();
    if (ended && !out.open && !err.open) return Ending::finished;
    if (Clock::now() >= deadline) return Ending::timed_out;

    pollfd fds[4];
    nfds_t count = 0;
    Stream* streams[2] = {nullptr, nullptr};
    for (Stream* stream : {&out, &err}) {
      if (!stream->open) continue;
      streams[count] = stream;
      fds[count++] = pollfd{stream->fd, POLLIN, 0};
    }
    int wait = poll_wait_millis(deadline);
    if (!ended) {
      if (process_fd >= 0) {
        fds[count++] = pollfd{process_fd, POLLIN, 0};
      } else {
        wait = std::min(wait, kExitCheckMillis);
      }
    }
    const nfds_t wake_at = count;
    fds[count++] = pollfd{wake_fd, POLLIN, 0};
    if (::poll(fds, count, wait) < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (fds[wake_at].revents != 0) return Ending::cancelled;
    for (nfds_t i = 0; i < 2 && streams[i] != nullptr; ++i) {
      if (fds[i].revents == 0) continue;
      PAVONIX_TRY(drain_once(*streams[i]));
      if (streams[i]->bytes.size() > kMaxCollectedBytes) return Ending::overflowed;
    }
  }
}

namespace fs = std::filesystem;

// The session bus's socket files, as this process's DBUS_SESSION_BUS_ADDRESS names them, that
// the sandbox would still show: those outside the folders it hides or replaces, and those the
// workspace brings back.
std::vector<fs::path> visible_bus_sockets(const std::vector<fs::path>& hidden,
                                          const fs::path& workspace) {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::vector<fs::path> sockets;
  if (address == nullptr) return sockets;
  for (const fs::path& path : sandbox::bus_socket_paths(address)) {
    std::error_code error;
    const fs::path socket = fs::canonical(path, error);
    if (error) continue;  // gone: nothing to reach
    const bool hidden_here = std::ranges::any_of(
        hidden, [&](const fs::path& dir) { return !dir.empty() && lies_within(socket, dir); });
    if (!hidden_here || lies_within(socket, workspace)) sockets.push_back(socket);
  }
  return sockets;
}

// bubblewrap's command line for `program` (its argv) under `confinement`, run in `cwd` (none:
// the workspace). The mounts apply in order, so the workspace shows through the private /tmp
// (and a session folder that holds it), the covers of the data directory, the session folders
// and the bus sockets go over the workspace, and the `read_only` folders show through the cover
// of the data directory. bubblewrap is killed with the process group, and its pid namespace
// takes every process of the command with it; --die-with-parent does the same should this
// process die.
Result<std::vector<std::string>> sandbox_command_line(const ShellConfinement& confinement,
                                                      const std::string* cwd,
                                                      const std::vector<std::string>& program,
                                                      const std::vector<fs::path>& read_only) {
  const fs::path data_dir = resolved_data_dir(confinement.data_dir);
  const fs::path workspace = PAVONIX_TRY(checked_workspace(
      confinement.workspace, data_dir, "The shell sandbox", "the command was not run"));
  const std::string bound = workspace.string();
  std::vector<std::string> argv = {"bwrap", "--die-with-parent", "--unshare-pid", "--cap-drop",
                                   "ALL"};
  argv.insert(argv.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  argv.insert(argv.end(), {"--tmpfs", "/tmp"});
  // The desktop session's sockets (its bus, the keyring's control socket, agents) live there.
  // Covered after the workspace is bound, so a workspace around them cannot bring them back;
  // one that holds the workspace is covered before, so that the workspace shows through.
  const char* runtime_dir = ::getenv("XDG_RUNTIME_DIR");
  std::vector<fs::path> hidden = sandbox::session_runtime_dirs(runtime_dir ? runtime_dir : "");
  const auto cover = [&](bool holding_workspace) {
    for (const fs::path& dir : hidden) {
      if (lies_within(workspace, dir) == holding_workspace) {
        argv.insert(argv.end(), {"--tmpfs", dir.string()});
      }
    }
  };
  cover(true);
  argv.insert(argv.end(), {"--bind", bound, bound});
  cover(false);
  if (!data_dir.empty()) argv.insert(argv.end(), {"--tmpfs", data_dir.string()});
  for (const fs::path& folder : read_only) {
    argv.insert(argv.end(), {"--ro-bind", folder.string(), folder.string()});
  }
  hidden.insert(hidden.end(), {"/tmp", data_dir});
  for (const fs::path& socket : visible_bus_sockets(hidden, workspace)) {
    argv.insert(argv.end(), {"--ro-bind", "/dev/null", socket.string()});
  }
  if (confinement.mode == sandbox::ShellSandbox::isolated) argv.push_back("--unshare-net");
  std::error_code error;
  const fs::path directory = cwd != nullptr ? fs::absolute(*cwd, error) : workspace;
  if (error) return fail("Failed to spawn command: " + error.message());
  argv.insert(argv.end(),
              {"--chdir", directory.string(), "--json-status-fd", std::to_string(kStatusFd), "--"});
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// Everything in a pipe whose writer has ended, without waiting.
std::string read_what_is_there(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// bubblewrap reports the command's end ("exit-code", one JSON document a line) only when it had
// set the sandbox up and executed the command; a failure before, its own or an exec's, ends it
// with status 1 and no such line.
bool command_was_executed(std::string_view status_report) {
  for (const auto line : std::views::split(status_report, '\n')) {
    const auto document =
        platform::Json::parse(std::string_view(line.begin(), line.end()), nullptr, false);
    if (document.is_object() && document.contains("exit-code")) return true;
  }
  return false;
}

std::string sandbox_failure(int status, const std::string& err) {
  std::string reason(platform::trim_whitespace(platform::decode_utf8_lossy(err)));
  std::ranges::replace(reason, '\n', ' ');
  if (reason.empty()) reason = fmt::format("bwrap ended with status {}", WEXITSTATUS(status));
  return fmt::format("The shell sandbox could not start ({}): the command was not run", reason);
}

std::string spawn_failure(const Launch& launch, int error_number) {
  if (launch.argv.front() != "bwrap") {
    return "Failed to spawn command: " + system_error_text(error_number);
  }
  const std::string reason = error_number == ENOENT
                                 ? "bwrap is not installed: it comes with the bubblewrap package"
                                 : "bwrap: " + system_error_text(error_number);
  return fmt::format("The shell sandbox could not start ({}): the command was not run", reason);
}

std::string shell_result(int status, const std::string& out, const std::string& err) {
  platform::Json result = platform::Json::object();
  // A command ended by a signal has no exit code.
  result["exit_code"] = WIFEXITED(status) ? platform::Json(WEXITSTATUS(status)) : nullptr;
  result["stderr"] = platform::decode_utf8_lossy(err);
  result["stdout"] = platform::decode_utf8_lossy(out);
  return platform::to_compact(result);
}

// Starts the launch, collects its output until it ends, the deadline passes or a stop, and
// answers the shell's result. Blocks the calling thread.
Result<std::string> run_launch(const Launch& launch_settings, std::uint64_t timeout,
                               std::stop_token stop) {
  Launch launch = launch_settings;
  const bool confined = launch.argv.front() == "bwrap";
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail("Failed to spawn command: " + out_pipe.error().message);
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail("Failed to spawn command: " + err_pipe.error().message);
  auto wake_pipe = make_pipe();
  if (!wake_pipe) return fail("Failed to spawn command: " + wake_pipe.error().message);
  Pipe status_pipe;
  if (confined) {
    auto made = make_pipe();
    if (!made) return fail("Failed to spawn command: " + made.error().message);
    status_pipe = std::move(*made);
    launch.status_fd = status_pipe.write_end.get();
  }
  StopWaker waker(std::move(*wake_pipe), std::move(stop));

  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(timeout));
  auto pid = spawn(launch, out_pipe->write_end.get(), err_pipe->write_end.get());
  if (!pid) return fail(spawn_failure(launch, pid.error()), ErrorKind::unavailable);
  ChildGroup child(*pid);
  // Only the child may hold the write ends, or the pipes would never reach their end.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  status_pipe.write_end.reset();
  FileDescriptor process_fd = open_process_descriptor(child.pid());

  Stream out{out_pipe->read_end.get(), {}};
  Stream err{err_pipe->read_end.get(), {}};
  auto ending = collect(child, out, err, process_fd.get(), waker.fd(), deadline);
  if (!ending) return fail("Failed to execute command: " + ending.error().message);
  if (*ending != Ending::finished) {
    child.kill_group();
    (void)child.reap();
    if (*ending == Ending::cancelled) return fail_cancelled();
    if (*ending == Ending::timed_out) {
      return fail(fmt::format("Command timed out after {}s", timeout));
    }
    return fail(fmt::format("Command output exceeded {}", kMaxCollectedText));
  }
  auto status = child.reap();
  if (!status) return fail("Failed to execute command: " + status.error().message);
  // A bubblewrap killed by a signal may have been killed after the command ran; it answers as a
  // command killed by a signal does.
  if (confined && WIFEXITED(*status) &&
      !command_was_executed(read_what_is_there(status_pipe.read_end.get()))) {
    return fail(sandbox_failure(*status, err.bytes), ErrorKind::unavailable);
  }
  return shell_result(*status, out.bytes, err.bytes);
}

// A confined launch runs from a thread of its own that Landlock keeps, with everything it
// starts, from connecting to abstract Unix sockets made outside: a session bus without a socket
// file is reachable that way even where the network namespace is shared. The thread lives until
// the command has ended, because bubblewrap's --die-with-parent follows the thread that started
// it. Where the kernel cannot scope sockets the launch runs without it (isolated commands have a
// network namespace of their own, which keeps them from such sockets all the same).
Result<std::string> run_confined_launch(const Launch& launch, std::uint64_t timeout,
                                        std::stop_token stop) {
  Result<std::string> outcome = fail_cancelled();
  std::jthread([&] {
    if (platform::can_scope_abstract_sockets()) {
      if (auto scoped = platform::scope_abstract_sockets_of_this_thread(); !scoped) {
        outcome = fail(fmt::format("The shell sandbox could not start ({}): the command was not "
                                   "run",
                                   scoped.error().message),
                       ErrorKind::unavailable);
        return;
      }
    }
    outcome = run_launch(launch, timeout, stop);
  }).join();
  return outcome;
}

}  // namespace

Result<std::string> run_command(const platform::Json& arguments, std::stop_token stop,
                                const ShellConfinement& confinement) {
  const std::string* command = string_argument(arguments, "command");
  if (command == nullptr) return fail("Missing 'command' argument");
  const std::string* cwd = string_argument(arguments, "cwd");
  const std::uint64_t timeout =
      timeout_seconds(arguments, kShellDefaultTimeoutSeconds, kShellLongestTimeoutSeconds);
  if (stop.stop_requested()) return fail_cancelled();
  if (has_nul(*command)) return fail("Failed to spawn command: command contains a NUL byte");
  if (cwd != nullptr && has_nul(*cwd)) {
    return fail("Failed to spawn command: working directory contains a NUL byte");
  }

  if (confinement.mode == sandbox::ShellSandbox::off) {
    Launch launch;
    launch.argv = {"sh", "-c", *command};
    launch.cwd = cwd;
    launch.environment = sandbox::unconfined_environment(environ);
    return run_launch(launch, timeout, std::move(stop));
  }
  Launch launch;
  launch.argv = PAVONIX_TRY(sandbox_command_line(confinement, cwd, {"sh", "-c", *command}, {}));
  launch.own_session = true;
  launch.environment = sandbox::confined_environment(environ, confinement.environment);
  return run_confined_launch(launch, timeout, std::move(stop));
}

Result<std::string> run_program(const ProgramLaunch& program, std::stop_token stop,
                                const ShellConfinement& confinement) {
  if (program.argv.empty()) return fail("Failed to spawn command: no program named");
  for (const std::string& text : program.argv) {
    if (has_nul(text)) return fail("Failed to spawn command: an argument contains a NUL byte");
  }
  if (has_nul(program.cwd.native())) {
    return fail("Failed to spawn command: working directory contains a NUL byte");
  }
  if (stop.stop_requested()) return fail_cancelled();
  // Above every descriptor the child is given, so that placing them cannot close it first.
  FileDescriptor file;
  if (program.file >= 0) {
    file = FileDescriptor(::fcntl(program.file, F_DUPFD_CLOEXEC, kProgramFileFd + 1));
    if (!file.valid()) return fail("Failed to spawn command: " + system_error_text(errno));
  }
  const std::string cwd = program.cwd.string();
  Launch launch;
  launch.program_file = file.get();
  if (confinement.mode == sandbox::ShellSandbox::off) {
    launch.argv = program.argv;
    launch.cwd = &cwd;
    launch.environment = sandbox::unconfined_environment(environ);
    return run_launch(launch, program.timeout, std::move(stop));
  }
  launch.argv =
      PAVONIX_TRY(sandbox_command_line(confinement, &cwd, program.argv, program.read_only));
  launch.own_session = true;
  launch.environment = sandbox::confined_environment(environ, confinement.environment);
  return run_confined_launch(launch, program.timeout, std::move(stop));
}

}  // namespace pavonix::tools
