// The Linux layer of platform/piped_run.hpp and the start of a piped child: pipe2 with O_CLOEXEC,
// posix_spawn with the child's ends moved onto its standard streams, and one poll loop that writes
// the input and reads both outputs, until the run's time limit when it has one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "platform/linux/piped_child.hpp"

extern char** environ;

namespace vm::platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// A pipe whose two ends close on exec.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// SIGPIPE blocked on this thread while the input is written, so a child that closed its input
// gives EPIPE instead of ending the caller; a SIGPIPE raised meanwhile is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// Waits for the child to end: its status as waitpid reports it.
std::expected<int, std::string> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return std::unexpected(files::os_error_text(errno));
  }
}

using Clock = std::chrono::steady_clock;

// A run without a time limit: its deadline is the end of time.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The poll timeout until `deadline`: -1 (none) without one.
int milliseconds_left(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for `pid` to end until `deadline`; false when it has not. Without a deadline, or on a
// kernel without process descriptors, it answers at once and reap() waits.
bool ends_in_time(pid_t pid, Clock::time_point deadline) {
  if (deadline == kNoDeadline) return true;
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited.valid()) return true;
  pollfd watch{exited.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

std::expected<PipedChild, std::string> start_piped_child(const PipedRunSpec& spec) {
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return std::unexpected(files::os_error_text(errno));
  }

  const auto named = [](std::string_view name) {
    return [name](std::string_view other) { return ascii_iequals(other, name); };
  };
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool removed = std::ranges::any_of(spec.removed_environment, named(name)) ||
                         std::ranges::any_of(spec.set_environment, named(name),
                                             [](const auto& var) { return var.first; });
    if (!removed) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.set_environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text;
  arg_text.push_back(spec.program.string());
  arg_text.insert(arg_text.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0, 1 and 2 clears close-on-exec on the copies only; every other end closes on exec.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  PipedChild child;
  const int spawn_rc = ::posix_spawn(&child.pid, arg_text.front().c_str(), &actions, &attr,
                                     argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_rc != 0) return std::unexpected(files::os_error_text(spawn_rc));
  child.input = std::move(in_write);
  child.output = std::move(out_read);
  child.error = std::move(err_read);
  return child;
}

std::expected<PipedRunResult, PipedRunError> run_with_input(const PipedRunSpec& spec,
                                                            std::string_view input) {
  using Step = PipedRunError::Step;
  auto started = start_piped_child(spec);
  if (!started) return std::unexpected(PipedRunError{Step::Start, started.error()});
  const pid_t pid = started->pid;
  UniqueFd& in_write = started->input;
  UniqueFd& out_read = started->output;
  UniqueFd& err_read = started->error;
  if (!in_write.valid()) {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(PipedRunError{Step::InputUnavailable, {}});
  }
  set_non_blocking(in_write.get());
  set_non_blocking(out_read.get());
  set_non_blocking(err_read.get());

  const Clock::time_point deadline =
      spec.time_limit ? Clock::now() + *spec.time_limit : kNoDeadline;
  const auto timed_out = [&] {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(PipedRunError{Step::TimedOut, {}});
  };

  PipedRunResult result;
  std::size_t written = 0;
  if (input.empty()) in_write.reset();
  std::array<char, kReadChunk> buffer{};
  {
    SigpipeBlock block;
    while (in_write.get() >= 0 || out_read.get() >= 0 || err_read.get() >= 0) {
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      const auto watch = [&](const UniqueFd& fd, short events) {
        if (fd.get() >= 0) fds[count++] = pollfd{fd.get(), events, 0};
      };
      watch(in_write, POLLOUT);
      watch(out_read, POLLIN);
      watch(err_read, POLLIN);
      const int ready = ::poll(fds.data(), count, milliseconds_left(deadline));
      if (ready == 0) return timed_out();
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return std::unexpected(PipedRunError{Step::Wait, files::os_error_text(err)});
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_write.get()) {
          const ssize_t n = ::write(in_write.get(), input.data() + written, input.size() - written);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n < 0) {
            const int err = errno;
            ::kill(pid, SIGKILL);
            (void)reap(pid);
            return std::unexpected(PipedRunError{Step::Write, files::os_error_text(err)});
          }
          written += static_cast<std::size_t>(n);
          if (written == input.size()) in_write.reset();  // the end of the child's input
          continue;
        }
        UniqueFd& source = fds[i].fd == out_read.get() ? out_read : err_read;
        std::string& sink = &source == &out_read ? result.out : result.err;
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          source.reset();  // the end, or an error that ends this output
          continue;
        }
        const std::size_t room = spec.kept_output - std::min(spec.kept_output, sink.size());
        sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      }
    }
  }
  if (!ends_in_time(pid, deadline)) return timed_out();
  auto status = reap(pid);
  if (!status) return std::unexpected(PipedRunError{Step::Wait, status.error()});
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
    result.exit_code = 128 + result.signal;
  } else {
    result.exit_code = 1;
  }
  return result;
}

}  // namespace vm::platform
