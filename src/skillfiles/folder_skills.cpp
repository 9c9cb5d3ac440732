/*
 * Finds skills kept as folders on disk and turns each into a records::Skill. skill_roots
 * normalises and de-duplicates the roots, folders_under lists the folders directly below them, and
 * read_skill_folders reads each one holding a SKILL.md through read_folder_skill. That function
 * runs the file through read_skill_md and skill_input_from_document, and any failure along that
 * chain becomes the FolderSkill's error text instead of stopping the scan. Each skill's id is
 * derived only from its folder's path.
 */
#include "skillfiles/folder_skills.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "skillfiles/skill_format.hpp"
#include "skillfiles/skill_md.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderIdPrefix = "folder:";
// A SKILL.md is instructions, not data; a bigger file is surely not one.
constexpr std::uintmax_t kMaxSkillFileBytes = 1024 * 1024;

Result<std::string> read_skill_file_text(const fs::path& file) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is refused without loading it; the
  // buffer is then sized to exactly that many bytes.
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(fmt::format("{} cannot be read: {}", kSkillFileName, ec.message()));
  if (size > kMaxSkillFileBytes) {
    return fail(fmt::format("{} is larger than 1 MiB", kSkillFileName));
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    return fail(fmt::format("{} cannot be read", kSkillFileName));
  }
  return text;
}

// The file's time of last change in the store's form ("2024-05-01 09:30:00", UTC).
std::string changed_at(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  // A time that cannot be read leaves both the created and updated times empty instead of failing
  // the skill.
  if (ec) return "";
  const auto at = std::chrono::file_clock::to_sys(written);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(at));
}

records::Skill skill_from_input(records::CreateSkillInput input, const fs::path& folder) {
  records::Skill skill;
  skill.id = folder_skill_id(folder);
  skill.name = std::move(input.name);
  skill.description = std::move(input.description);
  skill.system_prompt = std::move(input.system_prompt);
  skill.tools = std::move(input.tools);
  skill.parameters = std::move(input.parameters);
  skill.tags = input.tags.value_or(std::vector<std::string>{});
  skill.updated_at = skill.created_at = changed_at(folder / kSkillFileName);
  skill.license = std::move(input.license);
  skill.compatibility = std::move(input.compatibility);
  skill.metadata = std::move(input.metadata);
  skill.allowed_tools = std::move(input.allowed_tools);
  // Its files are its own folder, whatever it holds besides SKILL.md.
  skill.has_files = true;
  skill.folder = folder.string();
  return skill;
}

}  // namespace

std::vector<fs::path> skill_roots(const fs::path& home, const std::vector<std::string>& added) {
  std::vector<fs::path> roots;
  auto add = [&](fs::path root) {
    // Normalising first makes '/srv/skills/./' and '/srv/skills' compare equal; empty or relative
    // roots are dropped outright.
    root = root.lexically_normal();
    if (root.empty() || !root.is_absolute()) return;
    // "/srv/skills/" is the folder "/srv/skills".
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    // The linear search keeps first-seen order, so the home root stays first even when the user
    // also adds it.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  if (!home.empty()) add(home / ".agents" / "skills");
  for (const auto& folder : added) add(fs::path(folder));
  return roots;
}

std::string folder_skill_id(const fs::path& folder) {
  const std::string path = folder.string();
  // The hex digest of the path string's bytes; only its first 16 characters are kept, and two
  // spellings of one folder, such as with and without a trailing slash, hash differently.
  gchar* sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(path.data()), path.size());
  // 64 bits of the hash: unique enough among one user's folders, short enough to read.
  std::string id = std::string(kFolderIdPrefix) + std::string(sum, 16);
  g_free(sum);
  return id;
}

bool is_folder_skill_id(std::string_view id) {
  return id.starts_with(kFolderIdPrefix);
}

records::FolderSkill read_folder_skill(const fs::path& folder) {
  records::FolderSkill found;
  found.id = folder_skill_id(folder);
  found.path = folder.string();
  auto text = read_skill_file_text(folder / kSkillFileName);
  if (!text) {
    found.error = text.error().message;
    return found;
  }
  auto read = read_skill_md(*text, folder.filename().string());
  if (!read) {
    found.error = read.error().message;
    return found;
  }
  found.warnings = std::move(read->warnings);
  auto input = skill_input_from_document(read->document, found.warnings);
  if (!input) {
    found.error = input.error().message;
    return found;
  }
  found.skill = skill_from_input(std::move(*input), folder);
  return found;
}

std::vector<fs::path> folders_under(const std::vector<fs::path>& roots) {
  std::vector<fs::path> folders;
  for (const auto& root : roots) {
    std::error_code ec;
    std::vector<fs::path> here;
    // A missing or unreadable root sets ec and ends only this root's loop; the error is not
    // reported.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // is_directory follows links, and its own error code is discarded, so an entry that cannot
      // be examined is skipped.
      if (it->is_directory(kind)) here.push_back(it->path());
    }
    // Sorting happens within each root only, so roots keep their given order and names sort within
    // each.
    std::sort(here.begin(), here.end());
    folders.insert(folders.end(), here.begin(), here.end());
  }
  return folders;
}

std::vector<records::FolderSkill> read_skill_folders(const std::vector<fs::path>& roots) {
  std::vector<records::FolderSkill> found;
  for (const auto& folder : folders_under(roots)) {
    std::error_code ec;
    // A failed check counts as no SKILL.md, so such a folder is left out rather than listed with
    // an error.
    if (!fs::exists(folder / kSkillFileName, ec)) continue;
    found.push_back(read_folder_skill(folder));
  }
  return found;
}

}  // namespace pavonix::skillfiles
