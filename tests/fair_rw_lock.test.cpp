/*
 * Tests FairRwLock, a reader-writer lock that serves requests in arrival order, and RwLocked,
 * which pairs a value with such a lock. Threads are started one at a time, and the test spins
 * until waiting() counts each one as queued, so the arrival order is fixed before the lock is
 * released. Log records under its own mutex who got the lock, in order.
 */
#include "platform/fair_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pavonix::platform {
namespace {

template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

// Records the order in which threads got the lock.
struct Log {
  std::mutex mutex;
  std::vector<std::string> order;
  void add(std::string who) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(who));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The late reader does not join the two active readers because a writer is queued ahead of it.
// Releasing only one of the two readers admits nobody. After the second release the writer goes
// first, then the late reader.
TEST(FairRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  FairRwLock lock;
  Log log;
  lock.lock_shared();  // a running turn
  lock.lock_shared();  // another one: readers share
  EXPECT_EQ(lock.active_readers(), 2u);

  std::jthread writer([&] {
    lock.lock();
    log.add("writer");
    lock.unlock();
  });
  wait_until([&] { return lock.waiting() == 1; });
  std::jthread late_reader([&] {
    lock.lock_shared();
    log.add("late reader");
    lock.unlock_shared();
  });
  wait_until([&] { return lock.waiting() == 2; });

  // Neither gets in while the first readers hold the lock.
  EXPECT_TRUE(log.get().empty());
  lock.unlock_shared();
  EXPECT_TRUE(log.get().empty());
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_FALSE(lock.writer_active());
}

// The main thread holds the write lock while five requests queue. Readers that arrive one after
// another, r1 and r2, are admitted together. w2 waits for both to finish, and r3 waits behind w2.
TEST(FairRwLock, RequestsAreServedInArrivalOrder) {
  FairRwLock lock;
  Log log;
  lock.lock();
  std::vector<std::jthread> threads;
  const std::vector<std::pair<std::string, bool>> arrivals = {
      {"w1", true}, {"r1", false}, {"r2", false}, {"w2", true}, {"r3", false}};
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    auto [name, writer] = arrivals[i];
    // name and writer are captured by value because the structured bindings end with each loop
    // pass.
    threads.emplace_back([&lock, &log, name, writer] {
      if (writer) {
        lock.lock();
        log.add(name);
        lock.unlock();
      } else {
        lock.lock_shared();
        log.add(name);
        lock.unlock_shared();
      }
    });
    wait_until([&] { return lock.waiting() == i + 1; });
  }
  lock.unlock();
  threads.clear();  // joins
  auto order = log.get();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "w1");
  // r1 and r2 hold the lock together, in either order, before w2; r3 comes after w2.
  EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(order[3], "w2");
  EXPECT_EQ(order[4], "r3");
}

// write() and read() return guards. Two live read guards count as two active readers, and the
// count returns to 0 once both leave scope.
TEST(RwLocked, GuardsGiveAccessAndRelease) {
  RwLocked<std::vector<int>> value(std::vector<int>{1});
  value.write()->push_back(2);
  {
    auto a = value.read();
    auto b = value.read();
    EXPECT_EQ(a->size(), 2u);
    EXPECT_EQ(value.lock().active_readers(), 2u);
  }
  EXPECT_EQ(value.lock().active_readers(), 0u);
}

}  // namespace
}  // namespace pavonix::platform
