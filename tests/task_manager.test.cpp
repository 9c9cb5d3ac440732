/*
 * Checks the scheduler's TaskManager: unknown ids give not-found errors, cancelling fires an
 * entry's stop token through any copy of the manager, and finished tasks stay listed until their
 * retention time runs out.
 */
#include "scheduler/task_manager.hpp"

#include <gtest/gtest.h>

#include "commands/page_json.hpp"

namespace pavonix::scheduler {
namespace {

using commands::to_json;

TEST(TaskManager, StartsEmptyAndRefusesUnknownIds) {
  TaskManager manager;
  EXPECT_TRUE(manager.list_tasks().empty());
  // Even an empty id is quoted into the message, giving "Task '' not found".
  EXPECT_EQ(manager.cancel_task("abc").error().message, "Task 'abc' not found");
  EXPECT_EQ(manager.cancel_task("").error().message, "Task '' not found");
}

TEST(TaskManager, CancelTriggersTheTokenAndKeepsTheEntry) {
  TaskManager manager;
  TaskEntry entry{"t1", "indexing", "index", "running", {}, "2026-01-01 00:00:00", std::nullopt};
  std::stop_token token = entry.cancel_token.get_token();
  manager.register_task(std::move(entry));
  TaskManager copy = manager;  // copies share the table

  // Cancelling through the copy fires the token that was taken from the entry before it was
  // registered.
  ASSERT_TRUE(copy.cancel_task("t1"));
  EXPECT_TRUE(token.stop_requested());
  ASSERT_TRUE(manager.cancel_task("t1"));  // again: still fine
  // Cancelling leaves the entry listed, and its status is still "running".
  auto listed = manager.list_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(
      platform::to_compact(to_json(listed[0])),
      R"({"id":"t1","description":"indexing","kind":"index","status":"running","createdAt":"2026-01-01 00:00:00","conversationId":null,"pendingApprovals":[]})");
}

TEST(TaskManager, ListsInOrderOfRegistrationAndDropsFinishedTasksAfterTheirTime) {
  auto entry = [](std::string id) {
    return TaskEntry{id, "d", "chat", "running", {}, current_time_text(), "c-" + id};
  };
  TaskManager keeping;  // the usual time: a minute
  // With zero retention a finished task is gone by the next listing, so "a" disappears and
  // cancelling it reports not found.
  TaskManager forgetting(std::chrono::milliseconds(0));
  for (TaskManager* manager : {&keeping, &forgetting}) {
    for (const char* id : {"b", "a", "c"}) manager->register_task(entry(id));
    manager->finish_task("a", "cancelled");
    manager->finish_task("unknown", "done");  // ignored
  }
  // The registration order b, a, c is kept; "a" keeps its place with its new status and its
  // conversation id.
  auto listed = keeping.list_tasks();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_EQ(listed[1].id, "a");
  EXPECT_EQ(listed[1].status, "cancelled");
  EXPECT_EQ(listed[1].conversation_id, "c-a");
  EXPECT_EQ(listed[2].id, "c");

  auto left = forgetting.list_tasks();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "b");
  EXPECT_EQ(left[1].id, "c");
  EXPECT_EQ(forgetting.cancel_task("a").error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace pavonix::scheduler
