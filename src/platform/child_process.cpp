/*
 * Starts a child program and manages its life through its standard streams. spawn opens a socket
 * pair for standard input (only when asked) and a pipe each for output and errors, maps the
 * child's ends onto descriptors 0 to 2, places the child in a new process group, and keeps this
 * process's ends plus a process descriptor. exit_status checks for an ended child without reaping
 * it, so reap_ended can first kill the rest of the group and then reap. wait_for_exit and
 * terminate build on exit_status, and the destructor kills and reaps any child not reaped yet.
 * find_program resolves a name against a PATH-style list.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/spawn.hpp"

namespace pavonix::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor, how often to look whether the child has ended.
constexpr std::chrono::milliseconds kExitCheck{10};

// Serves both errno and the error number that posix_spawn returns, since both are errno values.
std::string error_text(int error_number) {
  return std::system_category().message(error_number);
}

// The pointers point into `texts`, so `texts` must outlive the result and stay unchanged; the
// final nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// stat follows symlinks, so a link to an executable counts, while a directory of the same name is
// skipped.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildLaunch& how) {
  int input[2] = {-1, -1};
  // When writable_stdin is false, both entries stay -1, so stdin_ is never valid and write fails
  // at once.
  if (how.writable_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return fail(error_text(errno));
  }
  FileDescriptor input_ours(input[0]);
  FileDescriptor input_theirs(input[1]);
  int output[2];
  // With pipe2 the close-on-exec flag is set atomically; the dup2 actions below give the child
  // copies on 0 to 2 without that flag.
  if (::pipe2(output, O_CLOEXEC) != 0) return fail(error_text(errno));
  FileDescriptor output_ours(output[0]);
  FileDescriptor output_theirs(output[1]);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return fail(error_text(errno));
  FileDescriptor errors_ours(errors[0]);
  FileDescriptor errors_theirs(errors[1]);

  SpawnSettings settings;
  if (how.cwd) ::posix_spawn_file_actions_addchdir_np(&settings.actions, how.cwd->c_str());
  if (how.writable_stdin) {
    ::posix_spawn_file_actions_adddup2(&settings.actions, input_theirs.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&settings.actions, output_theirs.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&settings.actions, errors_theirs.get(), STDERR_FILENO);
  // Descriptors that others opened without close-on-exec stay here too: a connection the
  // browser-mode server closed would otherwise stay open in the child, and the browser would
  // send its next request to nobody.
  ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
  // setpgroup with 0 makes the child's group id equal its pid, which signal_group relies on when
  // it signals -pid_.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setflags(
      &settings.attributes,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  ::posix_spawnattr_setpgroup(&settings.attributes, 0);
  ::posix_spawnattr_setsigmask(&settings.attributes, &none);
  ::posix_spawnattr_setsigdefault(&settings.attributes, &all);

  // These are copies because pointers() needs mutable strings and `how` is const.
  std::vector<std::string> argv = how.argv;
  std::vector<std::string> environment = how.environment;
  auto argv_pointers = pointers(argv);
  auto environment_pointers = pointers(environment);
  pid_t pid = -1;
  // glibc reports a failed chdir or exec as the result here.
  const int rc = ::posix_spawn(&pid, how.program.c_str(), &settings.actions, &settings.attributes,
                               argv_pointers.data(), environment_pointers.data());
  // On every return the *_theirs descriptors close here, so the child holds the only writing ends
  // and reads see end-of-file once it ends.
  if (rc != 0) return fail(error_text(rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_ = std::move(input_ours);
  child->stdout_ = std::move(output_ours);
  child->stderr_ = std::move(errors_ours);
  // This may be invalid; wait_for_exit then falls back to sleeping.
  child->process_fd_ = open_process_descriptor(pid);
  return child;
}

ChildProcess::~ChildProcess() {
  // A set status_ means the child was already reaped; otherwise the blocking waitpid after SIGKILL
  // retries only on EINTR.
  if (pid_ > 0 && !status_) {
    signal_group(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<void> ChildProcess::write(std::string_view bytes) {
  if (!stdin_.valid()) return fail("its standard input is closed");
  while (!bytes.empty()) {
    // When the child's side is gone, MSG_NOSIGNAL turns the write into an EPIPE error; partial
    // sends just advance the view.
    const ssize_t n = ::send(stdin_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ChildProcess::close_stdin() {
  stdin_.reset();
}

void ChildProcess::signal_group(int signal) const {
  // Safe while the child is unreaped: its pid, and so its group's id, cannot be reused. The child
  // itself is signalled by pid as well in case it moved to another group.
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
}

void ChildProcess::reap_ended() {
  signal_group(SIGKILL);  // what it left behind in its group
  int status = 0;
  pid_t rc = -1;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // Any failure other than EINTR records 0, so status_ is set either way and no later call waits
  // again.
  status_ = rc == pid_ ? status : 0;
}

std::optional<int> ChildProcess::exit_status() {
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, so its group can still be signalled before the reaping.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) status_ = 0;  // reaped elsewhere: nothing more to learn
    return status_;
  }
  // With WNOHANG a running child leaves si_pid at 0, its zeroed value.
  if (info.si_pid != pid_) return std::nullopt;
  reap_ended();
  return status_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto status = exit_status()) return status;
    // Rounding up keeps a remainder such as 0.4 ms as 1 ms, so it gets one more wait instead of
    // being dropped.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (process_fd_.valid()) {
      pollfd fd{process_fd_.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, kExitCheck));
    }
  }
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  // A child that ends on end-of-file can then leave without any signal.
  close_stdin();
  if (auto status = wait_for_exit(grace)) return *status;
  signal_group(SIGTERM);
  if (auto status = wait_for_exit(grace)) return *status;
  signal_group(SIGKILL);
  // A child still not ended after an hour reports 0.
  return wait_for_exit(std::chrono::hours(1)).value_or(0);
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  if (name.starts_with("~/")) return home_folder() + std::string(name.substr(1));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  // Using <= yields the empty entry after a trailing ':'. For example, "/bin:" tries "/bin", then
  // "."; an empty path tries only ".".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string folder(path.substr(start, end - start));
    // An empty entry is the working directory, as the shell reads it.
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace pavonix::platform
