/*
 * Turns an import request into a stored skill with its files in place. import_skill unpacks or
 * copies the content into a fresh IncomingFolder, finds the folder holding SKILL.md, and reads and
 * converts the document before it touches the store. Unpacked carries the label used in messages
 * and the folder name that read_skill_md compares the front matter's name with. Once SKILL.md is
 * removed, whatever remains in the root is the skill's files, which are handed to FilesInstall.
 * The incoming folder is removed by its destructor on every return, whether the import succeeds or
 * fails.
 */
#include "skillfiles/skill_import.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "skillfiles/file_io.hpp"
#include "skillfiles/skill_format.hpp"
#include "skillfiles/skill_md.hpp"
#include "skillfiles/stored_files.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

namespace {

// Where the content came from, for the messages and the folder's name.
struct Unpacked {
  std::string source;                    // "The archive", "The folder"
  // Passed to read_skill_md as the folder name. It is empty when archive bytes come without a
  // usable file name, and skill_root replaces it when the content sits in one folder at the
  // archive's top.
  std::optional<std::string> name_hint;  // the folder's name, or an archive's stem
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::string> stem_of(const std::optional<std::string>& file_name) {
  if (!file_name) return std::nullopt;
  std::string stem = fs::path(*file_name).stem().string();
  if (stem.empty()) return std::nullopt;
  return stem;
}

// A directory, or a file named exactly SKILL.md (whose parent is then taken), is copied. A regular
// file ending in .zip or .skill, in any letter case, is unpacked, and anything else is refused.
// The status follows links, and a failed status reads as not found.
Result<Unpacked> unpack_path(const fs::path& path, const fs::path& into, const FileLimits& limits) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) {
    return fail(fmt::format("There is no file or folder at {}", path.string()),
                ErrorKind::not_found);
  }
  if (fs::is_directory(status) || path.filename() == kSkillFileName) {
    const fs::path folder = fs::is_directory(status) ? path : path.parent_path();
    PAVONIX_TRY(copy_skill_folder(folder, into, limits));
    fs::path named = fs::weakly_canonical(folder, ec);
    if (ec) named = folder;
    return Unpacked{"The folder", named.filename().string()};
  }
  const std::string extension = lower_ascii(path.extension().string());
  if (fs::is_regular_file(status) && (extension == ".zip" || extension == ".skill")) {
    PAVONIX_TRY(unpack_zip_file(path, into, limits));
    return Unpacked{"The archive", path.stem().string()};
  }
  return fail(fmt::format("{} is not a skill: import a folder holding {}, a .zip or a .skill file",
                          path.string(), kSkillFileName),
              ErrorKind::invalid_argument);
}

Result<Unpacked> unpack_request(const ImportRequest& request, const fs::path& into,
                                const FileLimits& limits) {
  // A path wins when both a path and archive bytes are set.
  if (request.path) return unpack_path(*request.path, into, limits);
  if (request.archive) {
    PAVONIX_TRY(unpack_zip(*request.archive, into, limits));
    return Unpacked{"The archive", stem_of(request.file_name)};
  }
  return fail("Nothing to import: give a path or an archive", ErrorKind::invalid_argument);
}

// Uses symlink_status, so a SKILL.md that is a link does not count.
bool has_skill_file(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(folder / kSkillFileName, ec));
}

// SKILL.md at the top, or in the one folder at the top (how archivers pack a folder).
Result<fs::path> skill_root(const fs::path& unpacked, Unpacked& source) {
  if (has_skill_file(unpacked)) return unpacked;
  std::error_code ec;
  std::vector<fs::path> top;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    top.push_back(it->path());
  }
  // Only a single entry at the top qualifies. For example, "pack.zip" holding just
  // "my-skill/SKILL.md" gives the root and the hint "my-skill", while a second top entry beside
  // that folder makes the import fail. A listing error ends the scan quietly.
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0], ec)) &&
      has_skill_file(top[0])) {
    source.name_hint = top[0].filename().string();
    return top[0];
  }
  return fail(fmt::format("{} holds no {}, neither at its top nor in one folder at its top",
                          source.source, kSkillFileName),
              ErrorKind::invalid_argument);
}

// Scans every stored skill and compares Unicode lower-case forms, so "My-Skill" finds "my-skill";
// the first match wins.
Result<std::optional<records::Skill>> skill_named(storage::Pool& pool, std::string_view name) {
  const std::string wanted = platform::to_lower_unicode(name);
  for (auto& skill : PAVONIX_TRY(storage::list_skills(pool))) {
    if (platform::to_lower_unicode(skill.name) == wanted) return std::move(skill);
  }
  return std::nullopt;
}

// An error reads as not empty, so the root then counts as having files.
bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec);
}

}  // namespace

Result<ImportedSkill> import_skill(storage::Pool& pool, const fs::path& data_dir,
                                   const ImportRequest& request, const FileLimits& limits) {
  auto incoming = PAVONIX_TRY(IncomingFolder::create(data_dir));
  auto source = PAVONIX_TRY(unpack_request(request, incoming.path(), limits));
  const fs::path root = PAVONIX_TRY(skill_root(incoming.path(), source));

  const fs::path skill_file = root / kSkillFileName;
  const auto text = PAVONIX_TRY(read_regular_file(skill_file, kSkillFileName));
  auto read = PAVONIX_TRY(read_skill_md(text, source.name_hint));
  ImportedSkill imported;
  imported.warnings = std::move(read.warnings);
  auto input = PAVONIX_TRY(skill_input_from_document(read.document, imported.warnings));

  // What is left besides SKILL.md are the skill's files.
  std::error_code ec;
  // Removal errors are ignored, and a SKILL.md left behind then makes the root count as having
  // files.
  fs::remove(skill_file, ec);
  input.has_files = !folder_is_empty(root);
  const std::optional<fs::path> content =
      input.has_files ? std::optional<fs::path>(root) : std::nullopt;

  auto existing = PAVONIX_TRY(skill_named(pool, input.name));
  if (existing && !request.replace) {
    return fail(fmt::format("A skill named {} already exists", existing->name),
                ErrorKind::conflict);
  }
  if (existing) {
    // The files first, so that a failed store puts the old ones back.
    auto install = PAVONIX_TRY(FilesInstall::begin(data_dir, existing->id, content));
    // If replace_skill fails, returning drops `install`, whose destructor removes the new files
    // and moves the old ones back. Commit discards the old folder only once the record is stored.
    imported.skill = PAVONIX_TRY(storage::replace_skill(pool, existing->id, input));
    install.commit();
    imported.replaced = true;
  } else {
    // A new skill is stored first because its id names the folder. If the files cannot be
    // installed, the record is deleted again, ignoring that deletion's own result, and the install
    // error is returned.
    imported.skill = PAVONIX_TRY(storage::create_skill(pool, input));
    auto install = FilesInstall::begin(data_dir, imported.skill.id, content);
    if (!install) {
      static_cast<void>(storage::delete_skill(pool, imported.skill.id));
      return std::unexpected(std::move(install).error());
    }
    install->commit();
  }
  imported.skill = with_folder(std::move(imported.skill), data_dir);
  return imported;
}

}  // namespace pavonix::skillfiles
