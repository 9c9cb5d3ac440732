// Running a shell command for a tool call.
#pragma once

#include <stop_token>
#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

// Arguments: "command" (text), "cwd" (text, optional), "timeout" (whole seconds, default 30).
// Runs `sh -c COMMAND` with standard input from /dev/null and answers
// {"exit_code":N|null,"stderr":"...","stdout":"..."}. The command runs in its own process
// group; on time-out or output past 64 MiB the whole group is killed, and so it is at once when
// a stop is requested on `stop` (the call then fails with ErrorKind::cancelled; a stop
// requested before the call starts nothing). Blocks the calling thread only.
Result<std::string> run_command(const platform::Json& arguments, std::stop_token stop = {});

}  // namespace pavonix::tools
