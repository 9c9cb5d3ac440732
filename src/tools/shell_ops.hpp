// Running a shell command for a tool call.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

// A command's time limit when the call names none, and the longest one a call may ask for.
inline constexpr std::uint64_t kShellDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kShellLongestTimeoutSeconds = 24 * 3600;

// Arguments: "command" (text), "cwd" (text, optional), "timeout" (whole seconds, default 30,
// at most 24 hours: larger limits are cut to that, see timeout_seconds). Runs `sh -c COMMAND`
// with standard input from /dev/null and answers
// {"exit_code":N|null,"stderr":"...","stdout":"..."}. The command runs in its own process
// group; on time-out or output past 64 MiB the whole group is killed, and so it is at once when
// a stop is requested on `stop` (the call then fails with ErrorKind::cancelled; a stop
// requested before the call starts nothing). Blocks the calling thread only.
Result<std::string> run_command(const platform::Json& arguments, std::stop_token stop = {});

}  // namespace pavonix::tools
