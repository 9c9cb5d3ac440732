#include "scheduler/task_manager.hpp"

#include <fmt/format.h>

namespace pavonix::scheduler {

TaskManager::TaskManager() : table_(std::make_shared<Table>()) {}

void TaskManager::register_task(TaskEntry entry) {
  std::lock_guard lock(table_->mutex);
  std::string id = entry.id;
  table_->entries.insert_or_assign(std::move(id), std::move(entry));
}

std::vector<records::TaskInfo> TaskManager::list_tasks() const {
  std::lock_guard lock(table_->mutex);
  std::vector<records::TaskInfo> infos;
  infos.reserve(table_->entries.size());
  for (const auto& [id, e] : table_->entries) {
    infos.push_back(records::TaskInfo{e.id, e.description, e.kind, e.status, e.created_at});
  }
  return infos;
}

Result<void> TaskManager::cancel_task(std::string_view id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->entries.find(std::string(id));
  if (it == table_->entries.end())
    return fail(fmt::format("Task '{}' not found", id), ErrorKind::not_found);
  it->second.cancel_token.request_stop();
  return {};
}

}  // namespace pavonix::scheduler
