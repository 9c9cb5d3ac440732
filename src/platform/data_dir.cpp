#include "platform/data_dir.hpp"

#include <cstdlib>

namespace pavonix::platform {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> resolve_data_dir(const std::optional<std::string>& explicit_dir,
                                               const EnvLookup& env) {
  namespace fs = std::filesystem;
  if (explicit_dir && !explicit_dir->empty()) return fs::path(*explicit_dir);
  if (auto dir = env("PAVONIX_DATA_DIR"); dir && !dir->empty()) return fs::path(*dir);
#ifdef __APPLE__
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / "Library" / "Application Support" / kBundleIdentifier;
  }
#else
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / kBundleIdentifier;
  }
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local" / "share" / kBundleIdentifier;
  }
#endif
  return fail("Failed to get app data dir");
}

}  // namespace pavonix::platform
