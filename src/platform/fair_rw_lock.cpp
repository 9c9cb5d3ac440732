/*
 * Serves lock requests strictly in arrival order. Each acquire queues a Request that lives on the
 * caller's stack, then waits until grant_locked marks it granted. Every release calls grant_locked
 * again. All state is guarded by mutex_.
 */
#include "platform/fair_rw_lock.hpp"

namespace pavonix::platform {

void FairRwLock::acquire(bool writer) {
  std::unique_lock lock(mutex_);
  Request request{writer};
  // grant_locked pops this Request under the mutex before the wait can see it granted, so the line
  // never keeps a pointer to a finished frame.
  line_.push_back(&request);
  grant_locked();
  changed_.wait(lock, [&] { return request.granted; });
}

void FairRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void FairRwLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

void FairRwLock::grant_locked() {
  bool granted_any = false;
  // Example: with nothing held, the line [R, R, W, R] grants both readers, then stops at W because
  // readers_ is 2.
  while (!line_.empty() && !writer_) {
    Request* head = line_.front();
    if (head->writer) {
      if (readers_ > 0) break;  // waits for the readers ahead of it; holds back all behind it
      writer_ = true;
    } else {
      ++readers_;
    }
    head->granted = true;
    line_.pop_front();
    granted_any = true;
  }
  if (granted_any) changed_.notify_all();
}

std::size_t FairRwLock::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

std::size_t FairRwLock::active_readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool FairRwLock::writer_active() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

}  // namespace pavonix::platform
