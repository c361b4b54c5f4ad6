// Reading files that other programs write: only regular files are read, never waiting on a FIFO,
// and never more than the caller's cap, whatever size the file claims.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace vm::files {
namespace {

namespace fs = std::filesystem;

TEST(ReadOutsideFile, ReadsRegularFilesUpToTheCapAndRefusesEverythingElse) {
  test::TempDir tmp;
  test::write_file(tmp / "small", "abc");
  test::write_file(tmp / "empty", "");
  test::write_file(tmp / "at-cap", std::string(1024, 'x'));
  test::write_file(tmp / "over-cap", std::string(1025, 'x'));
  fs::create_symlink(tmp / "small", tmp / "link-to-small");
  test::make_fifo(tmp / "fifo");
  fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
  fs::create_directories(tmp / "folder");
  test::make_socket(tmp / "socket");
  // 120 MB that take no room: the size alone refuses it.
  { std::ofstream(tmp / "sparse").close(); }
  fs::resize_file(tmp / "sparse", 120'000'000);

  struct Case {
    fs::path path;
    std::size_t cap;
    std::expected<std::string, std::string> answer;
  };
  const Case cases[] = {
      {tmp / "small", 1024, "abc"},
      {tmp / "empty", 1024, ""},
      {tmp / "at-cap", 1024, std::string(1024, 'x')},
      {tmp / "over-cap", 1024, std::unexpected("larger than 1 KiB")},
      {tmp / "link-to-small", 3, "abc"},
      {tmp / "link-to-small", 2, std::unexpected("larger than 2 bytes")},
      {tmp / "fifo", 1024, std::unexpected("not a regular file")},
      {tmp / "link-to-fifo", 1024, std::unexpected("not a regular file")},
      {tmp / "folder", 1024, std::unexpected("not a regular file")},
      {"/dev/zero", 1024, std::unexpected("not a regular file")},
      // Not even opened: a socket answers the same.
      {tmp / "socket", 1024, std::unexpected("not a regular file")},
      {tmp / "sparse", 16 * 1024 * 1024, std::unexpected("larger than 16 MiB")},
      // A regular file that claims no size and holds more than that: only what is read counts.
      {"/proc/self/status", 16, std::unexpected("larger than 16 bytes")},
  };
  for (const Case& c : cases) {
    const auto answer =
        test::without_waiting_on(tmp / "fifo", [&] { return read_outside_file(c.path, c.cap); });
    EXPECT_EQ(answer, c.answer) << c.path << " cap " << c.cap;
  }

  const auto missing = read_outside_file(tmp / "missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace vm::files
