// The PATH of the user's login shell. A program started from the desktop inherits the session's
// short PATH, without what the user's shell profile adds (~/.local/bin, a Node.js version
// manager's folder, ...), so commands the user runs every day in a terminal are not found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::platform {

// Runs `shell -l -c ...` (its own process group, standard input /dev/null, `environment` as
// "NAME=value" entries) and answers the PATH it prints. A shell that has not answered within
// `limit` is killed with everything it started, and the call fails.
Result<std::string> login_shell_path(const std::string& shell,
                                     const std::vector<std::string>& environment,
                                     std::chrono::milliseconds limit);

// The shell to ask: `configured` when not empty, else $SHELL, else /bin/sh.
std::string login_shell(std::string_view configured);

// `first`'s folders, then those of `second` that `first` lacks (both separated by `:`).
std::string merge_paths(std::string_view first, std::string_view second);

}  // namespace pavonix::platform
