// A read-write lock that serves requests strictly in arrival order: readers at the head of the
// line share the lock, and a waiting writer holds back every request that arrives after it.
// Chat turns hold the read side for a whole turn; this keeps a waiting settings or skill change
// from starving, and turns that start meanwhile from overtaking it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace pavonix::platform {

class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  void lock_shared() { acquire(false); }
  void unlock_shared();
  void lock() { acquire(true); }
  void unlock();

  // Requests waiting in line right now (for tests and diagnostics).
  std::size_t waiting() const;
  std::size_t active_readers() const;
  bool writer_active() const;

 private:
  struct Request {
    bool writer;
    bool granted = false;
  };

  void acquire(bool writer);
  // Grants the head of the line as far as the current holders allow.
  void grant_locked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request*> line_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

// A value behind a FairRwLock; reach it through the guards.
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadGuard {
   public:
    explicit ReadGuard(RwLocked& owner) : owner_(&owner) { owner_->lock_.lock_shared(); }
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_) owner_->lock_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    RwLocked* owner_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLocked& owner) : owner_(&owner) { owner_->lock_.lock(); }
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_) owner_->lock_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    RwLocked* owner_;
  };

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  const FairRwLock& lock() const { return lock_; }

 private:
  FairRwLock lock_;
  T value_;
};

}  // namespace pavonix::platform
