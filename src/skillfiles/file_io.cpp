/*
 * Thin POSIX helpers for writing and reading skill folders. Folders are made one level at a time
 * and counted in a FileBudget, files are opened only when new or only when regular, and bytes are
 * written or read in loops that retry on EINTR. Failures come back as Result errors naming the
 * file by the caller's `shown` text and the OS reason.
 */
#include "skillfiles/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

std::string last_os_error() {
  return std::strerror(errno);
}

Result<fs::path> make_folders(const fs::path& root, const fs::path& relative, FileBudget& budget) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    // Only a mkdir that succeeds counts against the budget, so folder levels that already exist
    // are walked through without being counted again.
    if (::mkdir(at.c_str(), 0700) == 0) {
      PAVONIX_TRY(budget.add_folder());
      continue;
    }
    struct stat info {};
    // EEXIST alone is not enough: lstat, which does not follow links, must also show a real
    // folder, so a link or file at this name stops the walk.
    if (errno != EEXIST || ::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail(
          fmt::format("The folder `{}` cannot be made: {}", at.lexically_relative(root).string(),
                      errno == EEXIST ? "a file of that name is in the way" : last_os_error()));
    }
  }
  return at;
}

Result<platform::FileDescriptor> create_new_file(const fs::path& path, int mode,
                                                 std::string_view shown) {
  // O_CREAT with O_EXCL and O_NOFOLLOW fails on any existing name, links included, so EEXIST is
  // reported as the name coming twice.
  platform::FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno == EEXIST) {
      return fail(fmt::format("`{}` comes twice", shown), ErrorKind::invalid_argument);
    }
    return fail(fmt::format("`{}` cannot be written: {}", shown, last_os_error()));
  }
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes, std::string_view shown) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("`{}` cannot be written: {}", shown, last_os_error()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_regular_file(const fs::path& path, std::string_view shown) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("`{}` cannot be read: {}", shown, last_os_error()));
  struct stat info {};
  // The type is checked on the opened descriptor, so it is the file actually opened that must be
  // regular.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("`{}` is not a regular file", shown), ErrorKind::invalid_argument);
  }
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("`{}` cannot be read: {}", shown, last_os_error()));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pavonix::skillfiles
