// The running-program check against the real process list and a fake one, and free disk space.
#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install/arp.hpp"
#include "platform/free_space.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vm::platform::RunningProcess;

// Each case checks the answer and whether the process list was read: calls() rising by 1 means one
// lookup, 0 means the name was turned down first. Matching ignores ASCII case and adds ".exe", so
// "halvexxp" finds "HALVEXXP.EXE" but "Halvex2024" misses the entry that lacks ".exe". Names with
// "-", one letter, a ".exe" ending, non-ASCII bytes, or nothing at all are never looked up.
TEST(ExeRunning, NamesCompareWithoutAsciiCaseAndBadNamesAreNeverLookedUp) {
  vm::platform::StaticProcessTable table(std::vector<RunningProcess>{{10, "explorer.exe"},
                                                                     {11, "HALVEXXP.EXE"},
                                                                     {12, "Halvex2024"},
                                                                     {13, "Tool-Box.exe"},
                                                                     {14, "\xc3\x84pp.exe"}});
  struct Case {
    std::string name;
    bool running;
    bool looks;  // whether the process list is taken at all
  };
  for (const Case& c : std::vector<Case>{
           {"HalvexXP", true, true},
           {"halvexxp", true, true},
           {"Explorer", true, true},
           {"Halvex2024", false, true},  // running without ".exe"
           {"Halvex", false, true},
           {"Tool-Box", false, false},
           {"H", false, false},
           {"Halvex.exe", false, false},
           {"\xc3\xa4pp", false, false},
           {"", false, false},
       }) {
    const int before = table.calls();
    EXPECT_EQ(vm::install::is_exe_running(table, c.name), c.running) << c.name;
    EXPECT_EQ(table.calls() - before, c.looks ? 1 : 0) << c.name;
  }

  // A table built from an error message stands for a process list that cannot be read, and
  // is_exe_running then answers false instead of failing.
  vm::platform::StaticProcessTable broken(std::string("no process list"));
  EXPECT_FALSE(vm::install::is_exe_running(broken, "HalvexXP"));
}

// A copy of `sleep` under a name longer than the kernel's 15-character process name.
class RealProcessTest : public ::testing::Test {
 protected:
  // The copy's file name is longer than 15 characters, and owner_all gives it the execute bit it
  // needs to be spawned.
  void SetUp() override {
    program = tmp / "VelmoraLongRunningProbe.exe";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
  }
  void TearDown() override { stop(); }

  // argv0 differs from the file name, so the test can tell a name taken from the executable from
  // one taken from the arguments. ptrs points into argv's strings, which must live until
  // posix_spawn returns, and ends with nullptr as exec requires.
  void start(const std::string& argv0) {
    std::vector<std::string> argv = {argv0, "60"};
    std::vector<char*> ptrs;
    for (auto& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, ptrs.data(), environ), 0);
    // The child runs `sleep` once exec has happened; wait until /proc shows the new program.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The check runs every 5 ms for up to 10 s. The error_code overload returns an empty path when
    // the link can't be read yet, so the loop just tries again.
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the child did not start";
  }
  // waitpid reaps the killed child so its /proc entry goes away. Setting pid to -1 makes the call
  // from TearDown a no-op after the test has already called stop().
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  vm::test::TempDir tmp;
  fs::path program;
  pid_t pid = -1;
};

TEST_F(RealProcessTest, AProgramIsFoundByItsWholeExecutableName) {
  const std::string name = "VelmoraLongRunningProbe";
  vm::platform::ProcProcessTable table;
  // The check runs before start(), so nothing runs under this name yet.
  EXPECT_FALSE(vm::install::is_exe_running(table, name));

  start("sleep");  // the name it runs under differs from its file
  std::string comm = vm::test::read_file("/proc/" + std::to_string(pid) + "/comm");
  EXPECT_EQ(comm, "VelmoraLongRunn\n");  // what the kernel keeps is cut to 15 characters

  auto list = table.running_processes();
  ASSERT_TRUE(list) << list.error();
  const auto me = std::ranges::find(*list, pid, &RunningProcess::pid);
  ASSERT_NE(me, list->end());
  // exe_name comes from the whole executable path. It is neither argv0 ("sleep") nor the shortened
  // comm.
  EXPECT_EQ(me->exe_name, "VelmoraLongRunningProbe.exe");

  EXPECT_TRUE(vm::install::is_exe_running(table, name));
  EXPECT_TRUE(vm::install::is_exe_running(table, "velmoralongrunningprobe"));
  // The 15-character name from comm is not a match, because the lookup uses the full executable
  // name.
  EXPECT_FALSE(vm::install::is_exe_running(table, "VelmoraLongRunn"));
  EXPECT_TRUE(vm::install::is_exe_running(vm::platform::system_process_table(), name));

  // A program deleted while it runs keeps its name.
  fs::remove(program);
  // The exe link now ends in " (deleted)", and the table strips that suffix, as the 124 entry
  // below also shows.
  EXPECT_TRUE(vm::install::is_exe_running(table, name));

  stop();
  EXPECT_FALSE(vm::install::is_exe_running(table, name));
}

// The fake /proc behaves as follows: 123 has no exe link, so the base name of cmdline's first
// NUL-ended argument is used. 124's link wins over its cmdline, and " (deleted)" is dropped. 125's
// empty cmdline is skipped. 126 has no trailing NUL. "self" and "12a" are not numbers, so they are
// ignored. That leaves 3 entries.
TEST(ProcProcessTable, FallsBackToTheCommandLineWhenTheExecutableCannotBeRead) {
  vm::test::TempDir proc;
  // The explicit length keeps the embedded NULs: 20 + 1 + 6 + 1 = 28. Without it the string would
  // end at the first NUL.
  vm::test::write_file(proc / "123" / "cmdline", std::string("/opt/apps/Halvex.exe\0--tray\0", 28));
  fs::create_directories(proc / "124");
  fs::create_symlink("/usr/lib/Other Program.exe (deleted)", proc / "124" / "exe");
  vm::test::write_file(proc / "124" / "cmdline", std::string("ignored\0", 8));
  vm::test::write_file(proc / "125" / "cmdline", "");  // a kernel thread: no name at all
  vm::test::write_file(proc / "126" / "cmdline", std::string("Plain.exe", 9));
  vm::test::write_file(proc / "self" / "cmdline", std::string("/bin/not-a-pid\0", 15));
  vm::test::write_file(proc / "12a" / "cmdline", std::string("/bin/not-a-pid\0", 15));

  auto list = vm::platform::ProcProcessTable(proc.path()).running_processes();
  ASSERT_TRUE(list) << list.error();
  std::ranges::sort(*list, {}, &RunningProcess::pid);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].pid, 123);
  EXPECT_EQ((*list)[0].exe_name, "Halvex.exe");
  EXPECT_EQ((*list)[1].pid, 124);
  EXPECT_EQ((*list)[1].exe_name, "Other Program.exe");
  EXPECT_EQ((*list)[2].exe_name, "Plain.exe");

  // A missing root is an error that carries the operating system's message.
  auto missing = vm::platform::ProcProcessTable(proc / "missing").running_processes();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// The free space is checked as a range, above zero and at most f_blocks × f_frsize, because it can
// change between the two calls.
TEST(FreeSpace, IsWhatTheVolumeLetsTheUserWrite) {
  vm::test::TempDir tmp;
  vm::platform::StatvfsFreeSpace space;
  auto free = space.available_bytes(tmp.path());
  ASSERT_TRUE(free) << free.error();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &st), 0);
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);

  auto missing = space.available_bytes(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
