// Real processes for tests: the program under test or a helper program, with their output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pavonix::test {

struct Finished {
  int exit_code = -1;  // -1 when a signal ended the process
  std::string out;
  std::string err;
};

// A started process whose standard output and error are pipes to the test.
class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) the test's own environment; a value of
  // nullopt removes the variable. Standard input is the file `input` (empty by default).
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::string& input = "/dev/null");
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; nullopt at the end of output.
  std::optional<std::string> read_line();
  // Reads everything that is left, then waits for the exit.
  Finished wait();
  // Sends `signal` and waits.
  Finished stop(int signal);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  bool waited_ = false;
};

// Whether every process of the group `group` has left the system: kill(-group, 0) fails with
// ESRCH. Killed processes take a moment to go, so this waits up to `deadline` for it.
bool process_group_ends(pid_t group, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Runs a program to its end, standard input read from the file `input`.
Finished run_program(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::string& input = "/dev/null");

}  // namespace pavonix::test
