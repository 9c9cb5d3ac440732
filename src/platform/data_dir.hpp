#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What is kept in the data directory is the user's alone: folders mode 0700, files 0600 (0700
// for a file its owner may run). The modes are set outright, whatever the umask.
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates the folder `dir` with mode 0700 when it is missing (missing parents with the usual
// modes: they are not Pavonix's); one that exists is left as it is.
Result<void> create_private_folder(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 unless `file` exists already.
Result<void> create_private_file(const std::filesystem::path& file);

// Makes an existing data directory private: the folder itself and those of `own_entries` (names
// of files and folders Pavonix keeps there) that exist, recursively, get the modes above.
// Anything else in the folder is the user's and left alone, and so are symbolic links. Answers
// how many modes were changed; one that cannot be changed is logged and skipped.
std::size_t make_data_dir_private(const std::filesystem::path& dir,
                                  const std::vector<std::string>& own_entries);

}  // namespace pavonix::platform
