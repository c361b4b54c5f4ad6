/*
 * Runs the harness as a child process with three pipes and talks to it in JSON lines. The
 * constructor starts the child and gives its output and error pipes to two reader threads, which
 * split what they read into lines under `mutex_` and wake `cv_` on each one. Callers number and
 * write commands under `send_mutex_`, then wait on `cv_` for a matching line. Ending the child
 * means closing its input, reaping it with waitpid into `exit_code_` and joining both readers,
 * which stop at end of file or two seconds after the exit is recorded.
 */
#include "support/harness_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/linux/piped_child.hpp"

namespace vm::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// VELMORA_HARNESS_PATH is fixed when this file is compiled; without it the bare name is passed on
// as the program.
std::string default_executable() {
#ifdef VELMORA_HARNESS_PATH
  return VELMORA_HARNESS_PATH;
#else
  return "velmora-harness";
#endif
}

// Setting -1 makes a second close do nothing, so the destructor can close the input again after
// close_input_and_wait.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Only a literal true counts; an "ok" of false or "true", or a line that is not an object, is a
// failure.
bool answer_ok(const Json& answer) {
  return answer.is_object() && answer.contains("ok") && answer["ok"] == true;
}

HarnessClient::HarnessClient(HarnessOptions options) : options_(std::move(options)) {
  // A write to a child that has already gone must fail with EPIPE, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  platform::PipedRunSpec spec;
  spec.program = options_.executable.empty() ? default_executable() : options_.executable;
  spec.arguments = options_.harness_args;
  // The program's arguments follow a "--" only when there are any; e.g. {"--ca-file", p} and
  // {"--autostart"} give --ca-file p -- --autostart.
  if (!options_.program_args.empty()) {
    spec.arguments.emplace_back("--");
    spec.arguments.insert(spec.arguments.end(), options_.program_args.begin(),
                          options_.program_args.end());
  }
  spec.removed_environment = options_.unset_env;
  spec.set_environment = options_.env;
  auto child = platform::start_piped_child(spec);
  if (!child) fail("cannot start " + spec.program.string() + ": " + child.error());
  pid_ = child->pid;
  // The released input fd is closed only through close_fd; each output fd is handed to the reader
  // thread that closes it.
  stdin_fd_ = child->input.release();
  stdout_reader_ = std::thread([this, fd = child->output.release()] { read_output(fd, true); });
  stderr_reader_ = std::thread([this, fd = child->error.release()] { read_output(fd, false); });
}

