/*
 * Starts a program with posix_spawn, with its standard output and error on pipes the test reads,
 * its standard input opened from a file, and an environment built from the test's own with the
 * given changes applied. read_line takes standard output line by line through out_buffer_, and
 * wait then drains whatever is left on both pipes with poll before reaping the process. stop
 * signals the process first and then does the same as wait. The destructor kills and reaps a
 * process that nobody waited for, and process_group_ends polls until a whole process group is
 * gone.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace pavonix::test {

namespace {

// The map keeps one value per name, so a change replaces a variable instead of adding a second
// one, and the result comes out sorted by name. Entries in environ without '=' are dropped.
// Example: with changes {"HOME": "/x", "LANG": nullopt}, HOME becomes /x and LANG is left out
// entirely.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Appends what `fd` has now; false at its end.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // EINTR and EAGAIN count as "not yet at the end", so the caller tries again. End of file (n ==
  // 0) and any other error return false.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& input) {
  int out[2], err[2];
  // On either failure the object keeps pid -1 and no descriptors, so started() is false. O_CLOEXEC
  // keeps these pipe ends out of other programs. The dup2 actions below give the child its own
  // copies on descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Signals as a program started from a terminal has them, whatever the test runner ignores or
  // blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // args[0] is used directly as the path, because posix_spawn does no PATH search. If the spawn
  // fails, the pipes are still kept, and reads on them end at once because the write ends are
  // closed below.
  if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Both write ends are closed in the parent first, so the read ends reach end of file once the
  // child has closed its copies.
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  // waited_ guards against signalling or reaping a pid that wait already collected.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::optional<std::string> ChildProcess::read_line() {
  while (true) {
    auto lf = out_buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = out_buffer_.substr(0, lf);
      out_buffer_.erase(0, lf + 1);
      return line;
    }
    // When output ends without a final line feed, the leftover bytes stay in out_buffer_, and wait
    // hands them over in finished.out.
    if (out_ < 0 || !drain(out_, out_buffer_)) return std::nullopt;
  }
}

Finished ChildProcess::wait() {
  Finished finished;
  // Lines that read_line has not taken yet come first in out.
  finished.out = std::move(out_buffer_);
  out_buffer_.clear();
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // A pipe at its end gets fd -1, which poll ignores. The timeout of -1 means this blocks for as
  // long as any process keeps either write end open.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!drain(fds[i].fd, i == 0 ? finished.out : finished.err)) fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
    // exit_code stays -1 if a signal ended the process or if waitpid failed.
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  waited_ = true;
  return finished;
}

Finished ChildProcess::stop(int signal) {
  // Once the process has been waited for, no signal is sent, because its pid may belong to another
  // process by then.
  if (pid_ > 0 && !waited_) ::kill(pid_, signal);
  return wait();
}

Finished run_program(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& input) {
  ChildProcess child(argv, env, input);
  return child.wait();
}

bool process_group_ends(pid_t group, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A negative pid with signal 0 only probes the group. Only ESRCH counts as gone, so an error
  // such as EPERM keeps the loop polling every 20 ms until the deadline.
  while (!(::kill(-group, 0) == -1 && errno == ESRCH)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pavonix::test
