// Zip archives of skill folders (`.zip`, and `.skill`, which is a zip), read and written with
// libzip. Reading unpacks under limits counted while unpacking, never trusting what the
// archive's headers claim; names that leave the folder, links and special files are refused
// before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::skillfiles {

// What a skill may bring: bytes as unpacked, and how many files and folders.
struct FileLimits {
  std::uint64_t max_bytes = 50ull * 1024 * 1024;
  std::size_t max_files = 2000;
  std::size_t max_folders = 2000;
};

// Counts what is written against the limits; `where` names the source in its refusals ("The
// archive", "The folder").
class FileBudget {
 public:
  FileBudget(const FileLimits& limits, std::string where) : limits_(limits), where_(where) {}
  Result<void> add_file();
  Result<void> add_folder();
  Result<void> add_bytes(std::uint64_t bytes);

 private:
  FileLimits limits_;
  std::string where_;
  std::uint64_t bytes_ = 0;
  std::size_t files_ = 0;
  std::size_t folders_ = 0;
};

// Unpacks the zip held in `bytes`, or the zip file `file`, into the existing folder `into`.
// Files are made 0600 and folders 0700. On a refusal part of the content may be written: the
// caller removes `into`.
Result<void> unpack_zip(std::string_view bytes, const std::filesystem::path& into,
                        const FileLimits& limits);
Result<void> unpack_zip_file(const std::filesystem::path& file, const std::filesystem::path& into,
                             const FileLimits& limits);

// One entry of an archive being written: a folder (name ending in '/') or a file.
struct ZipEntry {
  std::string name;
  std::string bytes;
  bool executable = false;
};

// The zip of `entries`, in order, as bytes.
Result<std::string> write_zip(const std::vector<ZipEntry>& entries);

}  // namespace pavonix::skillfiles