HarnessClient::~HarnessClient() {
  // Only a child not yet reaped is waited for; when wait_exit gives up it is killed and reaped by
  // a blocking waitpid that retries on EINTR.
  if (pid_ > 0 && !exit_code_) {
    close_input();
    if (!wait_exit(options_.timeout)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_input();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void HarnessClient::read_output(int fd, bool is_stdout) {
  std::string partial;
  char buf[65536];
  // Output lines are parsed without exceptions; one that is not JSON is kept as a JSON string, so
  // lines_ holds one entry per line.
  auto push_line = [&](std::string line) {
    std::lock_guard lock(mutex_);
    if (is_stdout) {
      Json parsed = Json::parse(line, nullptr, false);
      lines_.push_back(parsed.is_discarded() ? Json(std::move(line)) : std::move(parsed));
    } else {
      stderr_ += line;
      stderr_ += '\n';
    }
    cv_.notify_all();
  };
  // Poll with a short period so that a grandchild that keeps the pipe open after the child has
  // ended cannot keep this thread (and the test) alive for ever.
  auto child_gone_since = std::optional<std::chrono::steady_clock::time_point>{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      bool gone = false;
      {
        std::lock_guard lock(mutex_);
        gone = exit_code_.has_value();
      }
      // The two seconds count from the first idle poll after the exit was recorded and are never
      // reset by later reads.
      if (gone) {
        const auto now = std::chrono::steady_clock::now();
        if (!child_gone_since) child_gone_since = now;
        if (now - *child_gone_since > 2s) break;
      }
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    // Each complete line is passed on without its line feed; reading "a\nb" passes "a" and keeps
    // "b" until more comes.
    for (std::size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      push_line(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  // A last line with no line feed is still kept when the pipe ends.
  if (!partial.empty()) push_line(std::move(partial));
  ::close(fd);
  // Only the output reader sets stdout_ended_, which lets wait_for_line stop once every collected
  // line was checked.
  if (is_stdout) {
    std::lock_guard lock(mutex_);
    stdout_ended_ = true;
    cv_.notify_all();
  }
}

void HarnessClient::close_input() {
  std::lock_guard lock(send_mutex_);
  close_fd(stdin_fd_);
}

// The whole line is written under send_mutex_, looping over short writes, so lines from several
// threads do not interleave.
void HarnessClient::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(send_mutex_);
  if (stdin_fd_ < 0) fail("the harness's input is already closed");
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno_text("writing to the harness") + describe());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int HarnessClient::send(std::string_view cmd, Json args) {
  int id = 0;
  {
    std::lock_guard lock(send_mutex_);
    // Ids start at 1; the lock is released before sending, so two threads may write their lines
    // out of id order.
    id = next_id_++;
  }
  Json line = Json::object();
  line["id"] = id;
  line["cmd"] = std::string(cmd);
  line["args"] = std::move(args);
  send_line(line.dump());
  return id;
}

Json HarnessClient::wait_for_answer(int id) {
  return wait_for_answer(id, options_.timeout);
}

Json HarnessClient::wait_for_answer(int id, std::chrono::milliseconds timeout) {
  auto answer = wait_for_line(
      [id](const Json& l) {
        // Only an object with this id and an "ok" field is the answer; other lines carrying the id
        // are passed over.
        return l.is_object() && l.contains("id") && l["id"] == id && l.contains("ok");
      },
      timeout);
  if (!answer) {
    fail("no answer to call " + std::to_string(id) + " within " + std::to_string(timeout.count()) +
         " ms" + describe());
  }
  return *answer;
}

Json HarnessClient::call(std::string_view cmd, Json args) {
  return call(cmd, std::move(args), options_.timeout);
}

Json HarnessClient::call(std::string_view cmd, Json args, std::chrono::milliseconds timeout) {
  return wait_for_answer(send(cmd, std::move(args)), timeout);
}

Json HarnessClient::call_ok(std::string_view cmd, Json args) {
  Json answer = call(cmd, std::move(args));
  if (!answer_ok(answer)) {
    fail("call " + std::string(cmd) + " failed: " + answer.dump() + describe());
  }
  // On a non-const Json a missing "value" is inserted as null, so an ok answer without one yields
  // null.
  return answer["value"];
}

std::optional<Json> HarnessClient::wait_for_line(const std::function<bool(const Json&)>& match,
                                                 std::chrono::milliseconds timeout,
                                                 std::size_t from) {
  // `next` remembers how far the lines were checked, so each is tested once; after a timeout the
  // lines that came with the last wake-up are still checked.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return lines_[next];
    }
    if (stdout_ended_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next])) return lines_[next];
      }
      return std::nullopt;
    }
  }
}

std::optional<int> HarnessClient::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // E.g. exit(3) gives 3 and SIGKILL, signal 9, gives 137.
      const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : -1;
      std::lock_guard lock(mutex_);
      exit_code_ = code;
      return code;
    }
    // A waitpid error other than EINTR gives none at once; a result of 0 means still running,
    // checked again every 5 ms.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int HarnessClient::close_input_and_wait() {
  return close_input_and_wait(options_.timeout);
}

int HarnessClient::close_input_and_wait(std::chrono::milliseconds timeout) {
  close_input();
  auto code = wait_exit(timeout);
  // A child still running after `timeout` is killed, reaped and recorded as -1, so the destructor
  // does not wait for it again.
  if (!code) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    exit_code_ = -1;
    code = -1;
  }
  // Let the readers take everything the child wrote before it ended.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return *code;
}

std::vector<Json> HarnessClient::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string HarnessClient::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string HarnessClient::describe() const {
  std::lock_guard lock(mutex_);
  std::string out = "\n-- last output lines of the harness:";
  // Only the last 20 lines and the last 4000 characters of standard error are shown, keeping
  // failure texts short.
  const std::size_t first = lines_.size() > 20 ? lines_.size() - 20 : 0;
  for (std::size_t i = first; i < lines_.size(); ++i) out += "\n  " + lines_[i].dump();
  if (!stderr_.empty()) {
    out += "\n-- its standard error:\n";
    out += stderr_.size() > 4000 ? stderr_.substr(stderr_.size() - 4000) : stderr_;
  }
  return out;
}

std::function<bool(const Json&)> HarnessClient::event_named(std::string name) {
  return [name = std::move(name)](const Json& l) {
    return l.is_object() && l.contains("event") && l["event"] == name;
  };
}

std::function<bool(const Json&)> HarnessClient::window_action(std::string action) {
  return [action = std::move(action)](const Json& l) {
    return l.is_object() && l.contains("window") && l["window"] == action;
  };
}

std::function<bool(const Json&)> HarnessClient::opened() {
  return [](const Json& l) { return l.is_object() && l.contains("opened"); };
}

}  // namespace vm::test
