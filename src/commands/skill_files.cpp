/*
 * Commands that import a skill from a path or a base64 archive and export one to a path or as an
 * archive. Import writes through `skillfiles::import_skill` and then mirrors the result into the
 * in-memory registry. Export finds the skill either in storage or among the registry's folder
 * skills before writing it.
 */
#include "commands/skill_files.hpp"

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "skillfiles/folder_skills.hpp"
#include "skillfiles/skill_export.hpp"
#include "skillfiles/skill_import.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix::commands {

namespace {

Result<skillfiles::ImportRequest> read_import_request(const CommandArgs& args) {
  skillfiles::ImportRequest request;
  auto path = PAVONIX_TRY(args.optional_string("path"));
  auto archive = PAVONIX_TRY(args.optional_string("archive"));
  // Exactly one source is taken: giving both, or neither, is refused.
  if (path.has_value() == archive.has_value()) {
    return fail("skill_import takes either `path` or `archive`", ErrorKind::invalid_argument);
  }
  if (path) request.path = *path;
  if (archive) {
    auto bytes = platform::base64_decode(*archive);
    // Text that does not decode as base64 is refused before anything is imported.
    if (!bytes) return fail("`archive` is not base64 text", ErrorKind::invalid_argument);
    request.archive = std::move(*bytes);
  }
  request.file_name = PAVONIX_TRY(args.optional_string("fileName"));
  // Unless `replace` is true, the import runs without replacing.
  request.replace = PAVONIX_TRY(args.optional_boolean("replace")).value_or(false);
  return request;
}

// A stored skill, or one read from a folder (which exports as it reads now).
Result<records::Skill> skill_to_export(AppState& state, const std::string& id) {
  // Ids that are not folder-skill ids go to storage. Folder skills are looked up in the registry's
  // current snapshot, so a folder skill exports as it reads at that moment.
  if (!skillfiles::is_folder_skill_id(id)) return storage::get_skill(*state.db, id);
  for (const auto& found : state.registry->current()->folder_skills()) {
    if (found.id != id) continue;
    if (found.skill) return *found.skill;
    return fail(fmt::format("The skill in {} cannot be exported: {}", found.path, found.error),
                ErrorKind::invalid_argument);
  }
  // An unknown folder-skill id fails with the same not-found message as a missing stored skill.
  return fail(std::string(storage::kNoRowsMessage), ErrorKind::not_found);
}

}  // namespace

Result<OrderedJson> skill_import(AppState& state, const CommandArgs& args) {
  const auto request = PAVONIX_TRY(read_import_request(args));
  auto imported = PAVONIX_TRY(skillfiles::import_skill(*state.db, state.data_dir, request));
  // The registry follows the import: an update when an existing skill was replaced, otherwise an
  // add, so the registry matches what was stored.
  state.registry->modify([&](skills::SkillRegistry& registry) {
    if (imported.replaced) {
      registry.update(imported.skill);
    } else {
      registry.add(imported.skill);
    }
  });
  OrderedJson out = OrderedJson::object();
  out["skill"] = to_json(imported.skill);
  out["warnings"] = imported.warnings;
  return out;
}

Result<OrderedJson> skill_export(AppState& state, const CommandArgs& args) {
  const auto id = PAVONIX_TRY(args.string("id"));
  const auto path = PAVONIX_TRY(args.optional_string("path"));
  const auto skill = PAVONIX_TRY(skill_to_export(state, id));
  OrderedJson out = OrderedJson::object();
  if (path) {
    // With `path`, the skill is written to disk and the answer is only the written path; without
    // it, the archive bytes come back as base64 with a file name.
    out["path"] = PAVONIX_TRY(skillfiles::export_skill_to(skill, state.data_dir, *path)).string();
    return out;
  }
  auto archive = PAVONIX_TRY(skillfiles::export_skill_archive(skill, state.data_dir));
  out["fileName"] = archive.file_name;
  out["archive"] = platform::base64_encode(archive.bytes);
  return out;
}

}  // namespace pavonix::commands
