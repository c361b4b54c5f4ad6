/*
 * Lets only one copy of the program run per folder and name, using a Unix socket guarded by a file
 * lock. acquire() takes the lock and tries to connect to the socket. If something is listening and
 * belongs to this user, the arguments and working folder are sent as a length-prefixed JSON
 * hand-off and the guard is marked HandedOver. Otherwise it replaces any stale socket and listens,
 * becoming First. listen() then runs serve() on a thread that accepts one connection at a time and
 * passes each decoded message to the callback. stop(), also run by the destructor, wakes that
 * thread through an eventfd, joins it and removes the socket.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "platform/environment.hpp"
#include "platform/single_instance.hpp"

namespace vm::platform {
namespace fs = std::filesystem;
namespace {

// Used as SO_RCVTIMEO in handle(), so a peer that connects but stays silent holds the serving
// thread for at most this long per receive.
constexpr int kReadTimeoutSeconds = 2;

std::string errno_text(std::string_view what, int err = errno) {
  return fmt::format("{}: {}", what, files::os_error_text(err));
}

// Closes a descriptor at the end of a scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating NUL, so a path whose length equals the array's size is
  // refused.
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("the socket path {} is too long", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The folder exists, is a real folder (not a link), belongs to this user and only this user can
// enter it. A folder of ours with wider rights is narrowed; anything else is refused.
std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  // ENOENT means a parent folder is missing, so the whole chain is made privately; EEXIST falls
  // through to the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return std::unexpected(errno_text(folder.string()));
    if (auto made = files::create_private_dirs(folder); !made) return std::unexpected(made.error());
  }
  struct stat st {};
  // lstat, not stat, so a symlink at this path is reported as "not a folder" instead of being
  // followed.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.string()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  if (st.st_uid != ::getuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  }
  // The 077 mask keeps the group and other bits: 0755 leaves 055, which is non-zero, so the folder
  // is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(errno_text(folder.string()));
  }
  return {};
}

// Gives the uid of the process at the other end of a connected Unix socket.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errno_text("SO_PEERCRED"));
  }
  return cred.uid;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; partial sends
    // loop until every byte is out.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `size` bytes; false on an error, a timeout or an early end.
bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer closing early; a receive timeout shows up as n < 0 with EAGAIN or
    // EWOULDBLOCK.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Frame is a 4-byte big-endian length, then compact JSON. A 300-byte body gets the prefix 00 00 01
// 2C. The replace handler substitutes invalid UTF-8 rather than throwing.
std::string encode_handoff(const InstanceMessage& message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["args"] = message.args;
  body["cwd"] = message.cwd;
  const std::string text =
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += text;
  return out;
}

// Takes the body without its prefix. It needs an object with an "args" array of strings and a
// "cwd" string; other keys are ignored.
std::expected<InstanceMessage, std::string> decode_handoff(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& v = *parsed;
  if (!v.is_object()) return std::unexpected("the hand-off is not a JSON object");
  const auto args = v.find("args");
  const auto cwd = v.find("cwd");
  if (args == v.end() || !args->is_array()) return std::unexpected("the hand-off has no args list");
  if (cwd == v.end() || !cwd->is_string()) return std::unexpected("the hand-off has no cwd");
  InstanceMessage message;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected("an argument of the hand-off is not a text");
    message.args.push_back(a.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  return message;
}

// A relative or empty XDG_RUNTIME_DIR is ignored, in favour of a folder under the configuration
// folder.
fs::path default_instance_folder() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / "velmora-manager";
  }
  return xdg_config_folder() / "velmora-manager" / "run";
}

std::expected<std::unique_ptr<InstanceGuard>, std::string> InstanceGuard::acquire(
    const fs::path& folder, std::string_view name, const InstanceMessage& mine) {
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const fs::path socket_path = folder / (std::string(name) + ".sock");
  const fs::path lock_path = folder / (std::string(name) + ".lock");
  auto addr = unix_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // Only one start at a time decides between connecting and listening.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text(lock_path.string()));
  // The lock is held until `lock` closes when acquire returns. A First instance releases it only
  // after listen(), so the next start finds a listening socket.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(lock_path.string()));
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(errno_text("socket"));
  // Another instance is listening, so the lock is released at once; the decision has been made.
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    ::flock(lock.get(), LOCK_UN);
    // Hand the arguments only to an instance of this same user.
    auto uid = peer_uid(client.get());
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::getuid()) return std::unexpected("the running instance belongs to another user");
    if (!write_all(client.get(), encode_handoff(mine))) {
      return std::unexpected(errno_text("sending the hand-off"));
    }
    std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
    guard->role_ = Role::HandedOver;
    guard->socket_path_ = socket_path;
    return guard;
  }
  // ECONNREFUSED means a socket file is left with no listener, and ENOENT means there is none. Any
  // other error aborts.
  const int connect_err = errno;
  if (connect_err != ECONNREFUSED && connect_err != ENOENT) {
    return std::unexpected(errno_text(socket_path.string(), connect_err));
  }

  // Nobody listens: whatever is left at the path belongs to an instance that has gone.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_text(socket_path.string()));
  }
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) return std::unexpected(errno_text("socket"));
  if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(errno_text(socket_path.string()));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(server.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  struct stat st {};
  // The inode is recorded so stop() unlinks only this socket, not one a later instance bound at
  // the same path.
  if (::lstat(socket_path.c_str(), &st) != 0) {
    return std::unexpected(errno_text(socket_path.string()));
  }
  // Written by stop() to wake serve() out of its unbounded poll.
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return std::unexpected(errno_text("eventfd"));

  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  guard->role_ = Role::First;
  guard->socket_path_ = socket_path;
  guard->socket_ino_ = st.st_ino;
  guard->listen_fd_ = server.release();
  guard->wake_fd_ = wake.release();
  return guard;
}

InstanceGuard::~InstanceGuard() {
  stop();
}

void InstanceGuard::listen(Callback on_message) {
  // Only a First guard with an open socket starts a thread, and only once.
  if (role_ != Role::First || listen_fd_ < 0 || thread_.joinable()) return;
  on_message_ = std::move(on_message);
  thread_ = std::thread([this] { serve(); });
}

void InstanceGuard::stop() {
  // The exchange makes stop() run its body once, whether called directly, by the destructor or
  // both.
  if (stopped_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Adding 1 makes the eventfd readable, so serve() returns and the join below can finish.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    // Remove the socket only when the path still names the one we made.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == socket_ino_) {
      ::unlink(socket_path_.c_str());
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

void InstanceGuard::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked before accepting, so stop() wins even when a connection is
    // pending.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped and the loop polls again.
    if (conn.get() < 0) continue;
    // Connections are served one after another on this thread; `conn` closes at the end of each
    // pass.
    handle(conn.get());
  }
}

void InstanceGuard::handle(int conn) {
  auto uid = peer_uid(conn);
  // Peers of another user, or of unknown uid, are dropped without a reply.
  if (!uid || *uid != ::getuid()) return;
  const timeval timeout{kReadTimeoutSeconds, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  unsigned char prefix[4];
  if (!read_exact(conn, reinterpret_cast<char*>(prefix), sizeof prefix)) return;
  const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                           (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  // The limit is checked before allocating, because a 32-bit prefix could otherwise ask for about
  // 4 GiB.
  if (size > kMaxHandoffBytes) return;
  std::string body(size, '\0');
  if (!read_exact(conn, body.data(), size)) return;
  auto message = decode_handoff(body);
  if (!message) return;
  // The callback runs on the serving thread, not the thread that called listen().
  if (on_message_) on_message_(std::move(*message));
}

}  // namespace vm::platform
