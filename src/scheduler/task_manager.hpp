// Background tasks that the interface can list and cancel: each chat turn is one. A finished
// task stays listed for a short while with its final status, so that a page that asks after
// the end still learns how it ended, and then leaves the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  std::optional<std::string> conversation_id;
};

// How long a finished task stays listed.
inline constexpr std::chrono::milliseconds kKeepFinishedTasks = std::chrono::seconds(60);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form the database writes its own times in.
std::string current_time_text();

// Copies share one table. Finished entries older than the keeping time are dropped whenever
// the table is touched.
class TaskManager {
 public:
  explicit TaskManager(std::chrono::milliseconds keep_finished = kKeepFinishedTasks);

  // Enters a task under its id (replacing one with the same id).
  void register_task(TaskEntry entry);
  // Gives a task its final status ("done", "failed", "cancelled"); from now on its time to
  // leave runs. An unknown id is ignored.
  void finish_task(std::string_view id, std::string status);
  // A copy of every entry, without tokens, in the order they were registered.
  std::vector<records::TaskInfo> list_tasks() const;
  // Triggers the task's token; the entry stays, its status unchanged.
  Result<void> cancel_task(std::string_view id) const;

  // Enters the task unless a task of the same conversation is still running, and answers
  // whether it did. The check and the entry are one step under the table's lock, so of two
  // calls at once for one conversation only one gets in.
  bool register_task_if_idle(TaskEntry entry);
  // Takes out a task that never ran (refused after it was entered), as if it had never been.
  void withdraw_task(std::string_view id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    TaskEntry entry;
    std::uint64_t order = 0;
    std::optional<Clock::time_point> finished_at;
  };
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, Slot> slots;
    std::uint64_t next_order = 0;
    std::chrono::milliseconds keep_finished;
    void prune();  // with the mutex held
  };
  std::shared_ptr<Table> table_;
};

}  // namespace pavonix::scheduler
