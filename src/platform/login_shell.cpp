/*
 * Starts the login shell with a script that prints PATH between two marker lines, and reads its
 * standard output until the end marker arrives, the output ends or the deadline passes. It then
 * kills the shell and takes the trimmed text between the markers. merge_paths joins two
 * colon-separated lists, keeping only the first occurrence of each folder, in order.
 */
#include "platform/login_shell.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/text.hpp"

namespace pavonix::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Profiles may print greetings and the like: the PATH is what stands between the markers.
constexpr std::string_view kBegin = "__PAVONIX_PATH_BEGIN__";
constexpr std::string_view kEnd = "__PAVONIX_PATH_END__";
// `printenv` prints the exported PATH the same way in every shell (fish's $PATH is a list).
constexpr std::string_view kScript =
    "echo __PAVONIX_PATH_BEGIN__; printenv PATH; echo __PAVONIX_PATH_END__";

// The end marker is only searched for after the begin marker, so greetings around them are
// dropped. For example "hi\n<begin>\n/usr/bin\n<end>\n" gives "/usr/bin"; a missing marker gives
// nullopt.
std::optional<std::string> between_markers(const std::string& output) {
  const std::size_t begin = output.find(kBegin);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = output.find(kEnd, begin);
  if (end == std::string::npos) return std::nullopt;
  const std::size_t start = begin + kBegin.size();
  return std::string(trim_whitespace(std::string_view(output).substr(start, end - start)));
}

// Empty entries are dropped, and testing start <= size reads the last entry without a trailing
// colon. Tracing "a::b:" pushes "a", skips the empty entry, pushes "b", skips the empty tail at
// start 5, and stops at start 6.
std::vector<std::string_view> folders(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string login_shell(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  const char* shell = std::getenv("SHELL");
  // An empty $SHELL counts as unset.
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

Result<std::string> login_shell_path(const std::string& shell,
                                     const std::vector<std::string>& environment,
                                     std::chrono::milliseconds limit) {
  ChildLaunch how;
  how.program = shell;
  how.argv = {shell, "-l", "-c", std::string(kScript)};
  how.environment = environment;
  how.writable_stdin = false;
  auto child = ChildProcess::spawn(how);
  if (!child) return fail(fmt::format("{} could not start: {}", shell, child.error().message));

  const auto deadline = Clock::now() + limit;
  std::string output;
  bool open = true;
  while (open) {
    // Rounding up keeps a remainder under 1 ms from becoming a zero timeout; once nothing is left,
    // the loop ends.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{(*child)->stdout_fd(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    // After an EINTR, the loop goes round again with a freshly computed wait. A poll timeout (0)
    // also loops back, and the deadline check then ends the loop.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      // Stops as soon as the end marker has arrived, without waiting for the shell to exit.
      if (output.find(kEnd) != std::string::npos) break;
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  // Whatever the profile started in the background goes with it.
  (*child)->terminate(std::chrono::milliseconds(0));
  // A shell cut off by the deadline before printing the end marker fails here, even if the begin
  // marker came.
  auto path = between_markers(output);
  if (!path) {
    return fail(fmt::format("{} -l did not print its PATH within {} ms", shell, limit.count()));
  }
  return *path;
}

std::string merge_paths(std::string_view first, std::string_view second) {
  std::vector<std::string_view> merged;
  std::set<std::string_view> seen;
  for (std::string_view path : {first, second}) {
    for (std::string_view folder : folders(path)) {
      // insert reports false for a folder already seen, so repeats keep their first position:
      // "/a:/b" and "/b:/c" give "/a:/b:/c".
      if (seen.insert(folder).second) merged.push_back(folder);
    }
  }
  std::string out;
  for (std::string_view folder : merged) {
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

}  // namespace pavonix::platform
