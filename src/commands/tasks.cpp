/*
 * Commands for running tasks, for tool calls waiting on the user, and for the tools a skill is
 * always allowed to use. Stored skills keep their permissions under the skill id. Skills read from
 * folders keep them under their folder path, which is looked up in the registry's current
 * snapshot, so such a skill must still be registered before its permissions can be listed or
 * revoked.
 */
#include "commands/tasks.hpp"

#include <fmt/format.h>

#include "skillfiles/folder_skills.hpp"
#include "storage/tool_permission_repo.hpp"

namespace pavonix::commands {

namespace {

// The decision must be a JSON text that decision_from_text accepts; anything else fails as an
// invalid argument quoting the text it got.
Result<approvals::Decision> read_decision(const platform::JsonValue& value) {
  auto text = PAVONIX_TRY(value.string());
  auto decision = approvals::decision_from_text(text);
  if (!decision) {
    return fail(fmt::format("unknown decision `{}`: expected one of `once` `conversation` "
                            "`always` `deny`",
                            text),
                ErrorKind::invalid_argument);
  }
  return *decision;
}

// The folder a skill from a folder is read from: its permissions are kept by that path.
Result<std::string> folder_of_skill(AppState& state, std::string_view skill_id) {
  // This is a linear scan of the current folder skills that returns the first path whose id
  // matches.
  for (const auto& found : state.registry->current()->folder_skills()) {
    if (found.id == skill_id) return found.path;
  }
  // This also covers a folder-skill id whose folder has since left the registry, so its stored
  // permissions cannot be reached through that id.
  return fail("No skill from a folder has this id; its folder may have been removed",
              ErrorKind::not_found);
}

}  // namespace

Result<OrderedJson> task_list(AppState& state, const CommandArgs&) {
  auto tasks = state.task_manager.list_tasks();
  OrderedJson list = OrderedJson::array();
  for (const auto& task : tasks) {
    OrderedJson entry = to_json(task);
    // Each pending request for the task is appended under pendingApprovals; when there are none,
    // the entry stays exactly as to_json(task) made it.
    for (const auto& request : state.approvals.pending_for(task.id)) {
      entry["pendingApprovals"].push_back(to_json(request));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Result<OrderedJson> task_cancel(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("taskId"));
  // Errors from cancel_task, such as an unknown id, pass straight through.
  PAVONIX_TRY(state.task_manager.cancel_task(id));
  return OrderedJson(nullptr);
}

Result<OrderedJson> tool_approve(AppState& state, const CommandArgs& args) {
  auto approval_id = PAVONIX_TRY(args.string("approvalId"));
  auto decision = PAVONIX_TRY(args.record("decision", read_decision));
  // Errors from answer are passed on unchanged; on success the command answers null.
  PAVONIX_TRY(state.approvals.answer(approval_id, decision));
  return OrderedJson(nullptr);
}

Result<OrderedJson> tool_permissions_list(AppState& state, const CommandArgs& args) {
  auto skill_id = PAVONIX_TRY(args.string("skillId"));
  if (skillfiles::is_folder_skill_id(skill_id)) {
    // The folder listing receives both the folder path and the skill id.
    auto folder = PAVONIX_TRY(folder_of_skill(state, skill_id));
    return json_array(
        PAVONIX_TRY(storage::list_folder_tool_permissions(*state.db, folder, skill_id)));
  }
  return json_array(PAVONIX_TRY(storage::list_tool_permissions(*state.db, skill_id)));
}

Result<OrderedJson> tool_permission_revoke(AppState& state, const CommandArgs& args) {
  auto skill_id = PAVONIX_TRY(args.string("skillId"));
  auto tool_name = PAVONIX_TRY(args.string("toolName"));
  if (skillfiles::is_folder_skill_id(skill_id)) {
    auto folder = PAVONIX_TRY(folder_of_skill(state, skill_id));
    // The folder revocation is keyed by the folder path and the tool name; the skill id itself is
    // not passed.
    PAVONIX_TRY(storage::revoke_folder_tool_permission(*state.db, folder, tool_name));
    return OrderedJson(nullptr);
  }
  PAVONIX_TRY(storage::revoke_tool_permission(*state.db, skill_id, tool_name));
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
