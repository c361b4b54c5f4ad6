#pragma once
// The single-instance guard: the first start of the program listens on a Unix socket in a private
// per-user folder; a later start hands its arguments and working folder to it and ends.
//
// The hand-off is one message: a 4-byte big-endian length, then the JSON object
// {"args":[...],"cwd":"..."}. The listener accepts only peers of its own user (SO_PEERCRED) and
// messages up to `kMaxHandoffBytes`. A socket left behind by a killed instance refuses connections;
// the next start then removes it and listens itself. A lock file beside the socket keeps two
// starts at the same moment from both becoming the first.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vm::platform {

struct InstanceMessage {
  std::vector<std::string> args;  // the other start's arguments, program name first
  std::string cwd;                // its working folder
  bool operator==(const InstanceMessage&) const = default;
};

inline constexpr std::size_t kMaxHandoffBytes = 64 * 1024;

// The length prefix and JSON body of a hand-off. Arguments that are not UTF-8 have their bad bytes
// replaced.
std::string encode_handoff(const InstanceMessage& message);
// The JSON body (without the prefix) back into a message; an error for anything else.
std::expected<InstanceMessage, std::string> decode_handoff(std::string_view body);

// $XDG_RUNTIME_DIR/velmora-manager, or, without XDG_RUNTIME_DIR, "velmora-manager/run" in the XDG
// configuration folder. Not created here.
std::filesystem::path default_instance_folder();

class InstanceGuard {
 public:
  enum class Role {
    First,      // this process is the running instance; call `listen`
    HandedOver  // another instance runs and has been given this start's message
  };
  using Callback = std::function<void(InstanceMessage)>;

  // Creates `folder` (mode 0700) when missing and refuses one that is not a private folder of
  // this user. Then either connects to the instance listening on "<name>.sock" and sends
  // `mine`, or (no instance, or only a stale socket) starts listening there itself.
  static std::expected<std::unique_ptr<InstanceGuard>, std::string> acquire(
      const std::filesystem::path& folder, std::string_view name, const InstanceMessage& mine);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // First instance only: accepts hand-offs on a thread of the guard and calls `on_message` there
  // for each valid one. Connections made before this call wait in the socket's queue.
  void listen(Callback on_message);

  // Stops listening and removes the socket (when it is still ours). Also done by the destructor.
  void stop();

 private:
  InstanceGuard() = default;
  void serve();
  void handle(int conn);

  Role role_ = Role::First;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends `serve`
  unsigned long long socket_ino_ = 0;
  Callback on_message_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vm::platform
