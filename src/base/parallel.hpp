#pragma once
// A few short-lived threads working through one shared list, for jobs that are many small pieces
// of disk work (unpacking entries, flushing files). The threads end with the call.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace vm {

// How many threads such a job uses on this machine: one per core, at most `cap`, at least one,
// and never more than there are `pieces`.
inline std::size_t worker_count(std::size_t pieces, std::size_t cap = 8) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, cap, pieces}));
}

// Runs `work(worker)` on `workers` threads (the calling thread is one of them) and returns when
// every one has returned.
inline void run_workers(std::size_t workers, const std::function<void(std::size_t)>& work) {
  std::vector<std::jthread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back([&work, w] { work(w); });
  work(0);
}

// Calls `fn(i)` for every i below `count`, on up to `cap` threads, each taking the next index.
inline void for_each_index(std::size_t count, const std::function<void(std::size_t)>& fn,
                           std::size_t cap = 8) {
  std::atomic<std::size_t> next{0};
  run_workers(worker_count(count, cap), [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  });
}

}  // namespace vm
