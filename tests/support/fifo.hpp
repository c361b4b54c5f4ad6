#pragma once
// FIFOs (and sockets) in the place of files that other programs write, for the tests of the
// readers that must never wait on one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace vm::test {

// Makes a FIFO at `path`, creating the parent folders; throws std::runtime_error on failure.
void make_fifo(const std::filesystem::path& path);

// Makes a Unix socket bound at `path` (which nothing can open as a file), creating the parent
// folders; throws std::runtime_error on failure. The socket itself is closed at once; its name
// stays.
void make_socket(const std::filesystem::path& path);

// Runs `read` on this thread. Should it still run after a minute, it waits on the FIFO `fifo` (to
// read from it or to write to it): from then on, until `read` returns, every such wait is ended
// (the other end is opened, and what is written is taken), and the test fails instead of hanging.
void run_without_waiting_on(const std::filesystem::path& fifo, const std::function<void()>& read);

// `read`'s result, run as above.
template <class Read>
auto without_waiting_on(const std::filesystem::path& fifo, Read read) {
  std::optional<decltype(read())> result;
  run_without_waiting_on(fifo, [&] { result.emplace(read()); });
  return std::move(*result);
}

}  // namespace vm::test
