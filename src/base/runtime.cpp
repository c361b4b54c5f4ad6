#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace vm {
namespace {

std::size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t Runtime::default_task_threads() {
  return std::max<std::size_t>(8, cores());
}

std::size_t Runtime::default_blocking_threads() {
  return std::max<std::size_t>(4, cores() / 2);
}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : task_pool_(task_threads), blocking_pool_(blocking_threads) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(task_pool_, std::move(task));
}

Runtime::TimePoint Runtime::now() const {
  std::lock_guard lock(stop_mutex_);
  return manual_now_ ? *manual_now_ : std::chrono::steady_clock::now();
}

bool Runtime::sleep_for(std::chrono::milliseconds d) {
  return sleep_until(now() + d);
}

bool Runtime::sleep_until(TimePoint deadline) {
  wait_until(deadline, [] { return false; });
  return !stopping();
}

bool Runtime::wait_until(TimePoint deadline, const std::function<bool()>& done) {
  std::unique_lock lock(stop_mutex_);
  const auto deadline_kept = deadlines_.insert(deadline);
  sleepers_cv_.notify_all();
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    if (stopping_) break;
    if (manual_now_) {
      if (*manual_now_ >= deadline) break;
      stop_cv_.wait(lock);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) break;
      stop_cv_.wait_until(lock, deadline);
    }
  }
  deadlines_.erase(deadline_kept);
  return result;
}

void Runtime::notify() {
  { std::lock_guard lock(stop_mutex_); }
  stop_cv_.notify_all();
}

void Runtime::use_manual_clock() {
  std::lock_guard lock(stop_mutex_);
  if (!manual_now_) manual_now_ = std::chrono::steady_clock::now();
}

bool Runtime::manual_clock() const {
  std::lock_guard lock(stop_mutex_);
  return manual_now_.has_value();
}

void Runtime::advance(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(stop_mutex_);
    if (!manual_now_) return;
    *manual_now_ += d;
    advanced_ += d;
  }
  stop_cv_.notify_all();
}

std::chrono::milliseconds Runtime::advanced() const {
  std::lock_guard lock(stop_mutex_);
  return advanced_;
}

std::size_t Runtime::sleepers() const {
  std::lock_guard lock(stop_mutex_);
  return deadlines_.size();
}

bool Runtime::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit,
                                std::chrono::milliseconds at_least) {
  std::unique_lock lock(stop_mutex_);
  const auto enough = [&] {
    if (at_least.count() == 0) return deadlines_.size() >= n;
    const TimePoint from =
        (manual_now_ ? *manual_now_ : std::chrono::steady_clock::now()) + at_least;
    return static_cast<std::size_t>(
               std::distance(deadlines_.lower_bound(from), deadlines_.end())) >= n;
  };
  return sleepers_cv_.wait_for(lock, limit, [&] { return enough() || stopping_; }) && enough();
}

bool Runtime::stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

void Runtime::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  task_pool_.join();
  blocking_pool_.join();
}

}  // namespace vm
