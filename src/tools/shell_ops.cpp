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
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/utf8.hpp"
#include "tools/common.hpp"

extern char** environ;

namespace pavonix::tools {

namespace {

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

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

Result<pid_t> spawn_shell(const std::string& command, const std::string* cwd, int stdout_fd,
                          int stderr_fd) {
  if (has_nul(command)) return fail("command contains a NUL byte");
  if (cwd != nullptr && has_nul(*cwd)) return fail("working directory contains a NUL byte");
  SpawnSettings settings;
  auto* actions = &settings.actions_;
  if (cwd != nullptr) ::posix_spawn_file_actions_addchdir_np(actions, cwd->c_str());
  ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions, stdout_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, stderr_fd, STDERR_FILENO);

  // Its own process group, so that a time-out can end everything the command started; and
  // signals as a fresh program expects them, whatever this process ignores or blocks.
  auto* attributes = &settings.attributes_;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attributes, 0);
  ::posix_spawnattr_setsigmask(attributes, &none);
  ::posix_spawnattr_setsigdefault(attributes, &all);

  std::string program = "sh";
  std::string flag = "-c";
  std::string text = command;
  char* argv[] = {program.data(), flag.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sh", actions, attributes, argv, environ);
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

// Notified when the child ends, so waiting needs no polling; -1 where the kernel lacks it.
FileDescriptor open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return FileDescriptor();
#endif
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

std::string shell_result(int status, const std::string& out, const std::string& err) {
  platform::Json result = platform::Json::object();
  // A command ended by a signal has no exit code.
  result["exit_code"] = WIFEXITED(status) ? platform::Json(WEXITSTATUS(status)) : nullptr;
  result["stderr"] = platform::decode_utf8_lossy(err);
  result["stdout"] = platform::decode_utf8_lossy(out);
  return platform::to_compact(result);
}

}  // namespace

Result<std::string> run_command(const platform::Json& arguments, std::stop_token stop) {
  const std::string* command = string_argument(arguments, "command");
  if (command == nullptr) return fail("Missing 'command' argument");
  const std::string* cwd = string_argument(arguments, "cwd");
  const std::uint64_t timeout =
      timeout_seconds(arguments, kShellDefaultTimeoutSeconds, kShellLongestTimeoutSeconds);
  if (stop.stop_requested()) return fail_cancelled();

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail("Failed to spawn command: " + out_pipe.error().message);
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail("Failed to spawn command: " + err_pipe.error().message);
  auto wake_pipe = make_pipe();
  if (!wake_pipe) return fail("Failed to spawn command: " + wake_pipe.error().message);
  StopWaker waker(std::move(*wake_pipe), std::move(stop));

  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(timeout));
  auto pid = spawn_shell(*command, cwd, out_pipe->write_end.get(), err_pipe->write_end.get());
  if (!pid) return fail("Failed to spawn command: " + pid.error().message);
  ChildGroup child(*pid);
  // Only the child may hold the write ends, or the pipes would never reach their end.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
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
  return shell_result(*status, out.bytes, err.bytes);
}

}  // namespace pavonix::tools
