// Skills read from folders on disk instead of the database: every folder holding a SKILL.md
// directly under one of the skill roots (~/.agents/skills and the folders the user adds). They
// are read-only here; their files stay where they are and their tools work in that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/skill.hpp"

namespace pavonix::skillfiles {

// The roots every Pavonix looks in: `home`/.agents/skills, then the user's own, without repeats.
std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& home,
                                               const std::vector<std::string>& added);

// "folder:" and a hash of the folder's path: the same folder keeps its id across starts.
std::string folder_skill_id(const std::filesystem::path& folder);
bool is_folder_skill_id(std::string_view id);

// One skill folder: the skill when its SKILL.md reads, else the reader's refusal.
records::FolderSkill read_folder_skill(const std::filesystem::path& folder);

// The folders directly under each root (links to folders followed), by root then name.
std::vector<std::filesystem::path> folders_under(const std::vector<std::filesystem::path>& roots);

// Every folder under the roots that holds a SKILL.md, read; a root that is missing adds none.
std::vector<records::FolderSkill> read_skill_folders(
    const std::vector<std::filesystem::path>& roots);

}  // namespace pavonix::skillfiles
