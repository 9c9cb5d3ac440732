#include "commands/skills.hpp"

#include <spdlog/spdlog.h>

#include "skillfiles/stored_files.hpp"
#include "storage/skill_json.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix::commands {

Result<OrderedJson> skill_list(AppState& state, const CommandArgs&) {
  return json_array(PAVONIX_TRY(storage::list_skills(*state.db)));
}

Result<OrderedJson> skill_get(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  return to_json(PAVONIX_TRY(storage::get_skill(*state.db, id)));
}

Result<OrderedJson> skill_create(AppState& state, const CommandArgs& args) {
  auto input = PAVONIX_TRY(args.record("skill", storage::read_create_skill_input));
  auto skill = PAVONIX_TRY(storage::create_skill(*state.db, input));
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.add(skill); });
  return to_json(skill);
}

Result<OrderedJson> skill_update(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  auto input = PAVONIX_TRY(args.record("updates", storage::read_update_skill_input));
  auto skill = skillfiles::with_folder(PAVONIX_TRY(storage::update_skill(*state.db, id, input)),
                                       state.data_dir);
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.update(skill); });
  return to_json(skill);
}

Result<OrderedJson> skill_delete(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("id"));
  PAVONIX_TRY(storage::delete_skill(*state.db, id));
  state.registry->modify([&](skills::SkillRegistry& registry) { registry.remove(id); });
  // The skill is gone either way; files that cannot be removed only take up room.
  if (auto removed = skillfiles::remove_skill_files(state.data_dir, id); !removed) {
    spdlog::warn("{}", removed.error().message);
  }
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
