#pragma once
// A value behind its own mutex. Callers only copy it out or update it in a short closure; the
// closure must never wait, send a request or run a blocking job.
#include <mutex>
#include <type_traits>
#include <utility>

namespace vm {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  template <class F>
  auto update(F&& f) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F, const T&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vm
