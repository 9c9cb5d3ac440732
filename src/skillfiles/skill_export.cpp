/*
 * Writes a skill out as a SKILL.md folder or as a zip. export_content gathers the generated
 * SKILL.md and the skill's other files; export_skill_archive packs them under one top folder, and
 * export_skill_to chooses between writing that zip and writing the folder. Both disk paths first
 * write to a hidden partial name beside the target, then rename with no-replace, so the target
 * appears only when complete and never over something already there. PartialWrite's destructor
 * removes whatever partial remains on any exit.
 */
#include "skillfiles/skill_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include "platform/uuid.hpp"
#include "skillfiles/archive.hpp"
#include "skillfiles/file_io.hpp"
#include "skillfiles/skill_format.hpp"
#include "skillfiles/skill_md.hpp"
#include "skillfiles/stored_files.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

namespace {

struct ExportContent {
  std::string folder_name;
  std::string skill_md;
  std::vector<FolderFile> files;
};

Result<ExportContent> export_content(const records::Skill& skill, const fs::path& data_dir) {
  ExportContent content;
  const SkillDocument document = document_from_skill(skill);
  content.folder_name = document.name;
  content.skill_md = write_skill_md(document);
  // Files removed by hand since the import are no longer part of the skill. A skill read from a
  // folder has that folder for its files; its SKILL.md is the one written here.
  const fs::path files = skill.folder ? fs::path(*skill.folder) : skill_folder(data_dir, skill.id);
  std::error_code ec;
  // A skill without files, or whose folder is gone, exports just its SKILL.md.
  if (skill.has_files && fs::exists(files, ec)) content.files = PAVONIX_TRY(read_folder(files));
  std::erase_if(content.files,
                [](const FolderFile& file) { return file.relative == kSkillFileName; });
  return content;
}

Error taken(const fs::path& path) {
  return Error(fmt::format("{} already exists; export to a name that is not taken", path.string()),
               ErrorKind::conflict);
}

// Moves `from` to `to` unless something is at `to` already.
Result<void> rename_new(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the existence check and the move one step, so nothing that appears at
  // `to` in between is overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::unexpected(taken(to));
  return fail(fmt::format("{} cannot be written: {}", to.string(), last_os_error()));
}

// A name beside `target` for writing before the rename that puts it in place.
fs::path partial_name(const fs::path& target) {
  // Example: target /tmp/x.zip gives /tmp/.x.zip.partial-<uuid>, in the same folder as the target,
  // which the later rename relies on.
  return target.parent_path() /
         fmt::format(".{}.partial-{}", target.filename().string(), platform::new_uuid_v4());
}

// Removes a partial write however the export ends.
struct PartialWrite {
  fs::path path;
  ~PartialWrite() {
    std::error_code ec;
    // After a successful rename nothing is left at `path`, so this removal finds nothing; errors
    // are ignored because a destructor cannot report them.
    fs::remove_all(path, ec);
  }
};

Result<void> write_file(const fs::path& path, std::string_view bytes, bool executable,
                        std::string_view shown) {
  auto fd = PAVONIX_TRY(create_new_file(path, executable ? 0755 : 0644, shown));
  PAVONIX_TRY(write_all(fd.get(), bytes, shown));
  // The result of close is checked as part of writing, so a failure there refuses the export like
  // a failed write.
  if (fd.close() != 0)
    return fail(fmt::format("`{}` cannot be written: {}", shown, last_os_error()));
  return {};
}

Result<fs::path> write_zip_file(const records::Skill& skill, const fs::path& data_dir,
                                const fs::path& target) {
  auto archive = PAVONIX_TRY(export_skill_archive(skill, data_dir));
  PartialWrite partial{partial_name(target)};
  PAVONIX_TRY(write_file(partial.path, archive.bytes, false, target.string()));
  PAVONIX_TRY(rename_new(partial.path, target));
  return target;
}

Result<fs::path> write_folder(const records::Skill& skill, const fs::path& data_dir,
                              const fs::path& parent) {
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    return fail(fmt::format("{} is not a folder; export into a folder, or to a path ending in .zip",
                            parent.string()),
                ErrorKind::invalid_argument);
  }
  auto content = PAVONIX_TRY(export_content(skill, data_dir));
  const fs::path target = parent / content.folder_name;
  // symlink_status does not follow links, so even a link that points nowhere counts as taken.
  if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(taken(target));

  PartialWrite partial{partial_name(target)};
  if (::mkdir(partial.path.c_str(), 0755) != 0) {
    return fail(fmt::format("{} cannot be written: {}", target.string(), last_os_error()));
  }
  PAVONIX_TRY(write_file(partial.path / kSkillFileName, content.skill_md, false, kSkillFileName));
  // Entries are made in their listed order, and neither mkdir nor create_new_file makes missing
  // parents, so each folder entry must come before anything inside it.
  for (const auto& file : content.files) {
    const fs::path path = partial.path / file.relative;
    if (file.relative.ends_with('/')) {
      if (::mkdir(path.c_str(), 0755) != 0) {
        return fail(fmt::format("`{}` cannot be written: {}", file.relative, last_os_error()));
      }
    } else {
      PAVONIX_TRY(write_file(path, file.bytes, file.executable, file.relative));
    }
  }
  PAVONIX_TRY(rename_new(partial.path, target));
  return target;
}

}  // namespace

Result<ExportedArchive> export_skill_archive(const records::Skill& skill,
                                             const fs::path& data_dir) {
  auto content = PAVONIX_TRY(export_content(skill, data_dir));
  const std::string top = content.folder_name + "/";
  std::vector<ZipEntry> entries;
  entries.push_back({top, "", false});
  entries.push_back({top + std::string(kSkillFileName), std::move(content.skill_md), false});
  for (auto& file : content.files) {
    entries.push_back({top + file.relative, std::move(file.bytes), file.executable});
  }
  return ExportedArchive{content.folder_name + ".zip", PAVONIX_TRY(write_zip(entries))};
}

Result<fs::path> export_skill_to(const records::Skill& skill, const fs::path& data_dir,
                                 const fs::path& target) {
  const auto extension = target.extension();
  // The extension test is exact and case-sensitive: report.zip becomes a zip, while report.ZIP or
  // any other name is taken as the folder to export into.
  if (extension == ".zip" || extension == ".skill") return write_zip_file(skill, data_dir, target);
  return write_folder(skill, data_dir, target);
}

}  // namespace pavonix::skillfiles
