// Running a shell command for a tool call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "sandbox/policy.hpp"

namespace pavonix::tools {

// A command's time limit when the call names none, and the longest one a call may ask for.
inline constexpr std::uint64_t kShellDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kShellLongestTimeoutSeconds = 24 * 3600;

// Where a command runs: as the user (mode off), or confined by bubblewrap (`bwrap`, found on
// PATH). Confined, the whole file system is read-only except `workspace`, which is bound
// read-write; /tmp is a private, empty tmpfs; `data_dir` (when it is an existing folder) is
// covered by an empty tmpfs, even where it lies inside the workspace; the command runs in a pid
// namespace of its own, without capabilities and outside this process's session (so without a
// controlling terminal); mode isolated also gives it a network namespace of its own (loopback
// only, so nothing outside is reachable). Confined, the desktop session is out of reach: its
// runtime folders (/run/user/UID, $XDG_RUNTIME_DIR) are covered by empty ones, the session bus's
// socket file by /dev/null wherever it lies, and where the kernel can (Landlock) abstract Unix
// sockets made outside the sandbox cannot be connected to.
//
// Environment: an unconfined command gets this process's without Pavonix's own variables
// (PAVONIX_*); a confined one only PATH, HOME, LANG, LC_*, TERM, USER, TMPDIR and the variables
// `environment` names, never PAVONIX_* nor DBUS_SESSION_BUS_ADDRESS.
struct ShellConfinement {
  sandbox::ShellSandbox mode = sandbox::ShellSandbox::off;
  std::filesystem::path workspace = {};
  std::filesystem::path data_dir = {};
  // The variables, by name, a confined command gets beside the few every one gets (see
  // sandbox::confined_environment).
  std::vector<std::string> environment = {};
};

// Arguments: "command" (text), "cwd" (text, optional), "timeout" (whole seconds, default 30,
// at most 24 hours: larger limits are cut to that, see timeout_seconds). Runs `sh -c COMMAND`
// with standard input from /dev/null and answers
// {"exit_code":N|null,"stderr":"...","stdout":"..."}. The command runs in its own process
// group; on time-out or output past 64 MiB the whole group is killed, and so it is at once when
// a stop is requested on `stop` (the call then fails with ErrorKind::cancelled; a stop
// requested before the call starts nothing). Blocks the calling thread only.
//
// Confined (see ShellConfinement), the command runs in the workspace folder unless "cwd" names
// another (a relative one is taken from this process's working directory). A call is refused
// without running anything when the workspace is empty, not an absolute path to an existing
// folder, or inside the data directory, and when bubblewrap cannot set the sandbox up (missing,
// no user namespaces, a "cwd" the sandbox does not show): it is never run unconfined instead.
// Whatever the command leaves running ends when it ends, and a stop or time-out ends every
// process of the sandbox. A confined command ended by signal N answers exit code 128 + N, as
// bubblewrap reports it.
Result<std::string> run_command(const platform::Json& arguments, std::stop_token stop = {},
                                const ShellConfinement& confinement = {});

// The descriptor under which a started program finds the file ProgramLaunch::file names.
inline constexpr int kProgramFileFd = 4;

// A program started directly, without a shell, and kept as commands are.
struct ProgramLaunch {
  // argv[0] is the file to execute, as a path (never looked up on PATH); the rest reach the
  // program as they are.
  std::vector<std::string> argv;
  // Where it runs; absolute.
  std::filesystem::path cwd;
  // An open file (not -1) that the program gets as descriptor kProgramFileFd, so that argv[0]
  // can be "/proc/self/fd/4": the very file that was opened and checked, whatever its name
  // leads to by now.
  int file = -1;
  // Folders shown read-only at their own place when confined, even inside the data directory
  // the sandbox hides.
  std::vector<std::filesystem::path> read_only = {};
  std::uint64_t timeout = kShellDefaultTimeoutSeconds;
};

// Runs `program` as run_command runs `sh -c COMMAND`: the same environment, confinement, output
// limit, process group and answer; the time limit is the launch's own.
Result<std::string> run_program(const ProgramLaunch& program, std::stop_token stop = {},
                                const ShellConfinement& confinement = {});

}  // namespace pavonix::tools
