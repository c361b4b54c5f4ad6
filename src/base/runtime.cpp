#include "base/runtime.hpp"

#include <algorithm>
#include <list>
#include <thread>
#include <vector>

namespace vm {

// The task pool. `running_` counts its threads that are not in a marked wait; a wait that takes
// it below the pool's size starts a stand-in while there are fewer than `stand_ins_` above the
// size, and a thread whose task ends while the pool is above its size ends. A thread that ends is
// joined by the next thread of the pool that looks for work, or at the end.
class TaskPool {
 public:
  TaskPool(std::size_t size, std::size_t stand_ins)
      : size_(std::max<std::size_t>(1, size)), stand_ins_(stand_ins) {
    try {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < size_; ++i) start_thread();
    } catch (...) {
      join();
      throw;
    }
  }
  ~TaskPool() { join(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (joining_ && threads_.empty()) return;  // ended: nothing runs any more
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
  }

  void begin_wait() noexcept {
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ >= size_ || threads_.size() >= size_ + stand_ins_) return;
    try {
      start_thread();
    } catch (...) {
      // No thread to spare: the wait still ends as it should, with the pool a thread short.
    }
  }

  void end_wait() noexcept {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return unjoined_;
  }

  // Runs what is queued and what that queues, then ends every thread.
  void join() {
    std::unique_lock lock(mutex_);
    joining_ = true;
    work_cv_.notify_all();
    ended_cv_.wait(lock, [this] { return threads_.empty(); });
    join_ended(lock);
  }

 private:
  void start_thread() {  // under the mutex
    threads_.emplace_back([this] { work(); });
    ++running_;
    ++unjoined_;
  }

  // Joins the threads that ended; `lock` holds the mutex, which is let go meanwhile.
  void join_ended(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    for (std::thread& t : ended) t.join();
    lock.lock();
    unjoined_ -= ended.size();
  }

  void work();

  const std::size_t size_;
  const std::size_t stand_ins_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;   // a task is queued, a thread ended, or the pool ends
  std::condition_variable ended_cv_;  // the last thread has ended
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  std::size_t unjoined_ = 0;  // threads started and not joined yet
  bool joining_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that have left `work` and wait to be joined
};

namespace {

// The pool whose thread this is, while it runs a task outside a marked wait.
thread_local TaskPool* current_pool = nullptr;

std::size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!ended_.empty()) {
      join_ended(lock);
      continue;
    }
    if (queue_.empty()) {
      if (joining_) break;
      work_cv_.wait(lock);
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    current_pool = this;
    task();
    current_pool = nullptr;
    task = nullptr;
    lock.lock();
    if (running_ > size_) break;  // a wait ended and its stand-in took over
  }
  --running_;
  const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  if (threads_.empty()) {
    ended_cv_.notify_all();
  } else {
    work_cv_.notify_one();  // for one of the others to join this one
  }
}

Runtime::Waiting::Waiting() noexcept : pool_(std::exchange(current_pool, nullptr)) {
  if (pool_ != nullptr) pool_->begin_wait();
}

Runtime::Waiting::~Waiting() {
  if (pool_ == nullptr) return;
  pool_->end_wait();
  current_pool = pool_;
}

std::size_t Runtime::default_task_threads() {
  return std::max<std::size_t>(8, cores());
}

std::size_t Runtime::default_blocking_threads() {
  return std::max<std::size_t>(4, cores() / 2);
}

std::size_t Runtime::default_stand_in_threads() {
  return 128;
}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads,
                 std::size_t stand_in_threads)
    : task_pool_(std::make_unique<TaskPool>(task_threads, stand_in_threads)),
      blocking_pool_(blocking_threads) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(std::function<void()> task) {
  task_pool_->post(std::move(task));
}

std::size_t Runtime::live_task_threads() const {
  return task_pool_->threads();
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
  const Waiting waiting;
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
  task_pool_->join();
  blocking_pool_.join();
}

struct OneLock::Waiter {
  std::condition_variable woken;
  bool given = false;  // the permit was handed to this one
};

OneLock::Permit OneLock::acquire() {
  take(std::nullopt);
  return Permit(this);
}

std::optional<OneLock::Permit> OneLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

std::optional<OneLock::Permit> OneLock::try_acquire_for(std::chrono::milliseconds d) {
  if (!take(std::chrono::steady_clock::now() + d)) return std::nullopt;
  return Permit(this);
}

std::size_t OneLock::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

bool OneLock::take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  // The wait is marked before this one takes a place in line, so that nothing can fail between
  // taking the place and leaving it.
  lock.unlock();
  const Runtime::Waiting waiting;
  lock.lock();
  if (!held_) {  // let go meanwhile, with nobody in line
    held_ = true;
    return true;
  }
  Waiter me;
  line_.push_back(&me);
  const auto given = [&] { return me.given; };
  if (!deadline) {
    me.woken.wait(lock, given);
    return true;
  }
  // Handed the permit at the moment the time ran out, it keeps it.
  if (me.woken.wait_until(lock, *deadline, given)) return true;
  line_.erase(std::find(line_.begin(), line_.end(), &me));
  return false;
}

void OneLock::release() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = line_.front();
  line_.pop_front();
  next->given = true;
  // Under the mutex: once it sees `given`, the waiter may return and its `woken` is gone.
  next->woken.notify_one();
}

}  // namespace vm
