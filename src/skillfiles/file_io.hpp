// The file operations that unpacking, copying and exporting skill folders share. Nothing here
// follows a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_descriptor.hpp"
#include "platform/result.hpp"
#include "skillfiles/archive.hpp"

namespace pavonix::skillfiles {

// The folders of `relative` (a clean relative path) below `root`, each made 0700 when missing
// and counted in `budget`; answers the deepest.
Result<std::filesystem::path> make_folders(const std::filesystem::path& root,
                                           const std::filesystem::path& relative,
                                           FileBudget& budget);

// A new file (never an existing one, never through a link) for writing, with `mode`.
// `shown` names it in the error.
Result<platform::FileDescriptor> create_new_file(const std::filesystem::path& path, int mode,
                                                 std::string_view shown);

Result<void> write_all(int fd, std::string_view bytes, std::string_view shown);

// The whole content of a regular file that is no link.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::string_view shown);

// The OS's text for the current errno: "No such file or directory".
std::string last_os_error();

}  // namespace pavonix::skillfiles
