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

bool Runtime::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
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
