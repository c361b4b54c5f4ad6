// The task pool and the one-permit lock: tasks that wait keep no command thread from the others,
// the permit goes to those who wait in the order they asked, and stopping ends everything.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Whether `holds` comes true within `limit` (looked at every millisecond).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Three tasks run `wait` on a pool of two threads; another task must still run while they wait.
// After `release` the three end, and so do the threads that stood in for them.
void expect_others_run_while_tasks_wait(vm::Runtime& runtime, const std::function<void()>& wait,
                                        const std::function<void()>& release) {
  constexpr std::size_t kWaiters = 3;
  std::atomic<std::size_t> entered{0};
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < kWaiters; ++i) {
    runtime.spawn([&] {
      ++entered;
      wait();
      ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return entered == kWaiters; })) << entered << " tasks started";
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(finished, 0u);
  EXPECT_TRUE(eventually([&] { return runtime.live_task_threads() == 2 + kWaiters; }))
      << runtime.live_task_threads() << " threads";

  release();
  EXPECT_TRUE(eventually([&] { return finished == kWaiters; }));
  EXPECT_TRUE(eventually([&] { return runtime.live_task_threads() == 2; }))
      << runtime.live_task_threads() << " threads";
}

TEST(TaskPool, TasksWaitingForAPermitLeaveThePoolToOthers) {
  vm::Runtime runtime(2, 1);
  vm::OneLock lock;
  std::optional<vm::OneLock::Permit> held(lock.acquire());
  expect_others_run_while_tasks_wait(
      runtime, [&] { auto permit = lock.acquire(); }, [&] { held.reset(); });
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(TaskPool, TasksWaitingForABlockingJobLeaveThePoolToOthers) {
  vm::Runtime runtime(2, 3);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  expect_others_run_while_tasks_wait(
      runtime, [&] { runtime.blocking([&] { open.wait(); }); }, [&] { gate.set_value(); });
}

TEST(TaskPool, TasksWaitingOnTheClockLeaveThePoolToOthers) {
  vm::Runtime runtime(2, 1);
  runtime.use_manual_clock();
  expect_others_run_while_tasks_wait(
      runtime, [&] { EXPECT_TRUE(runtime.sleep_for(1h)); },
      [&] {
        EXPECT_TRUE(runtime.wait_for_sleepers(3, 30s));
        runtime.advance(1h);
      });
}

// Stopping ends the holder's sleep early; the tasks parked on its permit then run, and no thread
// of the pool is left. Only the sleep counts as a sleeper, not the waits for the permit.
TEST(TaskPool, StoppingEndsWithTasksParkedOnAPermit) {
  vm::Runtime runtime(1, 1);
  runtime.use_manual_clock();
  vm::OneLock lock;
  std::promise<bool> slept;
  std::atomic<int> served{0};
  runtime.spawn([&] {
    auto permit = lock.acquire();
    slept.set_value(runtime.sleep_for(24h));
  });
  for (int i = 0; i < 3; ++i) {
    runtime.spawn([&] {
      auto permit = lock.acquire();
      ++served;
    });
  }
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 3; })) << lock.waiting() << " waiting";
  EXPECT_EQ(runtime.sleepers(), 1u);
  runtime.stop();
  EXPECT_FALSE(slept.get_future().get());
  EXPECT_EQ(served, 3);
  EXPECT_EQ(runtime.live_task_threads(), 0u);
  EXPECT_TRUE(lock.try_acquire().has_value());
}

// The permit passes down the line in the order of asking; a try while others wait does not cut
// in, not even at the moment the holder lets go.
TEST(OneLock, ThoseWhoWaitGetThePermitInTheOrderTheyAsked) {
  vm::OneLock lock;
  std::optional<vm::OneLock::Permit> held(lock.acquire());
  std::promise<void> first_may_go;
  std::shared_future<void> go = first_may_go.get_future().share();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = lock.acquire();
      {
        std::lock_guard guard(order_mutex);
        order.push_back(i);
      }
      if (i == 0) go.wait();
    });
    EXPECT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  EXPECT_FALSE(lock.try_acquire().has_value());
  first_may_go.set_value();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_acquire().has_value());
}

}  // namespace
