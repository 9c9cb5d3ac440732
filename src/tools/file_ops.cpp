/*
 * Reads and writes whole files for tool calls. A read opens the file without blocking, clears that
 * flag and hands the descriptor to read_text, which bounds the size and checks the text is UTF-8.
 * An unconfined write creates parent directories with std::filesystem and opens with O_NOFOLLOW. A
 * confined write matches the path's names against the workspace, opens the workspace once as an
 * anchor, creates each missing parent beneath it through open_beneath and opens the file the same
 * way, so every step is resolved inside that one folder. A link at the last name is refused in
 * both modes.
 */
#include "tools/file_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/open_beneath.hpp"
#include "platform/utf8.hpp"
#include "tools/common.hpp"
#include "tools/workspace.hpp"

namespace pavonix::tools {

namespace {

using platform::FileDescriptor;
using platform::open_beneath;

// Opens without blocking, then makes reads and writes blocking again: opening a FIFO that has
// no peer would otherwise wait forever.
Result<int> open_file(const std::string& path, int flags) {
  // c_str would cut the name at the first NUL, so a different file would be opened.
  if (has_nul(path)) return fail("file name contains a NUL byte");
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_error_text(errno));
  const int status = ::fcntl(fd, F_GETFL);
  // Once open, a FIFO read or write waits for its peer instead of failing with EAGAIN.
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_whole_file(const std::string& path) {
  FileDescriptor file(PAVONIX_TRY(open_file(path, O_RDONLY)));
  return read_text(file.get());
}

Result<void> write_content(FileDescriptor file, std::string_view content) {
  while (!content.empty()) {
    // write may take only part of the content, so the loop drops what was written and tries again
    // until nothing is left.
    const ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of close is checked because some write errors are only reported when the file is
  // closed.
  if (file.close() != 0) return fail(system_error_text(errno));
  return {};
}

constexpr std::string_view kLinkRefused =
    "it is a symbolic link, and write_file does not write through links";

// O_NOFOLLOW answers ELOOP for a link at the last name, and for too many links before it.
bool is_link_at(int dir_fd, const char* name) {
  struct stat info {};
  // The link itself is examined, not its target, so ELOOP from a link at the last name can be told
  // apart from a chain of too many links.
  return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;

Result<void> write_all(const std::string& path, std::string_view content) {
  auto opened = open_file(path, kWriteFlags);
  // Looked at only after the open failed, so a link is named as the reason instead of the bare
  // ELOOP text; a name with a NUL skips the check because c_str would cut it.
  if (!opened && !has_nul(path) && is_link_at(AT_FDCWD, path.c_str())) {
    return fail(std::string(kLinkRefused));
  }
  return write_content(FileDescriptor(PAVONIX_TRY(std::move(opened))), content);
}

Result<void> create_parent_directories(const std::string& path) {
  // For a bare name such as "notes.txt" the parent is empty and nothing is created.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  if (has_nul(parent.native())) return fail("directory name contains a NUL byte");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return fail(error.message());
  return {};
}

// ---- Writes confined to the workspace ----

namespace fs = std::filesystem;

// The names of `path` that follow `dir`'s names, when `path` starts with them ("." and empty
// names left out, nothing else resolved: the kernel resolves the rest beneath the folder).
std::optional<fs::path> relative_beneath(const fs::path& path, const fs::path& dir) {
  // Example: path "/work/./a//b.txt" and dir "/work" give the names "/", "work", "a", "b.txt" and
  // "/", "work"; two match, so the answer is "a/b.txt". A ".." stays in the answer, and the kernel
  // refuses it if it leads out.
  std::vector<fs::path> names;
  for (const fs::path& name : path) {
    if (!name.empty() && name != ".") names.push_back(name);
  }
  std::size_t matched = 0;
  for (const fs::path& name : dir) {
    if (name.empty() || name == ".") continue;
    // A path shorter than the folder, or one name different from it, is not beneath it.
    if (matched == names.size() || names[matched] != name) return std::nullopt;
    ++matched;
  }
  fs::path rest;
  for (std::size_t i = matched; i < names.size(); ++i) rest /= names[i];
  return rest;
}

struct Beneath {
  FileDescriptor workspace;
  fs::path rest;  // relative to the workspace, not empty
};

std::string beneath_failure(int error_number, const fs::path& workspace) {
  if (error_number == EXDEV) {
    return fmt::format(
        "it leads outside the workspace folder '{}', the only place files are "
        "written to in the sandbox",
        workspace.string());
  }
  if (error_number == ENOSYS) {
    return "this system cannot keep the write inside the workspace folder (its kernel lacks "
           "openat2), so nothing is written in the sandbox";
  }
  return system_error_text(error_number);
}

// Where `path` lies beneath the workspace, by its names; refused when it names a place outside.
Result<Beneath> locate_beneath(const std::string& path, const fs::path& workspace,
                               const fs::path& given_workspace) {
  std::error_code error;
  // The working directory is put in front of a relative path; links and ".." are left as they are.
  const fs::path absolute = fs::absolute(path, error);
  if (error) return fail(error.message());
  auto rest = relative_beneath(absolute, workspace);
  // The path is matched first against the workspace as checked_workspace answered it, then against
  // the folder as configured, lexically normalised, so a path spelled either way is accepted.
  if (!rest) rest = relative_beneath(absolute, given_workspace.lexically_normal());
  if (!rest) return fail(beneath_failure(EXDEV, workspace));
  // A path naming the workspace itself leaves no file name to write.
  if (rest->empty()) return fail(system_error_text(EISDIR));
  // Every later step resolves against this one descriptor, so the folder cannot change under the
  // write between steps.
  FileDescriptor folder(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(system_error_text(errno));
  return Beneath{std::move(folder), std::move(*rest)};
}

// mkdir -p beneath the workspace: each folder is made inside its parent as resolved beneath. A
// name that leads out fails with ErrorKind::invalid_argument, any other fault as internal.
Result<void> create_parents_beneath(const Beneath& target, const fs::path& workspace) {
  fs::path prefix;
  // Example: the rest "a/b/c.txt" tries the prefixes "a", then "a/b".
  for (const fs::path& name : target.rest.parent_path()) {
    const fs::path parent = prefix;
    prefix /= name;
    if (FileDescriptor(open_beneath(target.workspace.get(), prefix, O_PATH | O_DIRECTORY))
            .valid()) {
      continue;
    }
    // Marked invalid_argument so write_confined reports a path that leads out as a write failure
    // and not as a failure to make a directory.
    if (errno == EXDEV) return fail(beneath_failure(EXDEV, workspace), ErrorKind::invalid_argument);
    if (errno != ENOENT) return fail(beneath_failure(errno, workspace));
    // For a top-level name the workspace descriptor is duplicated, so parent_fd closes its own
    // copy and not the workspace's.
    FileDescriptor parent_fd(
        parent.empty() ? ::fcntl(target.workspace.get(), F_DUPFD_CLOEXEC, 0)
                       : open_beneath(target.workspace.get(), parent, O_PATH | O_DIRECTORY));
    if (!parent_fd.valid()) return fail(beneath_failure(errno, workspace));
    // Each mkdirat makes one name inside a parent already resolved beneath the workspace; EEXIST
    // is accepted in case another process made the folder meanwhile.
    if (::mkdirat(parent_fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(system_error_text(errno));
    }
  }
  return {};
}

Result<FileDescriptor> open_for_writing_beneath(const Beneath& target, const fs::path& workspace) {
  // O_NONBLOCK for the same reason as in open_file: a FIFO with no reader would block the open.
  const int fd = open_beneath(target.workspace.get(), target.rest, kWriteFlags | O_NONBLOCK, 0666);
  if (fd < 0) {
    // errno is saved before the link check can overwrite it.
    const int error_number = errno;
    if (error_number == ELOOP) {
      const fs::path parent = target.rest.parent_path();
      FileDescriptor parent_fd(
          parent.empty() ? ::fcntl(target.workspace.get(), F_DUPFD_CLOEXEC, 0)
                         : open_beneath(target.workspace.get(), parent, O_PATH | O_DIRECTORY));
      if (parent_fd.valid() && is_link_at(parent_fd.get(), target.rest.filename().c_str())) {
        return fail(std::string(kLinkRefused));
      }
    }
    return fail(beneath_failure(error_number, workspace));
  }
  FileDescriptor file(fd);
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return file;
}

}  // namespace

Result<std::string> read_text(int fd) {
  struct stat info {};
  // A regular file that says it is too big is refused before anything is read; other kinds of file
  // report sizes that cannot be trusted.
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
  // UTF-8 is checked once over the whole text, so a character split across two reads is not
  // misjudged.
  if (!platform::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

Result<std::string> read_file(const platform::Json& arguments) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) return fail("Missing 'path' argument");
  auto content = read_whole_file(*path);
  if (!content)
    return fail(fmt::format("Failed to read file '{}': {}", *path, content.error().message));
  return content;
}

namespace {

Result<void> write_confined(const std::string& path, std::string_view content,
                            const WriteConfinement& confinement) {
  const fs::path workspace =
      PAVONIX_TRY(checked_workspace(confinement.workspace, resolved_data_dir(confinement.data_dir),
                                    "Writing files in the sandbox", "nothing was written"));
  // The steps run in order: locate, make parents, open, write. Each failure returns before the
  // next step, so a refused path leaves no directories behind.
  auto target = locate_beneath(path, workspace, confinement.workspace);
  if (!target) {
    return fail(fmt::format("Failed to write file '{}': {}", path, target.error().message));
  }
  if (auto created = create_parents_beneath(*target, workspace); !created) {
    if (created.error().kind == ErrorKind::invalid_argument) {
      return fail(fmt::format("Failed to write file '{}': {}", path, created.error().message));
    }
    return fail("Failed to create directory: " + created.error().message);
  }
  auto file = open_for_writing_beneath(*target, workspace);
  // A failed open is turned into the same Result<void> as a failed write, so both are reported
  // with one message.
  auto written =
      file ? write_content(std::move(*file), content) : Result<void>(std::unexpected(file.error()));
  if (!written) {
    return fail(fmt::format("Failed to write file '{}': {}", path, written.error().message));
  }
  return {};
}

}  // namespace

Result<std::string> write_file(const platform::Json& arguments,
                               const WriteConfinement& confinement) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) return fail("Missing 'path' argument");
  const std::string* content = string_argument(arguments, "content");
  if (content == nullptr) return fail("Missing 'content' argument");
  if (confinement.confined) {
    // A NUL is refused here because the name would be cut at it when it reaches the kernel.
    if (has_nul(*path)) {
      return fail(fmt::format("Failed to write file '{}': file name contains a NUL byte", *path));
    }
    PAVONIX_TRY(write_confined(*path, *content, confinement));
    return fmt::format("Written {} bytes to {}", content->size(), *path);
  }
  // Unconfined, the parents are made first, then the file is opened and written.
  if (auto created = create_parent_directories(*path); !created) {
    return fail("Failed to create directory: " + created.error().message);
  }
  if (auto written = write_all(*path, *content); !written) {
    return fail(fmt::format("Failed to write file '{}': {}", *path, written.error().message));
  }
  return fmt::format("Written {} bytes to {}", content->size(), *path);
}

}  // namespace pavonix::tools
