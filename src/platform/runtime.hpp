// Where work runs: commands on a worker pool, each chat turn on a detached thread of its own.
//
// The pool grows when every worker is busy (up to a bound) and idle workers beyond the core
// count retire, because commands may wait a long time on a lock held by running turns and must
// not starve the commands queued behind them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pavonix::platform {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t core_threads = 4, std::size_t max_threads = 64,
                      std::chrono::milliseconds idle_retire = std::chrono::seconds(30));
  // Waits for queued work to finish and the workers to stop.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. A task must not throw; one that does is stopped at the boundary.
  void submit(std::function<void()> task);

  std::size_t threads() const;

 private:
  void work();

  const std::size_t core_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_retire_;
  mutable std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable all_stopped_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Starts `task` on a new detached thread; nothing waits for it. A task must not throw.
void spawn_detached(std::function<void()> task);

}  // namespace pavonix::platform
