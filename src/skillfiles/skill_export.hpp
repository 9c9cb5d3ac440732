// Exporting a skill in the SKILL.md format: a folder named by the valid form of the skill's name
// holding SKILL.md and the skill's files, written as a folder or as a zip with that folder at
// its top.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"
#include "records/skill.hpp"

namespace pavonix::skillfiles {

struct ExportedArchive {
  std::string file_name;  // "<folder name>.zip"
  std::string bytes;
};

// The skill's folder as a zip.
Result<ExportedArchive> export_skill_archive(const records::Skill& skill,
                                             const std::filesystem::path& data_dir);

// Writes the export to `target`: a zip when its name ends in ".zip" (or ".skill"), else the
// skill's folder
// inside the existing folder `target`. Nothing that exists is overwritten. Answers the path of
// what was written.
Result<std::filesystem::path> export_skill_to(const records::Skill& skill,
                                              const std::filesystem::path& data_dir,
                                              const std::filesystem::path& target);

}  // namespace pavonix::skillfiles
