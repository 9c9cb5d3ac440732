/*
 * Reads and runs a skill's files without letting a path reach outside the skill's folder. The
 * folder is opened as an O_PATH descriptor, and each path is resolved beneath it through
 * platform::open_beneath. The result is then checked on the open descriptor, so a later rename or
 * swapped link cannot change what is used. Scripts are resolved beneath scripts/ and must carry an
 * execute bit and start with "#!" or an ELF header. They are then handed to run_program as
 * /proc/self/fd/4 with their arguments untouched. script_command_line only builds display text and
 * opens nothing.
 */
#include "tools/skill_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/open_beneath.hpp"
#include "tools/common.hpp"
#include "tools/file_ops.hpp"

namespace pavonix::tools {

namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;
using platform::Json;

constexpr std::string_view kScriptsFolder = "scripts";

// Turns the errno left by open_beneath into a reason: EXDEV means resolution would cross out of
// `where`, ENOSYS means the kernel cannot resolve beneath a folder, and anything else gets the
// generic system text.
std::string beneath_failure(int error_number, std::string_view where) {
  if (error_number == EXDEV) return fmt::format("it leads outside {}", where);
  if (error_number == ENOSYS) {
    return "this system cannot keep the path inside the skill's folder (its kernel lacks "
           "openat2)";
  }
  return system_error_text(error_number);
}

// The O_PATH descriptor serves only as the anchor for later opens. The NUL check comes first
// because c_str() would end the name at the NUL and open a different folder.
Result<FileDescriptor> open_folder(const fs::path& folder) {
  if (has_nul(folder.native())) return fail("the skill's folder name contains a NUL byte");
  FileDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return fail(fmt::format("the skill's folder '{}' cannot be opened: {}", folder.string(),
                            system_error_text(errno)));
  }
  return fd;
}

