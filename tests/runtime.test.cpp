#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace pavonix::platform {
namespace {

TEST(WorkerPool, GrowsWhenEveryWorkerIsBlocked) {
  WorkerPool pool(1, 8);
  // Three tasks wait on each other: they can only finish if they run at the same time.
  std::latch all_running(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      all_running.arrive_and_wait();
      ++done;
    });
  }
  while (done.load() < 3) std::this_thread::yield();
  EXPECT_GE(pool.threads(), 3u);
}

TEST(WorkerPool, AThrowingTaskDoesNotStopThePool) {
  WorkerPool pool(1, 1);
  std::promise<int> answer;
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { answer.set_value(42); });
  EXPECT_EQ(answer.get_future().get(), 42);
}

TEST(SpawnDetached, RunsTheTaskOnItsOwnThread) {
  std::promise<std::thread::id> ran_on;
  spawn_detached([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace pavonix::platform
