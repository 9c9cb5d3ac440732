#include "sandbox/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace pavonix::sandbox {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMostLinksFollowed = 40;

Result<void> check_command(const std::vector<std::string>& blocked_commands,
                           const platform::Json& arguments) {
  if (!arguments.is_object()) return fail("Missing 'command' argument");
  auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) {
    return fail("Missing 'command' argument");
  }
  const auto& text = command->get_ref<const std::string&>();
  for (const std::string& pattern : blocked_commands) {
    if (text.find(pattern) != std::string::npos) {
      return fail("Blocked command: contains forbidden pattern '" + pattern + "'");
    }
  }
  return {};
}

// A symbolic link whose target is missing, and the names that follow it in the path.
struct DanglingLink {
  fs::path link;
  fs::path rest;
};

// weakly_canonical resolves links only up to the first name that does not exist. When that
// name is a link after all (its target is missing), answers it: opening the path for writing
// would follow it and create the target.
Result<std::optional<DanglingLink>> dangling_link_in(const fs::path& resolved) {
  fs::path prefix;
  for (auto name = resolved.begin(); name != resolved.end(); ++name) {
    prefix /= *name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(prefix, error);
    // Nothing can exist below a missing name: the rest is as weakly_canonical left it.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) return fail(error.message());
    if (!fs::is_symlink(status)) continue;
    fs::path rest;
    for (auto after = std::next(name); after != resolved.end(); ++after) rest /= *after;
    return DanglingLink{prefix, rest};
  }
  return std::nullopt;
}

// "/a/b/" -> "/a/b": a trailing separator leaves an empty last name, which would spoil the
// name-by-name comparison.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Where `path` leads: absolute, free of `.` and `..`, with every symbolic link resolved,
// including a last one whose target does not exist yet.
Result<fs::path> resolved_path(const fs::path& path) {
  std::error_code error;
  fs::path pending = fs::absolute(path, error);
  if (error) return fail(error.message());
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    const fs::path resolved = fs::weakly_canonical(pending, error);
    if (error) return fail(error.message());
    const auto dangling = PAVONIX_TRY(dangling_link_in(resolved));
    if (!dangling) return without_trailing_separator(resolved);
    const fs::path target = fs::read_symlink(dangling->link, error);
    if (error) return fail(error.message());
    // A relative target is read from the link's own directory; an absolute one replaces it.
    pending = dangling->link.parent_path() / target;
    if (!dangling->rest.empty()) pending /= dangling->rest;
  }
  return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

bool lies_within(const fs::path& path, const fs::path& dir) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

Result<void> check_path(const fs::path& data_dir, const platform::Json& arguments) {
  if (data_dir.empty() || !arguments.is_object()) return {};
  auto member = arguments.find("path");
  if (member == arguments.end() || !member->is_string()) return {};
  const auto& path = member->get_ref<const std::string&>();
  // The operations refuse both before touching the file system: an empty name opens nothing,
  // and a NUL byte would cut the name short.
  if (path.empty() || path.find('\0') != std::string::npos) return {};

  auto resolved = resolved_path(path);
  if (!resolved) {
    return fail(
        fmt::format("Blocked path: cannot tell whether '{}' lies outside Pavonix's data "
                    "directory: {}",
                    path, resolved.error().message));
  }
  auto protected_dir = resolved_path(data_dir);
  if (!protected_dir) {
    return fail("Blocked path: cannot resolve Pavonix's data directory: " +
                protected_dir.error().message);
  }
  if (lies_within(*resolved, *protected_dir)) {
    return fail(fmt::format(
        "Blocked path: '{}' leads into Pavonix's data directory, which is off limits to tools",
        path));
  }
  return {};
}

// A skill file's path, or a skill script's, by its names alone: the operations resolve it
// beneath the skill's folder and refuse it there too, links included; this refuses what
// plainly points out before anyone is asked. `scripts` asks for a file under scripts/.
Result<void> check_skill_path(const platform::Json& arguments, const char* member, bool scripts) {
  const std::string label = fmt::format("Missing '{}' argument", member);
  if (!arguments.is_object()) return fail(label);
  auto value = arguments.find(member);
  if (value == arguments.end() || !value->is_string()) return fail(label);
  const auto& text = value->get_ref<const std::string&>();
  const fs::path path = fs::path(text).lexically_normal();
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
    return fail(
        fmt::format("Blocked path: '{}' is absolute; a skill's files are named from its "
                    "folder",
                    text));
  }
  if (!path.empty() && *path.begin() == "..") {
    return fail(fmt::format("Blocked path: '{}' leads outside the skill's folder", text));
  }
  if (scripts &&
      (path.empty() || *path.begin() != "scripts" || std::next(path.begin()) == path.end())) {
    return fail(
        fmt::format("Blocked script: '{}' is not a file under scripts/; only the skill's "
                    "scripts can be run",
                    text));
  }
  return {};
}

Result<void> check_script_arguments(const platform::Json& arguments) {
  auto args = arguments.find("args");
  if (args == arguments.end()) return {};
  if (!args->is_array() ||
      !std::ranges::all_of(*args, [](const auto& arg) { return arg.is_string(); })) {
    return fail("Invalid 'args' argument: a list of texts is expected");
  }
  return {};
}

}  // namespace

SandboxPolicy SandboxPolicy::default_policy() {
  return SandboxPolicy{{"rm -rf /", "sudo", "mkfs", "dd if=", ":(){ :|:& };:"}};
}

Result<void> SandboxPolicy::validate(std::string_view tool_type,
                                     const platform::Json& arguments) const {
  if (tool_type == "shell") return check_command(blocked_commands, arguments);
  if (tool_type == "file_read" || tool_type == "file_write") return check_path(data_dir, arguments);
  if (tool_type == "skill_file") return check_skill_path(arguments, "path", false);
  if (tool_type == "skill_script") {
    PAVONIX_TRY(check_skill_path(arguments, "script", true));
    return check_script_arguments(arguments);
  }
  return {};
}

SandboxPolicy with_shell_preferences(SandboxPolicy policy,
                                     const platform::OrderedJson& preferences) {
  if (!preferences.is_object()) return policy;
  if (auto mode = preferences.find("shellSandbox");
      mode != preferences.end() && mode->is_string()) {
    if (*mode == "off") policy.shell_sandbox = ShellSandbox::off;
    if (*mode == "workspace") policy.shell_sandbox = ShellSandbox::workspace;
    if (*mode == "isolated") policy.shell_sandbox = ShellSandbox::isolated;
  }
  if (auto folder = preferences.find("workspaceFolder");
      folder != preferences.end() && folder->is_string()) {
    policy.workspace_folder = folder->get<std::string>();
  }
  if (auto names = preferences.find("sandboxEnv");
      names != preferences.end() && names->is_array() &&
      std::ranges::all_of(*names, [](const auto& name) { return name.is_string(); })) {
    policy.sandbox_env = names->get<std::vector<std::string>>();
  }
  return policy;
}

}  // namespace pavonix::sandbox
