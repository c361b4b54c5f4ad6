// Emptying a line of waiters on the one-permit lock. A release wakes only the first in line, so
// the line empties in time linear in its length; were every waiter woken at each release, to look
// whether its turn had come, it would take time in the square of the length.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace {

// `state.range(0)` threads line up behind a held permit (outside the timing); timed: from the
// release until the last of them has had the permit and let it go.
void BM_EmptyALineOfWaiters(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    vm::OneLock lock;
    std::optional<vm::OneLock::Permit> held(lock.acquire());
    std::atomic<std::size_t> served{0};
    std::vector<std::thread> waiters;
    waiters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      waiters.emplace_back([&] {
        auto permit = lock.acquire();
        served.fetch_add(1, std::memory_order_release);
      });
    }
    while (lock.waiting() < count) std::this_thread::yield();
    state.ResumeTiming();
    held.reset();
    auto permit = lock.acquire();  // the line is empty once this one has its turn
    state.PauseTiming();
    if (served.load(std::memory_order_acquire) != count)
      state.SkipWithError("a waiter was skipped");
    for (std::thread& t : waiters) t.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EmptyALineOfWaiters)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
