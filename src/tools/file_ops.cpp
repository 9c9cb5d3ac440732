#include "tools/file_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/file_descriptor.hpp"
#include "platform/utf8.hpp"
#include "tools/common.hpp"

namespace pavonix::tools {

namespace {

using platform::FileDescriptor;

// Opens without blocking, then makes reads and writes blocking again: opening a FIFO that has
// no peer would otherwise wait forever.
Result<int> open_file(const std::string& path, int flags) {
  if (has_nul(path)) return fail("file name contains a NUL byte");
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_error_text(errno));
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_bounded(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > kMaxCollectedBytes) {
    return fail(fmt::format("file is larger than {}", kMaxCollectedText));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) break;
    // Sizes can lie (files in /proc, growing files, devices): the bound is on what was read.
    if (content.size() + static_cast<std::size_t>(n) > kMaxCollectedBytes) {
      return fail(fmt::format("file is larger than {}", kMaxCollectedText));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!platform::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

Result<std::string> read_whole_file(const std::string& path) {
  FileDescriptor file(PAVONIX_TRY(open_file(path, O_RDONLY)));
  return read_bounded(file.get());
}

Result<void> write_all(const std::string& path, std::string_view content) {
  FileDescriptor file(PAVONIX_TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC)));
  while (!content.empty()) {
    const ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (file.close() != 0) return fail(system_error_text(errno));
  return {};
}

Result<void> create_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  if (has_nul(parent.native())) return fail("directory name contains a NUL byte");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace

Result<std::string> read_file(const platform::Json& arguments) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) return fail("Missing 'path' argument");
  auto content = read_whole_file(*path);
  if (!content)
    return fail(fmt::format("Failed to read file '{}': {}", *path, content.error().message));
  return content;
}

Result<std::string> write_file(const platform::Json& arguments) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) return fail("Missing 'path' argument");
  const std::string* content = string_argument(arguments, "content");
  if (content == nullptr) return fail("Missing 'content' argument");
  if (auto created = create_parent_directories(*path); !created) {
    return fail("Failed to create directory: " + created.error().message);
  }
  if (auto written = write_all(*path, *content); !written) {
    return fail(fmt::format("Failed to write file '{}': {}", *path, written.error().message));
  }
  return fmt::format("Written {} bytes to {}", content->size(), *path);
}

}  // namespace pavonix::tools
