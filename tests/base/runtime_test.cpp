// The task pool and the one-permit lock: tasks that wait keep no command thread from the others,
// the permit goes to those who wait in the order they asked, and stopping ends everything.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/failing_allocations.hpp"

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
// After `release` the three end, and so do the threads that stood in for them, which are joined
// without another wait to do it.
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

// Past the bound on stand-ins a task that waits keeps its thread: two stand-ins at most for a pool
// of two, so four of six tasks wait in line and the other two queue until the permit comes back.
// Then all six pass and the pool is back to its size.
TEST(TaskPool, StandInsStopAtTheirBoundAndWaitsThenKeepTheirThreads) {
  vm::Runtime runtime(2, 1, 2);
  vm::OneLock lock;
  std::atomic<int> served{0};
  {
    const vm::OneLock::Permit held = lock.acquire();
    for (int i = 0; i < 6; ++i) {
      runtime.spawn([&] {
        auto permit = lock.acquire();
        ++served;
      });
    }
    EXPECT_TRUE(eventually([&] { return lock.waiting() == 4; })) << lock.waiting() << " waiting";
    // Each of the four marked its wait before it went in line, so any stand-in it was given
    // exists.
    EXPECT_EQ(runtime.live_task_threads(), 4u);
  }
  EXPECT_TRUE(eventually([&] { return served == 6; })) << served << " served";
  EXPECT_TRUE(eventually([&] { return runtime.live_task_threads() == 2; }))
      << runtime.live_task_threads() << " threads";
}

// A wait that finds no memory for a stand-in still takes its place in line and its turn; the
// permit then comes back free, and the pool ends up at its size.
TEST(TaskPool, AWaitWithoutMemoryForAStandInStillTakesItsTurn) {
  vm::Runtime runtime(2, 1);
  vm::OneLock lock;
  std::optional<vm::OneLock::Permit> held(lock.acquire());
  std::atomic<bool> got{false};
  std::atomic<bool> out_of_memory{false};
  std::promise<void> done;
  runtime.spawn([&] {
    try {
      std::optional<vm::OneLock::Permit> permit;
      {
        const vm::test::FailingAllocations no_memory;
        permit.emplace(lock.acquire());
      }
      got = true;
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    done.set_value();
  });
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 1 || out_of_memory; }));
  // The other thread still runs tasks.
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  held.reset();
  done.get_future().wait();
  EXPECT_TRUE(got);
  EXPECT_FALSE(out_of_memory);
  EXPECT_TRUE(eventually([&] { return lock.try_acquire().has_value(); }));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(eventually([&] { return runtime.live_task_threads() == 2; }))
      << runtime.live_task_threads() << " threads";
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

// A timed try that gives up leaves the line, from its front or from further back, and the permit
// goes on to the next one still in it.
TEST(OneLock, ATimedTryThatGivesUpLeavesTheLineToThoseBehind) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "gives up first in line" : "gives up second in line");
    vm::OneLock lock;
    std::optional<vm::OneLock::Permit> held(lock.acquire());
    std::promise<void> front_may_go;
    std::shared_future<void> go = front_may_go.get_future().share();
    std::atomic<int> served{0};
    std::vector<std::thread> waiters;
    const auto line_up = [&](auto wait) {
      const std::size_t before = lock.waiting();
      waiters.emplace_back(wait);
      EXPECT_TRUE(eventually([&] { return lock.waiting() == before + 1; }));
    };
    std::promise<bool> timed_result;
    const auto timed = [&] { timed_result.set_value(lock.try_acquire_for(500ms).has_value()); };
    const auto patient = [&] {
      auto permit = lock.acquire();
      ++served;
      go.wait();
    };
    if (first) line_up(timed);
    line_up(patient);
    if (!first) line_up(timed);
    line_up([&] {
      auto permit = lock.acquire();
      ++served;
    });
    EXPECT_FALSE(timed_result.get_future().get());
    EXPECT_EQ(lock.waiting(), 2u);
    held.reset();
    EXPECT_TRUE(eventually([&] { return served == 1; }));
    front_may_go.set_value();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(served, 2);
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_acquire().has_value());
  }
}

// Many threads asking at once, some only for a moment: one holder at a time, nobody left in line,
// and the permit free at the end.
TEST(OneLock, OneHolderAtATimeWhileThreadsComeAndGiveUp) {
  vm::OneLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 2000; ++i) {
        const auto ask = [&]() -> std::optional<vm::OneLock::Permit> {
          switch (random() % 3) {
            case 0:
              return lock.acquire();
            case 1:
              return lock.try_acquire();
            default:
              return lock.try_acquire_for(std::chrono::milliseconds(random() % 2));
          }
        };
        const std::optional<vm::OneLock::Permit> permit = ask();
        if (!permit) continue;
        const int now = ++inside;
        int most = most_inside.load();
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        ++served;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_GT(served, 0);
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_acquire().has_value());
}

}  // namespace
