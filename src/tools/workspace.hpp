// The workspace folder of the bubblewrap modes, as the shell and the file tools confine to it.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace pavonix::tools {

// Whether `path` is `dir` or lies beneath it, name by name (both absolute and resolved).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The data directory as the sandbox hides it: absolute, every link resolved; empty when there
// is none to hide (not given, or no existing folder).
std::filesystem::path resolved_data_dir(const std::filesystem::path& data_dir);

// The workspace folder as the sandbox uses it: absolute, every link resolved. Refused, with
// ErrorKind::invalid_argument and a text that asks to choose one in Settings, when it is empty,
// not the full path of an existing folder, or inside `data_dir` (resolved, see above), whose
// cover would hide it. `who` starts the text for a missing folder ("The shell sandbox"), and
// `not_done` ends every text ("the command was not run").
Result<std::filesystem::path> checked_workspace(const std::filesystem::path& workspace,
                                                const std::filesystem::path& data_dir,
                                                std::string_view who, std::string_view not_done);

}  // namespace pavonix::tools