// Opens `relative` beneath `dir_fd` as a regular file, without waiting on a FIFO.
Result<FileDescriptor> open_regular_beneath(int dir_fd, const fs::path& relative,
                                            std::string_view where) {
  FileDescriptor fd(platform::open_beneath(dir_fd, relative, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(beneath_failure(errno, where));
  // The type is checked with fstat on the opened descriptor rather than on the name, so it
  // describes the very file that will be read or run.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) {
    return fail(S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file");
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// The names after "scripts", when `script` starts with it ("." names skipped).
std::optional<fs::path> within_scripts(const std::string& script) {
  fs::path rest;
  bool first = true;
  for (const fs::path& name : fs::path(script)) {
    if (name == "." || name.empty()) continue;
    if (first) {
      if (name != kScriptsFolder) return std::nullopt;
      first = false;
      continue;
    }
    rest /= name;
  }
  if (first) return std::nullopt;
  return rest;
}

Result<void> check_runnable(const CheckedFile& script) {
  struct stat info {};
  if (::fstat(script.file.get(), &info) != 0) return fail(system_error_text(errno));
  // Any one of the user, group or other execute bits is enough.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return fail(
        fmt::format("Cannot run '{}': it is not executable (its permissions lack x)", script.name));
  }
  char head[4] = {};
  ssize_t n = -1;
  do {
    // pread at offset 0 leaves the descriptor's offset where it was, and the loop retries when a
    // signal interrupts the read. A file of two bytes can still pass with "#!", but the ELF test
    // needs all four bytes.
    n = ::pread(script.file.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(fmt::format("Cannot run '{}': {}", script.name, system_error_text(errno)));
  const std::string_view start(head, static_cast<std::size_t>(n));
  if (start.starts_with("#!") || start ==
                                     "\x7f"
                                     "ELF")
    return {};
  return fail(fmt::format(
      "{} has no #! line, so it cannot be run; its first line must name the program that runs "
      "it (for example #!/usr/bin/env python3)",
      script.name));
}

// Display only. "a b" becomes 'a b', "it's" becomes 'it'\''s' (close the quote, an escaped quote,
// reopen), and an empty text becomes '' so that it stays visible.
std::string quoted_for_reading(const std::string& text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "args" as a list of texts; absent is none.
Result<std::vector<std::string>> script_arguments(const Json& arguments) {
  std::vector<std::string> args;
  auto member = arguments.find("args");
  if (member == arguments.end()) return args;
  // A non-list "args", or any element that is not a text, fails the whole call instead of being
  // skipped.
  if (!member->is_array()) return fail("Invalid 'args' argument: a list of texts is expected");
  for (const Json& arg : *member) {
    if (!arg.is_string()) return fail("Invalid 'args' argument: a list of texts is expected");
    args.push_back(arg.get<std::string>());
  }
  return args;
}

}  // namespace

Result<CheckedFile> open_skill_file(const fs::path& folder, const std::string& path) {
  auto failed = [&](std::string_view reason) {
    return fail(fmt::format("Failed to read file '{}': {}", path, reason));
  };
  // Text checks run before any file system access. Resolving `..` and links is left to
  // open_beneath, whose EXDEV becomes "it leads outside the skill's folder".
  if (path.empty()) return failed("the path is empty");
  if (has_nul(path)) return failed("file name contains a NUL byte");
  if (fs::path(path).is_absolute()) {
    return failed("it is an absolute path; skill files are named from the skill's folder");
  }
  auto dir = open_folder(folder);
  if (!dir) return failed(dir.error().message);
  auto file = open_regular_beneath(dir->get(), path, "the skill's folder");
  if (!file) return failed(file.error().message);
  return CheckedFile{std::move(*file), path};
}

Result<std::string> read_checked_file(const CheckedFile& file) {
  auto text = read_text(file.file.get());
  if (!text)
    return fail(fmt::format("Failed to read file '{}': {}", file.name, text.error().message));
  return text;
}

Result<std::string> read_skill_file(const Json& arguments, const fs::path& folder) {
  const std::string* path = string_argument(arguments, "path");
  if (path == nullptr) return fail("Missing 'path' argument");
  return read_checked_file(PAVONIX_TRY(open_skill_file(folder, *path)));
}

Result<CheckedFile> open_skill_script(const fs::path& folder, const std::string& script) {
  auto failed = [&](std::string_view reason) {
    return fail(fmt::format("Cannot run '{}': {}", script, reason));
  };
  // Like open_skill_file, but with no empty-path check of its own: an empty script is refused by
  // within_scripts.
  if (has_nul(script)) return failed("file name contains a NUL byte");
  if (fs::path(script).is_absolute()) {
    return failed("it is an absolute path; scripts are named from the skill's folder");
  }
  auto rest = within_scripts(script);
  if (!rest) return failed("only files under scripts/ can be run");
  if (rest->empty()) return failed("it is a folder, not a file");
  auto dir = open_folder(folder);
  if (!dir) return failed(dir.error().message);
  // scripts/ is opened first, so that what follows is resolved beneath it, not only beneath
  // the skill's folder.
  FileDescriptor scripts(platform::open_beneath(dir->get(), kScriptsFolder, O_PATH | O_DIRECTORY));
  // This fails with EXDEV when scripts/ itself is a link leading out of the skill's folder.
  if (!scripts.valid()) return failed(beneath_failure(errno, "the skill's folder"));
  auto file = open_regular_beneath(scripts.get(), *rest, "the skill's scripts/ folder");
  if (!file) return failed(file.error().message);
  CheckedFile checked{std::move(*file), script};
  PAVONIX_TRY(check_runnable(checked));
  return checked;
}

Result<std::string> run_checked_script(const CheckedFile& script,
                                       const std::vector<std::string>& args, const fs::path& folder,
                                       std::uint64_t timeout, std::stop_token stop,
                                       const ShellConfinement& confinement) {
  std::error_code error;
  // Confined, the sandbox shows the folder where it really lies.
  const fs::path where = confinement.mode == sandbox::ShellSandbox::off
                             ? fs::absolute(folder, error)
                             : fs::canonical(folder, error);
  if (error) {
    return fail(fmt::format("Cannot run '{}': the skill's folder '{}': {}", script.name,
                            folder.string(), error.message()));
  }
  // argv[0] names the descriptor that run_program passes on as kProgramFileFd. The descriptor
  // stays owned by `script`, so the CheckedFile must outlive this call.
  ProgramLaunch launch;
  launch.argv.push_back(fmt::format("/proc/self/fd/{}", kProgramFileFd));
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = where;
  launch.file = script.file.get();
  // Marking the folder read-only keeps it visible when confined, even when it lies inside the data
  // directory that the sandbox covers.
  launch.read_only = {where};
  launch.timeout = timeout;
  return run_program(launch, std::move(stop), confinement);
}

Result<std::string> run_skill_script(const Json& arguments, const fs::path& folder,
                                     std::stop_token stop, const ShellConfinement& confinement) {
  const std::string* script = string_argument(arguments, "script");
  if (script == nullptr) return fail("Missing 'script' argument");
  const auto args = PAVONIX_TRY(script_arguments(arguments));
  const std::uint64_t timeout =
      timeout_seconds(arguments, kShellDefaultTimeoutSeconds, kShellLongestTimeoutSeconds);
  // Argument errors are still reported first, but a stop that was already requested returns before
  // any file is opened or anything is run.
  if (stop.stop_requested()) return fail_cancelled();
  const CheckedFile checked = PAVONIX_TRY(open_skill_script(folder, *script));
  return run_checked_script(checked, args, folder, timeout, std::move(stop), confinement);
}

std::string script_command_line(const Json& arguments) {
  const std::string* script = string_argument(arguments, "script");
  // When "script" is missing the line starts empty, so the arguments follow a leading space.
  std::string line = script != nullptr ? quoted_for_reading(*script) : std::string();
  auto args = arguments.is_object() ? arguments.find("args") : arguments.end();
  if (args == arguments.end() || !args->is_array()) return line;
  for (const Json& arg : *args) {
    line += ' ';
    // Arguments that are not texts are shown as their JSON text: 3 stays 3, while {"a":1} is
    // quoted because of its braces and quotes.
    line += quoted_for_reading(arg.is_string() ? arg.get<std::string>() : arg.dump());
  }
  return line;
}

}  // namespace pavonix::tools
