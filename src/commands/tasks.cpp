#include "commands/tasks.hpp"

namespace pavonix::commands {

Result<OrderedJson> task_list(AppState& state, const CommandArgs&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& info : state.task_manager.list_tasks()) list.push_back(scheduler::to_json(info));
  return list;
}

Result<OrderedJson> task_cancel(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("taskId"));
  PAVONIX_TRY(state.task_manager.cancel_task(id));
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
