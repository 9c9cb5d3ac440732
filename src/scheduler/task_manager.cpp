#include "scheduler/task_manager.hpp"

#include <fmt/format.h>

namespace pavonix::scheduler {

platform::OrderedJson to_json(const TaskInfo& info) {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["id"] = info.id;
  out["description"] = info.description;
  out["kind"] = info.kind;
  out["status"] = info.status;
  out["createdAt"] = info.created_at;
  return out;
}

TaskManager::TaskManager() : table_(std::make_shared<Table>()) {}

void TaskManager::register_task(TaskEntry entry) {
  std::lock_guard lock(table_->mutex);
  std::string id = entry.id;
  table_->entries.insert_or_assign(std::move(id), std::move(entry));
}

std::vector<TaskInfo> TaskManager::list_tasks() const {
  std::lock_guard lock(table_->mutex);
  std::vector<TaskInfo> infos;
  infos.reserve(table_->entries.size());
  for (const auto& [id, e] : table_->entries) {
    infos.push_back(TaskInfo{e.id, e.description, e.kind, e.status, e.created_at});
  }
  return infos;
}

Result<void> TaskManager::cancel_task(std::string_view id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->entries.find(std::string(id));
  if (it == table_->entries.end()) return fail(fmt::format("Task '{}' not found", id));
  it->second.cancel_token.request_stop();
  return {};
}

}  // namespace pavonix::scheduler
