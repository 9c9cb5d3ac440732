#include "commands/tasks.hpp"

namespace pavonix::commands {

Result<OrderedJson> task_list(AppState& state, const CommandArgs&) {
  return json_array(state.task_manager.list_tasks());
}

Result<OrderedJson> task_cancel(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("taskId"));
  PAVONIX_TRY(state.task_manager.cancel_task(id));
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
