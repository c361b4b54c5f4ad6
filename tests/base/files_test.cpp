// Reading files that other programs write: only regular files are read, never waiting on a FIFO,
// and never more than the caller's cap, whatever size the file claims. Writing: only into regular
// files, never through a link, never waiting on a FIFO; or into a file made anew.
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// What is at `path`: its bytes for a regular file, "fifo", "folder" or "link to " and its target;
// none when nothing is there. Nothing is opened but a regular file.
std::optional<std::string> what_is_at(const fs::path& path) {
  const fs::file_status s = fs::symlink_status(path);
  if (!fs::exists(s)) return std::nullopt;
  if (fs::is_symlink(s)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_fifo(s)) return "fifo";
  if (fs::is_directory(s)) return "folder";
  if (fs::is_socket(s)) return "socket";
  return test::read_file(path);
}

TEST(WriteFiles, WritesOnlyRegularFilesAtOnceAndNeverThroughALink) {
  test::TempDir tmp;
  test::write_file(tmp / "elsewhere", "kept");
  // What stands where a file is written, and what a direct write and an atomic write (whose
  // temporary sibling stands there) answer.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::expected<void, std::string> answer;
  };
  const std::expected<void, std::string> refused = std::unexpected("not a regular file");
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, {}},
      {"a regular file", [](const fs::path& p) { test::write_file(p, "old and longer"); }, {}},
      {"a FIFO nobody reads", [](const fs::path& p) { test::make_fifo(p); }, refused},
      {"a link to a regular file",
       [&](const fs::path& p) { fs::create_symlink(tmp / "elsewhere", p); }, refused},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(tmp / "nowhere", p); },
       refused},
      {"a socket", [](const fs::path& p) { test::make_socket(p); }, refused},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); },
       std::unexpected(os_error_text(EISDIR))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path direct = tmp / ("direct-" + std::to_string(++n));
    c.put(direct);
    const auto state = what_is_at(direct);
    EXPECT_EQ(test::without_waiting_on(direct, [&] { return write_direct(direct, "new"); }),
              c.answer);
    EXPECT_EQ(what_is_at(direct), c.answer ? std::optional<std::string>("new") : state);

    const fs::path target = tmp / ("atomic-" + std::to_string(n));
    test::write_file(target, "good");
    const fs::path sibling = temp_sibling(target, TempName::AppendTmp);
    c.put(sibling);
    const auto sibling_state = what_is_at(sibling);
    EXPECT_EQ(test::without_waiting_on(
                  sibling, [&] { return write_atomic(target, "new", TempName::AppendTmp); }),
              c.answer);
    EXPECT_EQ(test::read_file(target), c.answer ? "new" : "good");
    if (!c.answer) {
      EXPECT_EQ(what_is_at(sibling), sibling_state);
    }
  }
  EXPECT_EQ(test::read_file(tmp / "elsewhere"), "kept");

  // A FIFO that someone reads: the open does not wait, and nothing is written into it.
  const fs::path read_fifo = tmp / "read-fifo";
  test::make_fifo(read_fifo);
  const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_direct(read_fifo, "new"), refused);
  char got = 0;
  EXPECT_EQ(::read(reader, &got, 1), 0);  // no writer left, nothing written
  ::close(reader);
}

TEST(WriteFiles, AFreshFileReplacesWhateverHadItsNameWithoutOpeningIt) {
  test::TempDir tmp;
  test::write_file(tmp / "elsewhere", "kept");
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"nothing", [](const fs::path&) {}},
      {"a stale file", [](const fs::path& p) { test::write_file(p, "stale and longer"); }},
      {"a FIFO", [](const fs::path& p) { test::make_fifo(p); }},
      {"a link", [&](const fs::path& p) { fs::create_symlink(tmp / "elsewhere", p); }},
      {"a socket", [](const fs::path& p) { test::make_socket(p); }},
  };
  int n = 0;
  for (const auto& [name, put] : cases) {
    SCOPED_TRACE(name);
    const fs::path path = tmp / ("fresh-" + std::to_string(++n));
    put(path);
    const std::expected<void, std::string> written =
        test::without_waiting_on(path, [&] { return write_fresh(path, "new"); });
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(what_is_at(path), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(test::read_file(tmp / "elsewhere"), "kept");
  // A folder is not removed.
  fs::create_directories(tmp / "folder" / "inside");
  const std::expected<void, std::string> refused = write_fresh(tmp / "folder", "new");
  EXPECT_EQ(refused, std::unexpected(os_error_text(EISDIR)));
  EXPECT_TRUE(fs::is_directory(tmp / "folder" / "inside"));
}

}  // namespace
}  // namespace vm::files
