/*
 * Keeps one task table that every TaskManager copy shares through a shared_ptr, guarded by the
 * table's mutex. Each public call takes the lock. All of them except withdraw_task first prune
 * finished entries whose keeping time has passed. Order numbers handed out at registration let
 * list_tasks answer in registration order even though the map is unordered.
 */
#include "scheduler/task_manager.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace pavonix::scheduler {

std::string current_time_text() {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::time(nullptr)));
}

void TaskManager::Table::prune() {
  const auto now = Clock::now();
  std::erase_if(slots, [&](const auto& item) {
    const auto& finished = item.second.finished_at;
    // Unfinished slots never expire. With the default of 60 s, a task finished 60 s ago or more is
    // removed on the next call that touches the table.
    return finished && now - *finished >= keep_finished;
  });
}

TaskManager::TaskManager(std::chrono::milliseconds keep_finished)
    : table_(std::make_shared<Table>()) {
  table_->keep_finished = keep_finished;
}

void TaskManager::register_task(TaskEntry entry) {
  std::lock_guard lock(table_->mutex);
  table_->prune();
  std::string id = entry.id;
  // Registering an existing id again replaces the slot whole: it clears any finish time and gives
  // the task a new, later order number.
  table_->slots.insert_or_assign(std::move(id),
                                 Slot{std::move(entry), table_->next_order++, std::nullopt});
}

void TaskManager::finish_task(std::string_view id, std::string status) {
  std::lock_guard lock(table_->mutex);
  table_->prune();
  auto it = table_->slots.find(std::string(id));
  if (it == table_->slots.end()) return;
  it->second.entry.status = std::move(status);
  it->second.finished_at = Clock::now();
}

std::vector<records::TaskInfo> TaskManager::list_tasks() const {
  std::lock_guard lock(table_->mutex);
  table_->prune();
  std::vector<const Slot*> slots;
  slots.reserve(table_->slots.size());
  // These pointers into the map stay valid because the lock is held until the copies below are
  // made.
  for (const auto& [id, slot] : table_->slots) slots.push_back(&slot);
  std::sort(slots.begin(), slots.end(),
            [](const Slot* a, const Slot* b) { return a->order < b->order; });
  std::vector<records::TaskInfo> infos;
  infos.reserve(slots.size());
  for (const Slot* slot : slots) {
    const auto& e = slot->entry;
    infos.push_back(
        records::TaskInfo{e.id, e.description, e.kind, e.status, e.created_at, e.conversation_id});
  }
  return infos;
}

// This works despite being const because the table lives behind the pointer. request_stop reaches
// the running work only through stop_tokens taken from this source.
Result<void> TaskManager::cancel_task(std::string_view id) const {
  std::lock_guard lock(table_->mutex);
  table_->prune();
  auto it = table_->slots.find(std::string(id));
  if (it == table_->slots.end())
    return fail(fmt::format("Task '{}' not found", id), ErrorKind::not_found);
  it->second.entry.cancel_token.request_stop();
  return {};
}

bool TaskManager::register_task_if_idle(TaskEntry entry) {
  std::lock_guard lock(table_->mutex);
  table_->prune();
  const bool busy = std::any_of(table_->slots.begin(), table_->slots.end(), [&](const auto& item) {
    const Slot& slot = item.second;
    // Finished tasks never block a new one. Entries without a conversation id compare equal to
    // each other, so two such running tasks count as one conversation.
    return !slot.finished_at && slot.entry.conversation_id == entry.conversation_id;
  });
  if (busy) return false;
  std::string id = entry.id;
  table_->slots.insert_or_assign(std::move(id),
                                 Slot{std::move(entry), table_->next_order++, std::nullopt});
  return true;
}

void TaskManager::withdraw_task(std::string_view id) {
  std::lock_guard lock(table_->mutex);
  // This call does no pruning, and erasing an unknown id does nothing.
  table_->slots.erase(std::string(id));
}

}  // namespace pavonix::scheduler
