// A long-running child program that this process talks to through its standard streams (an MCP
// server, the login shell asked for its PATH).
//
// The child leads a process group of its own, so that ending it ends whatever it started; its
// signals are as a fresh program expects them, whatever this process ignores or blocks. Its
// standard input is one end of a Unix socket pair rather than a pipe, so that writing to a child
// that has gone fails with EPIPE instead of raising SIGPIPE in this process. Every descriptor is
// closed on exec, so programs started by other threads meanwhile inherit none of them; and the
// child gets no descriptor but its three standard ones, whoever opened the others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/result.hpp"

namespace pavonix::platform {

struct ChildLaunch {
  // The program's path (not looked up on PATH: see find_program).
  std::string program;
  // argv[0] included.
  std::vector<std::string> argv;
  // The whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  std::optional<std::string> cwd;
  // False gives the child /dev/null as standard input.
  bool writable_stdin = true;
};

class ChildProcess {
 public:
  // Starts the child; fails with the system's reason ("No such file or directory", ...).
  static Result<std::unique_ptr<ChildProcess>> spawn(const ChildLaunch& how);
  // Kills the whole group and reaps the child unless that happened already.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }

  // Writes all of `bytes` to the child's standard input (blocking while the child does not
  // read); fails once the child has closed it or ended.
  Result<void> write(std::string_view bytes);
  // Closes the child's standard input: the usual signal to end. Later writes fail.
  void close_stdin();

  // The child's wait status once it has ended, without waiting; nullopt while it runs.
  std::optional<int> exit_status();
  // Waits up to `limit` for the child to end; its wait status, or nullopt when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // Ends the child politely, then less so: closes its standard input and waits up to `grace`,
  // then SIGTERM to its group and waits up to `grace` again, then SIGKILL. Whatever else of
  // the group is left then is killed too. Answers the child's wait status.
  int terminate(std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  void signal_group(int signal) const;
  // Reaps the child once it has ended, killing what is left of its group first.
  void reap_ended();

  pid_t pid_ = -1;
  FileDescriptor stdin_;
  FileDescriptor stdout_;
  FileDescriptor stderr_;
  FileDescriptor process_fd_;  // a pidfd where the kernel has them: readable when the child ends
  std::optional<int> status_;  // once reaped
};

// "exit status 3", "killed by signal 9 (Killed)".
std::string describe_wait_status(int status);

// The program `name` would start: `name` itself when it holds a `/` (a `~/` at its start is the
// home folder), else the first executable file of that name in the folders of `path` (separated
// by `:`). nullopt when there is none.
std::optional<std::string> find_program(std::string_view name, std::string_view path);

}  // namespace pavonix::platform
