// The rule set that gates tool calls before they run: shell commands by their text, file
// tools by where their path leads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::sandbox {

struct SandboxPolicy {
  // A shell command containing any of these (plain, case-sensitive substring) is refused; the
  // refusal names the first one in list order.
  std::vector<std::string> blocked_commands;

  // Pavonix's data directory, which holds the database and may hold the API key: the file
  // tools may neither read nor write it or anything inside it. Empty: nothing is protected.
  // Shell commands are not held to this.
  std::filesystem::path data_dir = {};

  // "rm -rf /", "sudo", "mkfs", "dd if=" and the classic fork bomb; no data directory.
  static SandboxPolicy default_policy();

  // Tool type "shell" needs a text "command" free of every blocked pattern. Types "file_read"
  // and "file_write" are refused when their text "path" leads into the data directory or is
  // it; a call without such a path passes, for the operation to refuse. Every other tool
  // type passes whatever its arguments hold.
  //
  // Reads nothing but its inputs, except the file system for resolving paths: the path and
  // the data directory are made absolute against the working directory and resolved
  // through `..` and symbolic links (a link whose target does not exist yet too, since writing
  // through it would create that target) before they are compared. A path that cannot be
  // resolved is refused.
  Result<void> validate(std::string_view tool_type, const platform::Json& arguments) const;
};

}  // namespace pavonix::sandbox
