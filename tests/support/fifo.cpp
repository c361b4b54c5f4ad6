#include "support/fifo.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vm::test {

void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
}

void make_socket(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + name);
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = errno;
  ::close(fd);
  if (bound != 0) throw std::runtime_error("bind " + name + ": " + std::strerror(err));
}

namespace {

// Ends whatever waits on the FIFO `fifo` in its open: a reader is given the end of the file; a
// writer is let in, and what it writes is read to its end, so its writes do not wait either.
void release_fifo(const std::filesystem::path& fifo) {
  // A reader waiting in its open counts as one, so this open succeeds and wakes it; closing at
  // once gives it the end of the file. Without a reader it fails.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // A writer waiting in its open already counts as one: opening the other end wakes it, and the
  // reads below end once it closes (at once when there is none).
  fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

}  // namespace

void run_without_waiting_on(const std::filesystem::path& fifo, const std::function<void()>& read) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool released = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (done_cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) return;
    released = true;
    // The test has failed by now; each later wait on the FIFO is ended too, until `read` returns.
    do {
      lock.unlock();
      release_fifo(fifo);
      lock.lock();
    } while (!done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }));
  });
  std::exception_ptr failed;
  try {
    read();
  } catch (...) {
    failed = std::current_exception();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  guard.join();
  if (released) ADD_FAILURE() << "the call waited on " << fifo;
  if (failed) std::rethrow_exception(failed);
}

}  // namespace vm::test
