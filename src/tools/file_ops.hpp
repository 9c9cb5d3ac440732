// Reading and writing whole files for tool calls.
#pragma once

#include <filesystem>
#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

// Arguments: "path" (text). Answers the file's whole content, which must be UTF-8 and at most
// 64 MiB.
Result<std::string> read_file(const platform::Json& arguments);

// What read_file answers for an open file, read from where it stands: its text, or the reason
// alone ("stream did not contain valid UTF-8").
Result<std::string> read_text(int fd);

// Where write_file may write: wherever the user may (no workspace), or only beneath
// `workspace` (the bubblewrap modes, as shell commands). `data_dir` is the folder whose cover
// would hide the workspace (see checked_workspace).
struct WriteConfinement {
  bool confined = false;
  std::filesystem::path workspace = {};
  std::filesystem::path data_dir = {};
};

// Arguments: "path", "content" (both text). Creates missing parent directories, replaces the
// file's content and answers "Written N bytes to PATH". A symbolic link at the last name is
// refused, never followed: the write would land wherever the link points.
//
// Confined, the path (a relative one taken from this process's working directory) must name a
// place beneath the workspace folder, and it is resolved beneath it (openat2 with
// RESOLVE_BENEATH): a link or `..` that leads out of the workspace is refused, whatever the
// name looked like, and so is every write where the kernel cannot resolve that way. Nothing is
// written then, not even parent directories.
Result<std::string> write_file(const platform::Json& arguments,
                               const WriteConfinement& confinement = {});

}  // namespace pavonix::tools
