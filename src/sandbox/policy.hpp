// The rule set that gates tool calls before they run: shell commands by their text, file
// tools by where their path leads; and how far shell commands are confined while they run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::sandbox {

// How shell commands run (the `shellSandbox` preference): as the user, unconfined; under
// bubblewrap with the whole file system read-only except the workspace folder, a private /tmp
// and the data directory hidden; or that and no network.
enum class ShellSandbox { off, workspace, isolated };

struct SandboxPolicy {
  // A shell command containing any of these (plain, case-sensitive substring) is refused; the
  // refusal names the first one in list order.
  std::vector<std::string> blocked_commands;

  // Pavonix's data directory, which holds the database and may hold the API key: the file
  // tools may neither read nor write it or anything inside it. Empty: nothing is protected.
  // Unconfined shell commands are not held to this; confined ones do not see it at all.
  std::filesystem::path data_dir = {};

  // How shell commands are confined, and the one folder confined commands may write to (the
  // `workspaceFolder` preference, as the user gave it: the shell operation refuses to run a
  // confined command when it is empty or no existing folder). Off and empty by default.
  ShellSandbox shell_sandbox = ShellSandbox::off;
  std::filesystem::path workspace_folder = {};

  // The variables, by name, that confined commands get beside the few every one gets (the
  // `sandboxEnv` preference; see confined_environment).
  std::vector<std::string> sandbox_env = {};

  // "rm -rf /", "sudo", "mkfs", "dd if=" and the classic fork bomb; no data directory.
  static SandboxPolicy default_policy();

  // Tool type "shell" needs a text "command" free of every blocked pattern. Types "file_read"
  // and "file_write" are refused when their text "path" leads into the data directory or is
  // it; a call without such a path passes, for the operation to refuse. A skill's
  // "skill_file" needs a text "path" and "skill_script" a text "script" under scripts/ (and
  // "args", when given, a list of texts), neither absolute nor leading out by `..` (the
  // operations resolve them and refuse links out as well); the blocked patterns are for shell
  // text, and a script's arguments never reach a shell. Every other tool type passes whatever
  // its arguments hold.
  //
  // Reads nothing but its inputs, except the file system for resolving paths: the path and
  // the data directory are made absolute against the working directory and resolved
  // through `..` and symbolic links (a link whose target does not exist yet too, since writing
  // through it would create that target) before they are compared. A path that cannot be
  // resolved is refused.
  Result<void> validate(std::string_view tool_type, const platform::Json& arguments) const;
};

// `policy` with the stored preferences `shellSandbox`, `workspaceFolder` and `sandboxEnv`
// applied (as storage::load_preferences answers them). A member that is missing or holds
// anything but a known text (a list of texts for `sandboxEnv`) leaves the policy's own value.
SandboxPolicy with_shell_preferences(SandboxPolicy policy,
                                     const platform::OrderedJson& preferences);

}  // namespace pavonix::sandbox
