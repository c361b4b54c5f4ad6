#pragma once
// Drives `velmora-harness` as a real child process: JSON lines to its standard input, every line
// of its standard output collected by a reader thread.
//
//   vm::test::TempDir tmp;
//   vm::test::HarnessClient h({.env = vm::test::UserFolders(tmp.path()).env()});
//   auto answer = h.call("app_info");          // {"id":1,"ok":true,"value":{...}}
//   auto value = h.call_ok("update_state");     // the value only; throws when not ok
//   EXPECT_EQ(h.close_input_and_wait(), 0);
//
// Every wait has a deadline. A call whose answer does not arrive in time throws
// std::runtime_error (GoogleTest reports it as a failure of the test) instead of hanging.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vm::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct HarnessOptions {
  // Set in the child, over the test's own environment (e.g. `UserFolders::env()`).
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the child's environment. By default the variables that would let the child
  // escape the test's folders.
  std::vector<std::string> unset_env = {"APPDATA", "USERPROFILE"};
  // Options of the harness itself, e.g. {"--shop-origin", url, "--ca-file", path}.
  std::vector<std::string> harness_args;
  // The program's own arguments (passed after "--"), e.g. {"--autostart"}.
  std::vector<std::string> program_args;
  // The longest any single wait may take unless a call names its own.
  std::chrono::milliseconds timeout = 60s;
  // The executable; the built harness by default.
  std::string executable;
};

class HarnessClient {
 public:
  explicit HarnessClient(HarnessOptions options = {});
  // Closes the input and waits for the child; kills it when it does not end in time.
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // Sends {"id":N,"cmd":cmd,"args":args} and waits for the answer line with that id.
  Json call(std::string_view cmd, Json args = Json::object());
  Json call(std::string_view cmd, Json args, std::chrono::milliseconds timeout);
  // `call`, then the answer's "value"; throws when the answer is not {"ok":true}.
  Json call_ok(std::string_view cmd, Json args = Json::object());

  // Sends a call without waiting; answers its id.
  int send(std::string_view cmd, Json args = Json::object());
  // Sends one raw line (a line feed is added).
  void send_line(std::string_view line);
  // Waits for the answer line of call `id`; throws when it does not come in time.
  Json wait_for_answer(int id);
  Json wait_for_answer(int id, std::chrono::milliseconds timeout);

  // The first output line (from index `from` on) for which `match` is true, waiting for it up to
  // `timeout`; none when it did not come in time or the output ended.
  std::optional<Json> wait_for_line(const std::function<bool(const Json&)>& match,
                                    std::chrono::milliseconds timeout, std::size_t from = 0);
  std::optional<Json> wait_for_line(const std::function<bool(const Json&)>& match) {
    return wait_for_line(match, options_.timeout);
  }

  // Closes the child's input and waits for it to end; its exit code, 128 + signal number when a
  // signal ended it, or -1 when it had to be killed after `timeout`.
  int close_input_and_wait();
  int close_input_and_wait(std::chrono::milliseconds timeout);

  // Every output line so far, in order. A line that is not JSON is kept as a JSON string.
  std::vector<Json> lines() const;
  // What the child wrote to its standard error so far.
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

  // Matchers for `wait_for_line`.
  static std::function<bool(const Json&)> event_named(std::string name);
  static std::function<bool(const Json&)> window_action(std::string action);
  static std::function<bool(const Json&)> opened();

 private:
  void read_output(int fd, bool is_stdout);
  void close_input();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string describe() const;  // recent output, for failure texts

  HarnessOptions options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
  int next_id_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string stderr_;
  bool stdout_ended_ = false;
  std::mutex send_mutex_;

  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// Whether an answer line reports success.
bool answer_ok(const Json& answer);

}  // namespace vm::test
