// A value that readers take as an immutable snapshot and writers replace as a whole. A reader
// keeps its snapshot for as long as it likes (a chat turn keeps it to the end, even while it
// waits minutes for the user); a change never waits for it, and whoever reads after the change
// sees the new value.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace pavonix::platform {

template <class T>
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  explicit SnapshotCell(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> current() const {
    std::lock_guard lock(value_mutex_);
    return value_;
  }

  void replace(std::shared_ptr<const T> value) {
    std::lock_guard change(change_mutex_);
    publish(std::move(value));
  }

  // Applies `change` to a copy of the current value and publishes the copy. Changes are made
  // one at a time, so two at once cannot lose either.
  template <class Change>
  void modify(Change&& change) {
    std::lock_guard lock(change_mutex_);
    T copy = *current();
    std::forward<Change>(change)(copy);
    publish(std::make_shared<const T>(std::move(copy)));
  }

 private:
  void publish(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    std::lock_guard lock(value_mutex_);
    old = std::exchange(value_, std::move(value));
  }

  mutable std::mutex value_mutex_;  // held only to copy or swap the pointer
  std::mutex change_mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace pavonix::platform
