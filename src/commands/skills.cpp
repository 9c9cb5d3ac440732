/*
 * Commands to list, read, create, change and delete skills, which come from two sources: records
 * in the database, and skills read from folders that only the registry's current snapshot holds.
 * Ids that is_folder_skill_id recognises are answered from the registry alone, and changing or
 * deleting them is refused. For stored skills the database call runs first, and PAVONIX_TRY
 * returns before the registry is touched if that call fails, so the registry only reflects changes
 * the store accepted. Deleting a skill also removes its files, and failure there is only logged.
 */
#include "commands/skills.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "skillfiles/folder_skills.hpp"
#include "skillfiles/stored_files.hpp"
#include "storage/skill_json.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix::commands {

namespace {

// Scans the registry's current folder skills one by one and returns a copy of the first whose id
// matches exactly, or nullopt when none does.
std::optional<records::FolderSkill> find_folder_skill(AppState& state, std::string_view id) {
  for (const auto& found : state.registry->current()->folder_skills()) {
    if (found.id == id) return found;
  }
  return std::nullopt;
}

// Skills from folders belong to their folders: changed there, or copied in first.
Result<void> refuse_folder_skill(AppState& state, std::string_view id, std::string_view action) {
  // Any other id passes. Every folder-skill id is refused, whether or not a folder skill with that
  // id is still registered.
  if (!skillfiles::is_folder_skill_id(id)) return {};
  auto found = find_folder_skill(state, id);
  // An id of the folder form that no registered folder skill carries is refused with "a folder" in
  // place of a path.
  const std::string where = found ? found->path : std::string("a folder");
  return fail(fmt::format("This skill is read from {} and cannot be {} here: change its "
                          "SKILL.md there, or copy it into Pavonix first",
                          where, action),
              ErrorKind::invalid_argument);
}

}  // namespace

Result<OrderedJson> skill_list(AppState& state, const CommandArgs&) {
  // Stored skills come first and folder skills are appended after them; a failure reading the
  // store fails the whole list.
  auto out = json_array(PAVONIX_TRY(storage::list_skills(*state.db)));
  for (const auto& found : state.registry->current()->folder_skills()) {
    out.push_back(to_json(found));
  }
  return out;
}

Result<OrderedJson> skill_get(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  // Folder-skill ids never reach the database; a missing one gets the same not-found message the
  // store uses for a missing row.
  if (skillfiles::is_folder_skill_id(id)) {
    if (auto found = find_folder_skill(state, id)) return to_json(*found);
    return fail(std::string(storage::kNoRowsMessage), ErrorKind::not_found);
  }
  return to_json(PAVONIX_TRY(storage::get_skill(*state.db, id)));
}

Result<OrderedJson> skill_create(AppState& state, const CommandArgs& args) {
  auto input = PAVONIX_TRY(args.record("skill", storage::read_create_skill_input));
  auto skill = PAVONIX_TRY(storage::create_skill(*state.db, input));
  // The registry gets the skill exactly as create_skill returned it, so it carries whatever id the
  // store assigned.
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.add(skill); });
  return to_json(skill);
}

Result<OrderedJson> skill_update(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  // This check runs before the updates are read, so a folder-skill id is refused even when its
  // updates are malformed.
  PAVONIX_TRY(refuse_folder_skill(state, id, "changed"));
  auto input = PAVONIX_TRY(args.record("updates", storage::read_update_skill_input));
  // The updated record passes through skillfiles::with_folder with the data directory before both
  // the registry and the answer see it.
  auto skill = skillfiles::with_folder(PAVONIX_TRY(storage::update_skill(*state.db, id, input)),
                                       state.data_dir);
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.update(skill); });
  return to_json(skill);
}

Result<OrderedJson> skill_delete(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  PAVONIX_TRY(refuse_folder_skill(state, id, "deleted"));
  PAVONIX_TRY(storage::delete_skill(*state.db, id));
  // The registry entry goes only after the store has deleted the row; the files are removed last.
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.remove(id); });
  // The skill is gone either way; files that cannot be removed only take up room.
  if (auto removed = skillfiles::remove_skill_files(state.data_dir, id); !removed) {
    spdlog::warn("{}", removed.error().message);
  }
  // The command answers with a JSON null.
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
