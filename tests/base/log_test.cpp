/*
 * Tests the file logger. Each line is decimal Unix seconds, a space, a level padded to five
 * characters, a space and the message, ended by one newline. A FileLogger writes nothing until
 * open, which creates any missing folders and appends to an existing file. It keeps only Info and
 * above from the program's own targets, drops lines silently when it has no file, and must keep
 * lines from concurrent threads whole and in each thread's order. Each LogTest gets a fresh
 * temporary folder, with the log path under a logs folder that does not exist yet.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_time.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::log::FileLogger;
using vm::log::Level;
using vm::test::read_file;
using vm::test::read_lines;

// A target under the program's own name, so lines pass the target filter.
constexpr std::string_view kOwn = "velmora_manager_lib::x";

class LogTest : public ::testing::Test {
 protected:
  vm::test::TempDir tmp;
  fs::path file = tmp / "logs" / "manager.log";
};

TEST_F(LogTest, EachLineIsSecondsPaddedLevelAndMessage) {
  struct Case {
    Level level;
    std::string prefix;  // what stands between the seconds and the message
  };
  const std::vector<Case> cases = {
      {Level::Info, " INFO  "},
      {Level::Warn, " WARN  "},
      {Level::Error, " ERROR "},
  };
  FileLogger logger;
  logger.open(file);
  // The seconds are read before and after the writes, so each line's timestamp must fall between
  // the two.
  const std::uint64_t before = vm::unix_now();
  // The message holds % and braces, which must be written as they stand and not taken as a format.
  for (const Case& c : cases) logger.log(c.level, kOwn, "the message: 100% {x}");
  const std::uint64_t after = vm::unix_now();

  const std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& line = lines[i];
    // The first space ends the seconds; everything after it, that space included, must equal the
    // padded level and the message.
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string secs = line.substr(0, space);
    ASSERT_TRUE(std::regex_match(secs, std::regex("[0-9]+"))) << line;
    const std::uint64_t t = std::stoull(secs);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(line.substr(space), cases[i].prefix + "the message: 100% {x}");
  }
}

TEST_F(LogTest, FormatLineMatchesTheWrittenForm) {
  // The whole uint64 range prints in decimal, and an empty message leaves the padded level
  // followed directly by the newline.
  EXPECT_EQ(vm::log::format_line(1700000000, Level::Info, "a"), "1700000000 INFO  a\n");
  EXPECT_EQ(vm::log::format_line(0, Level::Warn, "b c"), "0 WARN  b c\n");
  EXPECT_EQ(vm::log::format_line(18446744073709551615ull, Level::Error, ""),
            "18446744073709551615 ERROR \n");
}

// A target passes only when it is exactly one of the program's own names, or one of them followed
// by "::". An empty target, a shorter name, a different case or an own name inside another path
// fails, and Debug and Trace are dropped even for own targets.
TEST_F(LogTest, OnlyTheProgramsOwnRecordsAtInfoOrAboveAreWritten) {
  struct Case {
    Level level;
    std::string target;
    bool written;
  };
  const std::vector<Case> cases = {
      {Level::Info, "velmora_manager_lib", true},
      {Level::Warn, "velmora_manager_lib::desktop", true},
      {Level::Error, "velmora_manager_lib::install::download", true},
      {Level::Info, "velmora_manager", true},
      {Level::Info, "velmora_manager_bin", true},
      {Level::Debug, "velmora_manager_lib", false},
      {Level::Trace, "velmora_manager_lib::commands", false},
      {Level::Error, "hyper::client", false},
      {Level::Warn, "reqwest::connect", false},
      {Level::Info, "tao::platform", false},
      {Level::Info, "", false},
      {Level::Info, "velmora", false},
      {Level::Info, "Velmora_manager_lib", false},
      {Level::Info, "my::velmora_manager_lib", false},
  };
  FileLogger logger;
  logger.open(file);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    logger.log(cases[i].level, cases[i].target, "case " + std::to_string(i));
  }
  std::map<std::string, bool> seen;
  // rfind finds the case tag at the end of each line, so the map records which cases reached the
  // file.
  for (const std::string& line : read_lines(file)) seen[line.substr(line.rfind("case "))] = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen.contains("case " + std::to_string(i)), cases[i].written)
        << "target '" << cases[i].target << "' level " << static_cast<int>(cases[i].level);
  }
  // enabled answers from the level alone: Info, Warn and Error pass, Debug and Trace do not.
  EXPECT_TRUE(logger.enabled(Level::Error));
  EXPECT_TRUE(logger.enabled(Level::Warn));
  EXPECT_TRUE(logger.enabled(Level::Info));
  EXPECT_FALSE(logger.enabled(Level::Debug));
  EXPECT_FALSE(logger.enabled(Level::Trace));
}

TEST_F(LogTest, OpeningCreatesTheFolderAndAppendsToAnExistingFile) {
  // A line from an earlier run must survive, which proves that open appends rather than truncates.
  vm::test::write_file(file, "1 INFO  from an earlier start\n");
  {
    FileLogger logger;
    logger.open(file);
    logger.log(Level::Info, kOwn, "second start");
  }
  FileLogger again;
  again.open(file);
  again.log(Level::Warn, kOwn, "third start");
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u) << read_file(file);
  EXPECT_EQ(lines[0], "1 INFO  from an earlier start");
  EXPECT_TRUE(lines[1].ends_with(" INFO  second start")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" WARN  third start")) << lines[2];

  FileLogger fresh;
  // Four folder levels are missing, and open must create every one of them.
  const fs::path deep = tmp / "a" / "b" / "c" / "manager.log";
  fresh.open(deep);
  fresh.log(Level::Info, kOwn, "x");
  EXPECT_TRUE(read_file(deep).ends_with(" INFO  x\n"));
}

// A logger with no file must take log calls without throwing and without writing anywhere.
TEST_F(LogTest, ALoggerWithoutAFileDropsLinesSilently) {
  FileLogger never_opened;
  EXPECT_NO_THROW(never_opened.log(Level::Warn, kOwn, "nowhere"));

  // The folder cannot be created when a file stands in its place.
  vm::test::write_file(tmp / "blocked", "a file");
  // tmp/blocked is a file, so the folder cannot be made under it, and the file must stay as it
  // was.
  FileLogger cannot_open;
  cannot_open.open(tmp / "blocked" / "manager.log");
  EXPECT_NO_THROW(cannot_open.log(Level::Error, kOwn, "nowhere"));
  EXPECT_EQ(read_file(tmp / "blocked"), "a file");

  // A file opened and closed again: later lines are dropped.
  FileLogger closed;
  closed.open(file);
  closed.log(Level::Info, kOwn, "kept");
  // After close the logger holds no file, so the next line is dropped.
  closed.close();
  closed.log(Level::Info, kOwn, "dropped");
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("kept"));
}

// Sixteen threads are released together by the latch and each writes 400 lines. Every line must
// match the full shape, and each thread's indexes must appear in order.
TEST_F(LogTest, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 16;
  constexpr int kLines = 400;
  // Long messages make a torn or interleaved write easy to see.
  const std::string padding(300, '.');
  FileLogger logger;
  logger.open(file);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        logger.log(t % 2 == 0 ? Level::Info : Level::Warn, kOwn,
                   "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  // The 300 dots must all be present, so a line cut short or merged with another fails the match.
  const std::regex shape("[0-9]+ (INFO |WARN ) thread ([0-9]+) line ([0-9]+) \\.{300}");
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> lines = read_lines(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    const int t = std::stoi(m[2]);
    const int i = std::stoi(m[3]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " lines out of order";
    next[t] = i + 1;
  }
  // Each thread's next index must reach 400, so no line is missing.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
