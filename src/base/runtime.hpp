#pragma once
// The asynchronous runtime: a pool for command tasks, a pool for blocking jobs, sleeps and
// deadlines that end early when the program stops, and the one-permit locks that serialise long
// operations.
//
// Tasks are plain synchronous code, so a task that waits keeps its thread. The task pool makes up
// for it: a thread whose task waits for a permit, for a blocking job or on the clock lends its
// place to a new thread (a stand-in) for as long as the wait lasts, and a thread that finds the
// pool above its size when its task ends, ends. So the pool keeps its size in threads for the
// others and a command that takes no lock answers at once, up to a bound on the stand-ins: past
// it, a task that waits keeps its thread and the pool runs the others on fewer threads until a
// wait ends.
//
// Every timed wait of the program's tasks runs on the runtime's clock. In the program that is the
// steady clock; tests and the harness switch to a manual clock that moves only when told
// (`advance`), so hours of timers pass in a moment and no test waits for a period to elapse.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

namespace vm {

class TaskPool;

class Runtime {
 public:
  // Sized to the machine unless told: one command thread per core (at least 8, since commands
  // wait on the network; tasks that wait for a permit, a blocking job or the clock are not
  // counted), and one blocking thread per two cores (at least 4, so that a folder picker left open
  // does not hold up an install). At most `stand_in_threads` threads stand in for waiting tasks at
  // a time: enough for every command the window sends during a long install.
  Runtime(std::size_t task_threads = default_task_threads(),
          std::size_t blocking_threads = default_blocking_threads(),
          std::size_t stand_in_threads = default_stand_in_threads());
  static std::size_t default_task_threads();
  static std::size_t default_blocking_threads();
  static std::size_t default_stand_in_threads();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; nobody waits for it.
  void spawn(std::function<void()> task);

  // Marks a wait of the calling task for as long as it lives: the task pool runs a new thread in
  // its place meanwhile, when it may and can start one. Outside the task pool, and inside a wait
  // already marked, it does nothing. It never fails, so a wait marks itself before it leaves
  // anything behind for others to finish (a place in a line, a job).
  class Waiting {
   public:
    Waiting() noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    TaskPool* pool_;
  };

  // Runs `job` on the blocking pool and waits for its result. An exception thrown by the job is
  // rethrown here.
  template <class F>
  auto blocking(F&& job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> packaged(std::forward<F>(job));
    std::future<R> result = packaged.get_future();
    const Waiting waiting;  // marked first: once posted, the job refers to this frame
    asio::post(blocking_pool_, [&packaged] { packaged(); });
    return result.get();
  }

  // The task pool's threads now: its size, one more for each stand-in, and those that ended and
  // are not joined yet.
  std::size_t live_task_threads() const;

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
  std::unique_ptr<TaskPool> task_pool_;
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
// the `Permit` goes out of scope, also when the operation fails. Those who wait get the permit in
// the order they asked for it: a release hands it to the first in line and wakes that one alone.
// A task waits as `Runtime::Waiting` says.
class OneLock {
 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class OneLock;
    explicit Permit(OneLock* lock) : lock_(lock) {}
    OneLock* lock_;
  };

  Permit acquire();
  // The permit when it is free and nobody waits for it.
  std::optional<Permit> try_acquire();
  // The permit when it comes within `d`.
  std::optional<Permit> try_acquire_for(std::chrono::milliseconds d);

  // How many wait for the permit now.
  std::size_t waiting() const;

 private:
  struct Waiter;  // one in line, on its own stack

  bool take(std::optional<std::chrono::steady_clock::time_point> deadline);
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;         // true also while anyone is in line
  std::deque<Waiter*> line_;  // first come first
};

}  // namespace vm
