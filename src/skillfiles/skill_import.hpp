// Importing a skill in the SKILL.md format: from a folder, a `.zip` or `.skill` file, or the
// bytes of a zip sent by the page. The content is unpacked or copied into a folder of its own
// under the data directory and checked there; only then is the skill stored and its files put
// in place, so a refused import leaves nothing behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/skill.hpp"
#include "skillfiles/archive.hpp"
#include "storage/db.hpp"

namespace pavonix::skillfiles {

struct ImportRequest {
  // A folder holding SKILL.md, a SKILL.md file (its folder is taken), a .zip or a .skill file.
  std::optional<std::filesystem::path> path;
  // Or the bytes of a zip, with its file name when known (its stem stands for the folder's
  // name when SKILL.md is at the archive's top).
  std::optional<std::string> archive;
  std::optional<std::string> file_name;
  // A skill of the same name (letter case aside) is replaced instead of refusing the import.
  bool replace = false;
};

struct ImportedSkill {
  records::Skill skill;  // as stored, with `folder` set when it has files
  std::vector<std::string> warnings;
  bool replaced = false;
};

Result<ImportedSkill> import_skill(storage::Pool& pool, const std::filesystem::path& data_dir,
                                   const ImportRequest& request, const FileLimits& limits = {});

}  // namespace pavonix::skillfiles
