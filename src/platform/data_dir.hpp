#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pavonix::platform {

// The application's reverse-domain identifier; it names the data directory and the credential
// store entry.
inline constexpr std::string_view kBundleIdentifier = "com.pavonix.app";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, as an EnvLookup.
std::optional<std::string> process_env(const char* name);

// The per-user data directory: `explicit_dir` (from --data-dir) when given, else
// PAVONIX_DATA_DIR, else $XDG_DATA_HOME/com.pavonix.app, else
// $HOME/.local/share/com.pavonix.app (on macOS $HOME/Library/Application Support/...).
// Fails with "Failed to get app data dir" when none of them can be formed.
Result<std::filesystem::path> resolve_data_dir(const std::optional<std::string>& explicit_dir,
                                               const EnvLookup& env = process_env);

}  // namespace pavonix::platform
