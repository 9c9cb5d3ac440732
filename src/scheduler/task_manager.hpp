// Background tasks that the interface can list and cancel. Nothing registers one yet, so the
// table starts and stays empty; the commands still behave as documented.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"
#include "records/task.hpp"

namespace pavonix::scheduler {

struct TaskEntry {
  std::string id;
  std::string description;
  std::string kind;
  std::string status;
  std::stop_source cancel_token;
  std::string created_at;
};

// Copies share one table.
class TaskManager {
 public:
  TaskManager();

  // Enters a task under its id (replacing one with the same id).
  void register_task(TaskEntry entry);
  // A copy of every entry, without tokens, in the table's own order.
  std::vector<records::TaskInfo> list_tasks() const;
  // Triggers the task's token; the entry stays, its status unchanged.
  Result<void> cancel_task(std::string_view id) const;

 private:
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, TaskEntry> entries;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace pavonix::scheduler
