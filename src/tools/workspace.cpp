/*
 * Validates the workspace folder and the data directory for the sandbox. Both end up canonical, so
 * lies_within can compare them name by name. checked_workspace refuses an empty, relative, missing
 * or unresolvable folder, and also a folder inside the data directory.
 */
#include "tools/workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/utf8.hpp"
#include "tools/common.hpp"

namespace pavonix::tools {

namespace fs = std::filesystem;

bool lies_within(const fs::path& path, const fs::path& dir) {
  // The path lies within `dir` only if every name of `dir` matched. For example, /data2 does not
  // lie within /data, and a path shorter than `dir` never does.
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

fs::path resolved_data_dir(const fs::path& data_dir) {
  std::error_code error;
  // A missing or non-folder data directory gives an empty path, which means there is nothing to
  // hide.
  if (data_dir.empty() || has_nul(data_dir.string()) || !fs::is_directory(data_dir, error)) {
    return {};
  }
  fs::path resolved = fs::canonical(data_dir, error);
  return error ? fs::path() : resolved;
}

Result<fs::path> checked_workspace(const fs::path& workspace, const fs::path& data_dir,
                                   std::string_view who, std::string_view not_done) {
  const std::string choose = fmt::format("choose a workspace folder in Settings ({})", not_done);
  if (workspace.empty()) {
    return fail(fmt::format("{} needs a workspace folder: {}", who, choose),
                ErrorKind::invalid_argument);
  }
  const std::string text = workspace.string();
  std::error_code error;
  const bool usable =
      !has_nul(text) && workspace.is_absolute() && fs::is_directory(workspace, error);
  // The path is resolved only once it is known usable; either failure produces the same refusal.
  const fs::path resolved = usable ? fs::canonical(workspace, error) : fs::path();
  if (!usable || error) {
    return fail(fmt::format("The workspace folder '{}' is not the full path of an existing "
                            "folder: {}",
                            platform::decode_utf8_lossy(text), choose),
                ErrorKind::invalid_argument);
  }
  // `data_dir` is compared as given, so callers pass it already resolved.
  if (!data_dir.empty() && lies_within(resolved, data_dir)) {
    return fail(fmt::format("The workspace folder '{}' lies inside Pavonix's data directory: {}",
                            platform::decode_utf8_lossy(text), choose),
                ErrorKind::invalid_argument);
  }
  return resolved;
}

}  // namespace pavonix::tools
