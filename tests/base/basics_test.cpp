/*
 * Tests the small base utilities: whole Unix seconds from clock times, lower-case hex, the OneLock
 * permit, the Guarded value and the runtime's manual clock. The runtime tests spawn tasks that
 * sleep or wait, use wait_for_sleepers to be sure a task is asleep before moving the clock, and
 * read each task's answer through a promise. The OneLock tests check that a permit comes back on
 * scope exit, on an exception, and only once after a move.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "base/unix_time.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Times before the epoch, however far, give 0, and fractions are dropped, so 999 ms gives 0 and
// 1999 ms gives 1.
TEST(UnixSeconds, CountsWholeSecondsAndIsZeroBefore1970) {
  struct Case {
    Clock::time_point t;
    std::uint64_t seconds;
  };
  const Clock::time_point epoch{};
  const std::vector<Case> cases = {
      {epoch - std::chrono::hours(24 * 365 * 30), 0},
      {epoch - 1s, 0},
      {epoch - std::chrono::microseconds(1), 0},
      {epoch, 0},
      {epoch + 999ms, 0},
      {epoch + 1s, 1},
      {epoch + 1999ms, 1},
      {epoch + 1000000000s, 1000000000},          // 2001-09-09 01:46:40 UTC
      {epoch + 4102444800s + 500ms, 4102444800},  // 2100-01-01 00:00:00.5 UTC
  };
  for (const Case& c : cases) {
    // A failure message shows the tested time in microseconds since the epoch.
    EXPECT_EQ(vm::unix_seconds(c.t), c.seconds)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.t.time_since_epoch()).count();
  }
}

TEST(UnixSeconds, NowIsTheSystemClock) {
  // unix_now is bracketed by two readings of std::time, so it must fall between them, even when a
  // second boundary passes between the readings.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t now = vm::unix_now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(HexLower, WritesTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  // 171 is ab and 255 is ff, so the three bytes give 00abff.
  const std::array<std::uint8_t, 3> bytes{0, 171, 255};
  EXPECT_EQ(vm::hex_lower(bytes), "00abff");
  // The explicit length keeps the leading zero byte in the view.
  EXPECT_EQ(vm::hex_lower(std::string_view("\x00\x0f\xf0\x7f\x80", 5)), "000ff07f80");
  EXPECT_EQ(vm::hex_lower(std::string_view()), "");
  std::array<std::uint8_t, 32> digest{};
  // The bytes follow i*8+1, so the first four are 1, 9, 17 and 25, which are 01, 09, 11 and 19 in
  // hex.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string text = vm::hex_lower(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 8), "01091119");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OneLock, TryFailsWhileHeldAndThePermitReturnsAtScopeExit) {
  vm::OneLock lock;
  {
    auto permit = lock.try_acquire();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(lock.try_acquire().has_value());
    // A timed try also fails while the permit is held.
    EXPECT_FALSE(lock.try_acquire_for(20ms).has_value());
  }
  auto again = lock.try_acquire();
  EXPECT_TRUE(again.has_value());
}

TEST(OneLock, ThePermitReturnsWhenAnExceptionLeavesTheScope) {
  vm::OneLock lock;
  // The permit is destroyed during unwinding, so the lock is free after the throw.
  EXPECT_THROW(
      {
        auto permit = lock.acquire();
        throw std::runtime_error("the operation failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(OneLock, AMovedPermitReturnsExactlyOnce) {
  vm::OneLock lock;
  {
    std::optional<vm::OneLock::Permit> outer;
    {
      auto permit = lock.acquire();
      outer.emplace(std::move(permit));
    }  // the moved-from permit ends here and must not give the permit back
    // The permit now lives in `outer`, so the lock stays taken after the inner scope ends.
    EXPECT_FALSE(lock.try_acquire().has_value());
  }
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(OneLock, AcquireWaitsForTheHolder) {
  vm::OneLock lock;
  std::atomic<bool> released{false};
  // The holder's permit sits in an optional so reset can return it at a chosen moment.
  auto permit = std::make_optional(lock.acquire());
  std::thread waiter([&] {
    auto mine = lock.acquire();
    // Only reachable after the holder let go.
    EXPECT_TRUE(released.load());
  });
  // The waiter is in line before the holder lets go.
  for (int i = 0; i < 30'000 && lock.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The loop above gives the waiter up to about 30 s to queue, and exactly one waiter is expected.
  EXPECT_EQ(lock.waiting(), 1u);
  // `released` is set before the permit goes back, so the waiter can only see true.
  released = true;
  permit.reset();
  waiter.join();
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(Guarded, UpdatesFromManyThreadsAreNotLost) {
  vm::Guarded<std::vector<int>> values;
  // 8 threads of 5000 pushes each give 40000 entries when no update is lost.
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) values.update([&](std::vector<int>& v) { v.push_back(t); });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(values.copy().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(values.read([](const std::vector<int>& v) { return v.size(); }),
            static_cast<std::size_t>(kThreads * kEach));
  // A copy is a copy: changing it leaves the guarded value alone.
  auto copy = values.copy();
  // Clearing the copy must leave the guarded vector at 40000 entries.
  copy.clear();
  EXPECT_EQ(values.copy().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace

// The manual clock: a task's sleep ends exactly when the clock reaches its deadline, however long
// the period, and not a moment before.
TEST(RuntimeClock, AManualClockEndsASleepOnlyWhenMovedPastItsDeadline) {
  vm::Runtime runtime(2, 1);
  runtime.use_manual_clock();
  const auto start = runtime.now();
  std::promise<bool> woke;
  auto woke_future = woke.get_future();
  runtime.spawn([&] { woke.set_value(runtime.sleep_for(std::chrono::hours(4))); });

  // Waits until the spawned task is asleep before moving the clock, so the advance cannot come
  // before the sleep begins.
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  // 4 h less 1 ms leaves the deadline 1 ms away, and the next advance reaches it exactly.
  runtime.advance(std::chrono::hours(4) - std::chrono::milliseconds(1));
  // Still asleep: the clock moved short of the deadline.
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  EXPECT_EQ(woke_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  runtime.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(woke_future.get());
  EXPECT_EQ(runtime.now() - start, std::chrono::hours(4));
  // advanced() sums every advance: 4 h minus 1 ms plus 1 ms gives 4 h.
  EXPECT_EQ(runtime.advanced(), std::chrono::hours(4));
}

TEST(RuntimeClock, AWaitEndsWhenItsConditionHoldsBeforeTheDeadline) {
  vm::Runtime runtime(2, 1);
  runtime.use_manual_clock();
  std::atomic<bool> answered{false};
  std::promise<bool> result;
  auto result_future = result.get_future();
  runtime.spawn([&] {
    result.set_value(runtime.wait_until(runtime.now() + std::chrono::seconds(8),
                                        [&] { return answered.load(); }));
  });
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  // The condition changes and notify wakes the waiter to test it again, with no clock movement.
  answered = true;
  runtime.notify();
  EXPECT_TRUE(result_future.get());

  // Past its deadline a wait answers false although nothing notified it.
  std::promise<bool> late;
  auto late_future = late.get_future();
  runtime.spawn([&] {
    late.set_value(
        runtime.wait_until(runtime.now() + std::chrono::seconds(8), [] { return false; }));
  });
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  // An 8 s advance reaches the deadline while the condition is still false, so the wait answers
  // false.
  runtime.advance(std::chrono::seconds(8));
  EXPECT_FALSE(late_future.get());
}

// A test can wait for the one long sleep it means: shorter sleeps do not count, and a sleep counts
// only while that much of it is left.
TEST(RuntimeClock, WaitingForSleepersCanCountOnlyLongSleeps) {
  vm::Runtime runtime(3, 1);
  runtime.use_manual_clock();
  std::promise<void> short_done;
  runtime.spawn([&] {
    runtime.sleep_for(std::chrono::seconds(2));
    short_done.set_value();
  });
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  // The 2 s sleeper is not counted when only sleeps with 6 h left count, and a zero timeout makes
  // the call answer at once.
  EXPECT_FALSE(runtime.wait_for_sleepers(1, std::chrono::milliseconds(0), std::chrono::hours(6)));

  runtime.spawn([&] { runtime.sleep_for(std::chrono::hours(6)); });
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60), std::chrono::hours(6)));
  // Without a minimum, both sleepers count.
  EXPECT_TRUE(runtime.wait_for_sleepers(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(runtime.wait_for_sleepers(2, std::chrono::milliseconds(0), std::chrono::hours(6)));
  // One second on, the long sleep has less than six hours left.
  runtime.advance(std::chrono::seconds(1));
  // After 1 s the long sleep has 5 h 59 min 59 s left: below 6 h but above 5 h.
  EXPECT_FALSE(runtime.wait_for_sleepers(1, std::chrono::milliseconds(0), std::chrono::hours(6)));
  EXPECT_TRUE(runtime.wait_for_sleepers(1, std::chrono::milliseconds(0), std::chrono::hours(5)));
  // The clock never reached the short sleep's 2 s deadline, so only stopping ends it and lets
  // short_done resolve.
  runtime.stop();
  short_done.get_future().get();
}

TEST(RuntimeClock, StoppingWakesEverySleeper) {
  vm::Runtime runtime(2, 1);
  runtime.use_manual_clock();
  std::promise<bool> woke;
  auto woke_future = woke.get_future();
  runtime.spawn([&] { woke.set_value(runtime.sleep_for(std::chrono::hours(24))); });
  ASSERT_TRUE(runtime.wait_for_sleepers(1, std::chrono::seconds(60)));
  runtime.stop();
  // A sleep ended by stop answers false, unlike one that reaches its deadline.
  EXPECT_FALSE(woke_future.get());
}
