#pragma once
// The asynchronous runtime: a pool for command tasks, a pool for blocking jobs, sleeps and
// deadlines that end early when the program stops, and the one-permit locks that serialise long
// operations.
//
// Every timed wait of the program's tasks runs on the runtime's clock. In the program that is the
// steady clock; tests and the harness switch to a manual clock that moves only when told
// (`advance`), so hours of timers pass in a moment and no test waits for a period to elapse.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <type_traits>
#include <utility>

namespace vm {

class Runtime {
 public:
  // Sized to the machine unless told: one command thread per core (at least 8, since commands
  // wait on the network and on blocking jobs), and one blocking thread per two cores (at least 4,
  // so that a folder picker left open does not hold up an install).
  Runtime(std::size_t task_threads = default_task_threads(),
          std::size_t blocking_threads = default_blocking_threads());
  static std::size_t default_task_threads();
  static std::size_t default_blocking_threads();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; nobody waits for it.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool and waits for its result. An exception thrown by the job is
  // rethrown here.
  template <class F>
  auto blocking(F&& job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> packaged(std::forward<F>(job));
    std::future<R> result = packaged.get_future();
    asio::post(blocking_pool_, [&packaged] { packaged(); });
    return result.get();
  }

  using TimePoint = std::chrono::steady_clock::time_point;

  // Now, on the runtime's clock.
  TimePoint now() const;

  // Sleeps for `d` on the runtime's clock; answers false (early) when the runtime is stopping.
  bool sleep_for(std::chrono::milliseconds d);
  bool sleep_until(TimePoint deadline);

  // Waits until `done()` holds (true), the runtime's clock reaches `deadline` or the runtime stops
  // (false). `done` runs under the runtime's own mutex: it reads atomics or the like, and takes no
  // lock that anyone holds while calling `notify`. Whoever changes what it reads calls `notify`.
  bool wait_until(TimePoint deadline, const std::function<bool()>& done);
  void notify();

  bool stopping() const;

  // Test control of the clock. After `use_manual_clock` the clock stands still (at the moment of
  // the call) until `advance` moves it; every wait whose deadline is reached then ends.
  void use_manual_clock();
  bool manual_clock() const;
  void advance(std::chrono::milliseconds d);
  // How far the manual clock has been moved in all.
  std::chrono::milliseconds advanced() const;
  // The number of tasks waiting on the clock right now, and a wait (in real time, at most
  // `limit`) until at least `n` are: a test moves the clock only once the task it drives sleeps.
  // With `at_least`, only waits that end that long or longer after now count, so that a test can
  // wait for the one long sleep it means while shorter ones come and go.
  std::size_t sleepers() const;
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit,
                         std::chrono::milliseconds at_least = std::chrono::milliseconds(0));

  // Wakes every sleeper and waits for both pools to finish their work.
  void stop();

 private:
  asio::thread_pool task_pool_;
  asio::thread_pool blocking_pool_;
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::optional<TimePoint> manual_now_;
  std::chrono::milliseconds advanced_{0};
  std::multiset<TimePoint> deadlines_;  // of the tasks waiting on the clock
  std::condition_variable sleepers_cv_;
};

// A one-permit lock held across waits, requests and blocking jobs; its permit is returned when
// the `Permit` goes out of scope, also when the operation fails.
class OneLock {
 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (lock_ != nullptr) lock_->sem_.release();
    }

   private:
    friend class OneLock;
    explicit Permit(OneLock* lock) : lock_(lock) {}
    OneLock* lock_;
  };

  Permit acquire() {
    sem_.acquire();
    return Permit(this);
  }
  std::optional<Permit> try_acquire() {
    if (!sem_.try_acquire()) return std::nullopt;
    return Permit(this);
  }
  std::optional<Permit> try_acquire_for(std::chrono::milliseconds d) {
    if (!sem_.try_acquire_for(d)) return std::nullopt;
    return Permit(this);
  }

 private:
  std::binary_semaphore sem_{1};
};

}  // namespace vm
