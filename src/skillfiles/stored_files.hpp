// The files that came with imported skills: `<data dir>/skill-files/<skill id>/`, folders 0700,
// files under scripts/ 0700 and the rest 0600. An import fills a folder beside them and renames
// it into place, so a failed import leaves nothing behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/skill.hpp"
#include "skillfiles/archive.hpp"

namespace pavonix::skillfiles {

inline constexpr std::string_view kSkillFilesFolder = "skill-files";

std::filesystem::path skill_files_root(const std::filesystem::path& data_dir);
std::filesystem::path skill_folder(const std::filesystem::path& data_dir, std::string_view id);

// `skill` with `folder` set to its files' folder when it has files.
records::Skill with_folder(records::Skill skill, const std::filesystem::path& data_dir);

// A new, empty folder inside skill-files/ for one import; removed with whatever is in it when
// the import does not take it.
class IncomingFolder {
 public:
  static Result<IncomingFolder> create(const std::filesystem::path& data_dir);
  IncomingFolder(IncomingFolder&& other) noexcept;
  IncomingFolder& operator=(IncomingFolder&&) = delete;
  ~IncomingFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit IncomingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Copies the folder `from` into the existing folder `into`: regular files and folders only
// (links and special files are refused), under `limits`, files 0600 and folders 0700.
Result<void> copy_skill_folder(const std::filesystem::path& from, const std::filesystem::path& into,
                               const FileLimits& limits);

// Gives the skill `id` the files in `content` (or none when nullopt), taking the place of those
// it had. The modes are set on the way. Until `commit`, the change can be undone: the destructor
// puts the old files back, for an import whose database step failed.
class FilesInstall {
 public:
  static Result<FilesInstall> begin(const std::filesystem::path& data_dir, std::string_view id,
                                    const std::optional<std::filesystem::path>& content);
  FilesInstall(FilesInstall&& other) noexcept;
  FilesInstall& operator=(FilesInstall&&) = delete;
  ~FilesInstall();
  // Keeps the new files; the old ones are removed.
  void commit();

 private:
  FilesInstall() = default;
  std::filesystem::path target_;
  std::optional<std::filesystem::path> previous_;  // the old files, moved aside
  bool installed_ = false;
  bool done_ = false;
};

// Removes the skill's files, if it has any.
Result<void> remove_skill_files(const std::filesystem::path& data_dir, std::string_view id);

// One file of a folder, for an export.
struct FolderFile {
  std::string relative;  // with '/' separators
  std::string bytes;
  bool executable = false;
};

// The files and folders (folders with a trailing '/') below `folder`, sorted; links and special
// files are refused.
Result<std::vector<FolderFile>> read_folder(const std::filesystem::path& folder);

}  // namespace pavonix::skillfiles
