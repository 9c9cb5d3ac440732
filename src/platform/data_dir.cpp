#include "platform/data_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_descriptor.hpp"

namespace pavonix::platform {

namespace fs = std::filesystem;

namespace {

mode_t mode_bits(fs::perms perms) {
  return static_cast<mode_t>(perms);
}

// The mode an entry of the data directory should have; nullopt for what is neither a folder nor
// a regular file (links, sockets), which keep theirs.
std::optional<mode_t> private_mode(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return mode_bits(kPrivateFolderMode);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // A program (a skill's script) stays runnable by its owner.
  if ((info.st_mode & S_IXUSR) != 0) return mode_bits(kPrivateFolderMode);
  return mode_bits(kPrivateFileMode);
}

// Gives `path` its private mode unless it has it; true when the mode changed. Never follows a
// link.
bool tighten(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  const auto wanted = private_mode(info);
  if (!wanted || (info.st_mode & 07777) == *wanted) return false;
  if (::fchmodat(AT_FDCWD, path.c_str(), *wanted, AT_SYMLINK_NOFOLLOW) != 0) {
    spdlog::warn("Could not make {} private: {}", path.string(), std::strerror(errno));
    return false;
  }
  return true;
}

// `path` and, when it is a folder (not a link to one), everything beneath it.
std::size_t tighten_tree(const fs::path& path) {
  std::size_t changed = tighten(path) ? 1 : 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return changed;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (tighten(it->path())) ++changed;
  }
  return changed;
}

}  // namespace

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

Result<void> create_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create the folder {}: {}", dir.string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), mode_bits(kPrivateFolderMode)) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};  // made by someone else meanwhile
    return fail(fmt::format("cannot create the folder {}: {}", dir.string(), std::strerror(errno)));
  }
  // The umask may have taken bits away that the owner needs.
  ::chmod(dir.c_str(), mode_bits(kPrivateFolderMode));
  return {};
}

Result<void> create_private_file(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode_bits(kPrivateFileMode)));
  if (!fd.valid()) {
    if (errno == EEXIST) return {};
    return fail(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
  }
  ::fchmod(fd.get(), mode_bits(kPrivateFileMode));
  return {};
}

std::size_t make_data_dir_private(const fs::path& dir,
                                  const std::vector<std::string>& own_entries) {
  std::size_t changed = tighten(dir) ? 1 : 0;
  for (const auto& name : own_entries) changed += tighten_tree(dir / name);
  return changed;
}

}  // namespace pavonix::platform
