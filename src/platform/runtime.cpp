/*
 * Runs submitted tasks on detached threads that share one queue under a single mutex. submit
 * either wakes an idle worker or starts a new one, up to the maximum. Workers beyond the core
 * count exit after idle_retire without work, and the destructor waits until the worker count
 * reaches zero. Every task runs through run_guarded, which logs and swallows exceptions.
 */
#include "platform/runtime.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <thread>

namespace pavonix::platform {

namespace {

// The boundary of every task: nothing thrown may end the process.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& ex) {
    spdlog::error("background task failed: {}", ex.what());
  } catch (...) {
    spdlog::error("background task failed");
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t core_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_retire)
    : core_threads_(core_threads),
      max_threads_(std::max(max_threads, std::max<std::size_t>(core_threads, 1))),
      idle_retire_(idle_retire) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  has_work_.notify_all();
  // Workers empty the queue before they check stopping_, so queued tasks still run before this
  // returns.
  all_stopped_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // A new thread starts only when queued tasks outnumber idle workers: with 2 idle and 3 queued,
  // one starts.
  if (idle_ >= queue_.size()) {
    has_work_.notify_one();
  } else if (threads_ < max_threads_) {
    // The thread is counted before it starts, so later submits and the destructor see it at once.
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
  // Otherwise it waits for the next worker that comes free.
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken =
        has_work_.wait_for(lock, idle_retire_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // A timed-out worker stays while it is within the core count; a stop signal loops back to the
    // stopping_ check.
    if (!woken && threads_ > core_threads_) break;  // retire a surplus worker
  }
  --threads_;
  // The last worker's decrement, made under the lock, releases the destructor.
  if (threads_ == 0) all_stopped_.notify_all();
}

void spawn_detached(std::function<void()> task) {
  std::thread([task = std::move(task)] { run_guarded(task); }).detach();
}

}  // namespace pavonix::platform
