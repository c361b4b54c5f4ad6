// The retirement's Linux layer end to end: a real old-manager folder, registry emulation, launcher
// shortcuts and Run values in a temporary folder; inspection, removal, roll-back, and crashes (a
// forked child killed before each of its file changes, then its recovery killed the same way)
// followed by further runs.
#include "migration/retirement_linux.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "migration/legacy_values.hpp"
#include "platform/authenticode.hpp"
#include "platform/linux/registry_store.hpp"
#include "platform/processes.hpp"
#include "platform/shell_links.hpp"
#include "support/fifo.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
namespace text = retirement_text;
using platform::Hive;
using platform::RegistryValue;

constexpr std::string_view kSubject = "CN=Velmora Software Ltd., O=Velmora Software Ltd., C=SE";

// A program file's "signature" is its first line: "signed <subject>" is a valid signature by that
// subject, whose common name is the value of a leading "CN=" part; anything else reads as not
// signed.
std::expected<platform::FileSignature, std::string> first_line_signature(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  const std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.starts_with("signed ")) {
    return platform::FileSignature{platform::SignatureStatus::NotSigned, {}, {}};
  }
  const std::string subject = line.substr(7);
  std::vector<std::string> names;
  if (subject.starts_with("CN=")) names.push_back(subject.substr(3, subject.find(", ") - 3));
  return platform::FileSignature{platform::SignatureStatus::Valid, subject, names};
}

// Everything the retirement may touch, as bytes.
struct Snapshot {
  std::optional<std::map<std::string, std::string>>
      folder;  // relative path -> bytes ("/" for dirs)
  std::optional<std::map<std::string, RegistryValue>> registration;
  std::map<std::string, std::string> links;  // path -> bytes, present ones only
  std::map<std::string, RegistryValue> run;
  bool operator==(const Snapshot&) const = default;
};

// How a snapshot shows a FIFO, which is never opened.
constexpr std::string_view kFifo = "<FIFO>";

// A file's bytes, "/" for a folder, `kFifo` for a FIFO (links followed); none when it is missing.
std::optional<std::string> contents(const fs::path& p) {
  const fs::file_status s = fs::status(p);
  if (!fs::exists(s)) return std::nullopt;
  if (fs::is_directory(s)) return "/";
  if (fs::is_fifo(s)) return std::string(kFifo);
  return test::read_file(p);
}

std::optional<std::map<std::string, std::string>> tree(const fs::path& dir) {
  if (!fs::exists(dir)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = contents(e.path()).value();
  }
  return out;
}

std::optional<std::map<std::string, RegistryValue>> key_values(platform::Registry& reg,
                                                               std::string_view key) {
  auto names = reg.value_names(Hive::CurrentUser, key);
  if (!names) return std::nullopt;
  std::map<std::string, RegistryValue> out;
  for (const auto& n : *names) out.emplace(n, reg.read_value(Hive::CurrentUser, key, n).value());
  return out;
}

// The folder for this file's tests: in memory when the machine has a shared-memory folder, so
// the flushes of the thousands of runs of the crash test cost nothing (a killed process leaves the
// same files there), else the system's temporary folder. Each test process works in a folder
// named by its process id, removed when the process ends; one left by a test process that did not
// end on its own (killed at a time limit) is removed by the next test process that starts.
constexpr std::string_view kWorkingPrefix = "velmora-retirement-";

// Removes the working folders in `base` of test processes that have ended.
void remove_folders_of_ended_processes(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kWorkingPrefix)) continue;
    pid_t owner = 0;
    const char* end = name.data() + name.size();
    const auto [stop, err] = std::from_chars(name.data() + kWorkingPrefix.size(), end, owner);
    if (err != std::errc() || stop != end || owner <= 0) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
}

class WorkingFolder {
 public:
  WorkingFolder() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    remove_folders_of_ended_processes(base);
    path_ = base / (std::string(kWorkingPrefix) + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  // Runs at the test process's exit only: the forked children end with _exit.
  ~WorkingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path working_folder() {
  static const WorkingFolder folder;
  return folder.path();
}

class Retirement : public ::testing::Test {
 public:
  void SetUp() override {
    places_.local_app_data = dir_ / "local";
    places_.guarded_folders = {dir_ / "home", dir_ / "roaming", dir_ / "local"};
    places_.programs_folder = dir_ / "data" / "applications";
    places_.desktop_folder = dir_ / "home" / "Desktop";
    places_.link_name = platform::shell_link_file_name(kOldManagerApp);
    for (const fs::path& p :
         {places_.local_app_data, places_.programs_folder, places_.desktop_folder}) {
      fs::create_directories(p);
    }
  }

  fs::path root() const { return dir_ / "local" / "CorvaneManager"; }
  fs::path backup() const { return root().string() + ".migration-backup"; }
  fs::path record_path() const { return root().string() + ".migration-transaction.json"; }
  fs::path exe() const { return root() / "CorvaneManager.exe"; }
  fs::path programs_link() const { return places_.programs_folder / places_.link_name; }
  fs::path desktop_link() const { return places_.desktop_folder / places_.link_name; }

  void write_link(const fs::path& path, const fs::path& target) {
    platform::ShellLink link{"CorvaneManager", target, std::nullopt, "corvane-manager",
                             std::nullopt};
    ASSERT_TRUE(platform::write_shell_link(path, link).has_value());
  }

  // A complete old manager at `folder`.
  void install(const fs::path& folder) {
    test::write_file(folder / "CorvaneManager.exe", "signed " + std::string(kSubject) + "\nMZ...");
    test::write_file(folder / "settings.ini", "[ui]\ntray=1\n");
    test::write_file(folder / "lib" / "deep" / "engine.dll", std::string(3000, '\x7f'));
    fs::create_directories(folder / "empty");
    const std::string_view key = kLegacyUninstallKey;
    ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, key));
    const auto put = [&](std::string_view name, const RegistryValue& v) {
      ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, key, name, v));
    };
    put("DisplayName", RegistryValue::string("Velmora Manager"));
    put("Publisher", RegistryValue::string("Velmora"));
    put("InstallLocation", RegistryValue::string(folder.string()));
    put("DisplayVersion", RegistryValue::string("3.4.1"));
    put("UninstallString", RegistryValue::expand_string("\"%LOCALAPPDATA%\\x\\uninstall.exe\""));
    put("EstimatedSize", RegistryValue::dword(81234));
    put("Tags", RegistryValue::multi_string({"a", "b"}));
    put("Blob", RegistryValue::binary({0, 1, 254, 255}));
    put("PSLike", RegistryValue::qword(1ULL << 40));
    write_link(programs_link(), folder / "CorvaneManager.exe");
    write_link(desktop_link(), folder / "CorvaneManager.exe");
    ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, kLegacyRunKey));
    ASSERT_TRUE(reg_.write_value(
        Hive::CurrentUser, kLegacyRunKey, "Corvane",
        RegistryValue::string("\"" + (folder / "CorvaneManager.exe").string() + "\" --tray")));
    ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyRunKey, "Other",
                                 RegistryValue::string("/usr/bin/other --quiet")));
  }

  Snapshot snapshot(const fs::path& folder) {
    Snapshot s;
    s.folder = tree(folder);
    s.registration = key_values(reg_, kLegacyUninstallKey);
    for (const fs::path& l : {programs_link(), desktop_link()}) {
      if (auto bytes = contents(l)) s.links[l.string()] = *bytes;
    }
    s.run = key_values(reg_, kLegacyRunKey).value_or(std::map<std::string, RegistryValue>{});
    return s;
  }

  static std::unique_ptr<platform::StaticProcessTable> no_processes() {
    return std::make_unique<platform::StaticProcessTable>(std::vector<platform::RunningProcess>{});
  }

  // Starts over with an empty temporary folder.
  void reset() {
    fs::remove_all(dir_.path());
    SetUp();
    processes_ = no_processes();
  }

  LinuxRetirement layer(LinuxRetirement::ChangeHook hook = {}) {
    return LinuxRetirement(reg_, *processes_, first_line_signature, places_, std::move(hook));
  }
  std::expected<std::string, std::string> run(bool removal, LinuxRetirement::ChangeHook hook = {}) {
    return layer(std::move(hook)).run(removal);
  }

  static std::expected<std::string, std::string> failed(std::string_view message) {
    return std::unexpected(std::string(message) + "\n");
  }

  // Fully retired: folder moved aside whole, with the receipt; registration, shortcuts and the old
  // manager's Run value gone; the other Run value kept.
  void expect_retired(const Snapshot& before) {
    const Snapshot now = snapshot(root());
    EXPECT_FALSE(now.folder.has_value());
    EXPECT_FALSE(now.registration.has_value());
    EXPECT_TRUE(now.links.empty());
    EXPECT_EQ(now.run.size(), 1u);
    EXPECT_TRUE(now.run.contains("Other"));
    auto moved = tree(backup()).value_or(std::map<std::string, std::string>{});
    const auto receipt = json::parse_strict(moved[std::string(kReceiptName)]);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ((*receipt)["complete"], true);
    EXPECT_EQ((*receipt)["original"], root().string());
    const auto copy = json::parse_strict(moved[std::string(kRegistrationCopyName)]);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)["InstallLocation"],
              before.registration->at("InstallLocation").as_string().value());
    EXPECT_FALSE(copy->contains("PSLike"));
    moved.erase(std::string(kReceiptName));
    moved.erase(std::string(kRegistrationCopyName));
    EXPECT_EQ(moved, *before.folder);
  }

  // The runs after a crash: the first ends with the old manager retired, or restores it whole and
  // says so, after which the next one retires it.
  void expect_next_runs_retire(const Snapshot& before) {
    std::expected<std::string, std::string> answer = run(true);
    if (answer == failed(text::kInterruptedRecovered)) {
      EXPECT_EQ(snapshot(root()), before) << "a recovery must restore everything";
      answer = run(true);
    }
    EXPECT_EQ(answer, "");
    expect_retired(before);
  }

  std::string record_phase() {
    return json::parse_strict(test::read_file(record_path())).value()["phase"].get<std::string>();
  }

  test::TempDir dir_{working_folder()};
  platform::RegistryStore reg_{dir_ / "registry"};
  std::unique_ptr<platform::StaticProcessTable> processes_ = no_processes();
  RetirementPlaces places_;
};

TEST_F(Retirement, InspectsThenRetiresThenAnswersDoneAgain) {
  install(root());
  const Snapshot before = snapshot(root());

  EXPECT_EQ(run(false), "");
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_FALSE(fs::exists(record_path()));

  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_EQ(record_phase(), "prepared");
  const auto record = json::parse_strict(test::read_file(record_path())).value();
  EXPECT_EQ(record["links"].size(), 2u);
  EXPECT_EQ(record["startup"].size(), 1u);
  EXPECT_EQ(record["startup"][0]["name"], "Corvane");
  EXPECT_EQ(record["registration"].size(), 9u);

  // Done already: both modes end with no output and change nothing.
  const Snapshot after = snapshot(root());
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(snapshot(root()), after);
}

TEST_F(Retirement, InspectionAndRemovalStopWithTheirMessagesBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(Retirement&)> arrange;
    std::expected<std::string, std::string> answer;
  };
  const auto set_value = [](Retirement& t, std::string_view key, std::string_view name,
                            const RegistryValue& v) {
    ASSERT_TRUE(t.reg_.write_value(Hive::CurrentUser, key, name, v));
  };
  const std::vector<Case> cases = {
      {"registration not recognised",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "Publisher", RegistryValue::string("velmora"));
       },
       failed(text::kRegistrationUnverified)},
      {"linked folder above",
       [&](Retirement& t) {
         fs::remove_all(t.root());
         t.install(t.dir_ / "real" / "CorvaneManager");
         fs::create_directory_symlink(t.dir_ / "real", t.dir_ / "linked");
         const fs::path linked = t.dir_ / "linked" / "CorvaneManager";
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string(linked.string()));
         t.write_link(t.programs_link(), linked / "CorvaneManager.exe");
         t.write_link(t.desktop_link(), linked / "CorvaneManager.exe");
       },
       failed(text::kLinkedFolder)},
      {"link inside",
       [](Retirement& t) { fs::create_symlink("/etc/hostname", t.root() / "lib" / "hosts"); },
       failed(text::kLinkedInside)},
      {"old manager running",
       [](Retirement& t) {
         t.processes_ = std::make_unique<platform::StaticProcessTable>(
             std::vector<platform::RunningProcess>{{42, "corvanemanager.exe"}});
       },
       failed(text::kManagerRunning)},
      {"shortcut pointing elsewhere",
       [](Retirement& t) {
         fs::remove(t.desktop_link());
         t.write_link(t.desktop_link(), "/usr/bin/other");
       },
       failed(text::kShortcutElsewhere)},
      {"a second installation",
       [&](Retirement& t) { t.install(t.dir_ / "second" / "CorvaneManager"); },
       failed(text::kSecondInstallation)},
      {"executable missing", [](Retirement& t) { fs::remove(t.exe()); },
       std::string(kLegacyExecutableMissing) + "\n"},
      {"stale registration, no folder", [](Retirement& t) { fs::remove_all(t.root()); },
       std::string(kLegacyExecutableMissing) + "\n"},
      {"not signed", [](Retirement& t) { test::write_file(t.exe(), "MZ"); },
       failed("The old Manager signature could not be verified (Windows status: NotSigned). The "
              "old Manager has been kept.")},
      {"foreign publisher",
       [](Retirement& t) { test::write_file(t.exe(), "signed CN=Someone Else, O=Velmora\nMZ"); },
       failed(text::kUnknownPublisher)},
      {"registration missing",
       [](Retirement& t) {
         ASSERT_TRUE(t.reg_.delete_tree(Hive::CurrentUser, kLegacyUninstallKey));
       },
       failed(text::kRegistrationMismatch)},
      {"not a dedicated folder",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string((t.dir_ / "local" / "Corvane").string()));
       },
       failed(text::kNotDedicated)},
      {"relative location",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string("local/CorvaneManager"));
       },
       failed(text::kLocationInvalid)},
      {"location on another host's share",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string("//server/share/CorvaneManager"));
       },
       failed(text::kLocationInvalid)},
      {"location holding a user folder",
       [&](Retirement& t) { t.places_.guarded_folders.push_back(t.root() / "Documents"); },
       failed(text::kIncludesUserFolder)},
  };
  for (const Case& c : cases) {
    for (bool removal : {false, true}) {
      SCOPED_TRACE(c.name + (removal ? " (removal)" : " (inspection)"));
      reset();
      install(root());
      c.arrange(*this);
      const Snapshot before = snapshot(root());
      EXPECT_EQ(run(removal), c.answer);
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_FALSE(fs::exists(record_path()));
      EXPECT_FALSE(fs::exists(backup()));
    }
  }
}

TEST_F(Retirement, ReadsALocationWithATrailingSeparatorAsTheFolder) {
  install(root());
  ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyUninstallKey, "InstallLocation",
                               RegistryValue::string(root().string() + "//")));
  const Snapshot before = snapshot(root());
  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_EQ(json::parse_strict(test::read_file(record_path())).value()["original"],
            root().string());
}

TEST_F(Retirement, RefusesARecoveryRecordThatDoesNotMatch) {
  const auto record = [&](std::string original, std::string phase, json::Json links,
                          json::Json startup) {
    return json::Json{{"version", 1},   {"original", original},
                      {"phase", phase}, {"registration", json::Json::array()},
                      {"links", links}, {"startup", startup}};
  };
  const std::string other = (dir_ / "elsewhere" / "CorvaneManager").string();
  const auto no = json::Json::array();
  const std::string bad_exe = "/usr/bin/other";
  const struct {
    std::string name;
    std::string bytes;
    std::string_view message;
  } cases[] = {
      {"another folder", record(other, "prepared", no, no).dump(), text::kLocationChanged},
      {"unknown phase", record(root().string(), "done", no, no).dump(), text::kRecordInvalid},
      {"not JSON", "{\"version\": 1,", text::kRecordUnreadable},
      {"JSON but not an object", "[1]", text::kRecordInvalid},
      {"a list holding a record",
       json::Json::array({record(root().string(), "prepared", no, no)}).dump(),
       text::kRecordInvalid},
      {"a foreign shortcut",
       record(root().string(), "prepared",
              json::Json::array({{{"path", "/tmp/evil.desktop"}, {"bytes", ""}}}), no)
           .dump(),
       text::kUnexpectedShortcut},
      {"a foreign startup program",
       record(root().string(), "prepared", no,
              json::Json::array({{{"name", "Corvane"}, {"kind", "String"}, {"value", bad_exe}}}))
           .dump(),
       text::kUnexpectedStartup},
  };
  install(root());
  const Snapshot before = snapshot(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(record_path(), c.bytes);
    EXPECT_EQ(run(true), failed(c.message));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(test::read_file(record_path()), c.bytes);
  }
}

// The change points of one removal, in order.
const std::vector<std::string_view> kRemovalPoints = {
    change_point::kRecordSaved,         change_point::kMoved,
    change_point::kRegistrationCopied,  change_point::kShortcutRemoved,
    change_point::kShortcutRemoved,     change_point::kRunValueRemoved,
    change_point::kRegistrationRemoved, change_point::kReceiptWritten,
};

TEST_F(Retirement, RollsBackAFailureAfterTheMoveInTheSameRun) {
  install(root());
  const Snapshot before = snapshot(root());
  for (std::size_t fail_at = 2; fail_at + 1 < kRemovalPoints.size(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    std::size_t calls = 0;
    const auto answer = run(true, [&](std::string_view) -> std::expected<void, std::string> {
      if (calls++ == fail_at) return std::unexpected(std::string("disk on fire"));
      return {};
    });
    EXPECT_EQ(answer, failed("disk on fire"));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(record_phase(), "rolled-back");
  }
  // A rolled-back record is a fresh start; saving over it keeps it as ".previous".
  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_TRUE(fs::exists(record_path().string() + ".previous"));
}

// The time one forked child of these tests may take; a run takes milliseconds.
constexpr std::chrono::milliseconds kChildTimeLimit{60'000};

// Kills a forked child that has not ended by its time limit, so that a child that hangs fails its
// test instead of holding it up. The child is reached through a process handle, so a child reaped
// in the meantime is never confused with another process given its id.
class ChildDeadline {
 public:
  ChildDeadline(pid_t pid, std::chrono::milliseconds limit)
      : limit_(limit),
        handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        watchdog_([this] {
          std::unique_lock lock(mutex_);
          if (!ended_changed_.wait_for(lock, limit_, [&] { return ended_; })) {
            expired_ = true;
            ::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0);
          }
        }) {
    if (handle_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  }
  ~ChildDeadline() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    watchdog_.join();
    if (handle_ >= 0) ::close(handle_);
  }
  ChildDeadline(const ChildDeadline&) = delete;
  ChildDeadline& operator=(const ChildDeadline&) = delete;

  // Whether the child was killed for taking too long (a failure of the test, added here).
  bool expired() {
    const std::lock_guard lock(mutex_);
    if (expired_) {
      ADD_FAILURE() << "a forked child was still running after " << limit_.count() << " ms";
    }
    return expired_;
  }

 private:
  std::chrono::milliseconds limit_;
  int handle_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool expired_ = false;
  std::thread watchdog_;
};

// Waits for the next change of the forked child's state, again only when a signal interrupted the
// wait. False, with the failure added, when there is nothing to wait for.
bool wait_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return true;
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return false;
    }
  }
}

// Runs `work` in a forked child that ends with _exit whatever happens, so that the child never
// goes on into the rest of the test program; an exception ends it with code 92.
[[noreturn]] void run_child(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    ::_exit(92);
  }
  ::_exit(0);
}

// Runs one removal in a forked child that is killed (SIGKILL) at its `kill_at`-th change point.
// Answers whether the child was killed there (false: the run ended before that point).
bool removal_killed_at_point(
    std::size_t kill_at, const std::function<LinuxRetirement(LinuxRetirement::ChangeHook)>& make) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_child([&] {
      std::size_t calls = 0;
      LinuxRetirement layer = make([&](std::string_view) -> std::expected<void, std::string> {
        if (calls++ == kill_at) ::kill(::getpid(), SIGKILL);
        return {};
      });
      (void)layer.run(true);
    });
  }
  ChildDeadline deadline(pid, kChildTimeLimit);
  int status = 0;
  if (!wait_child(pid, status) || deadline.expired()) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Makes the system stop this process for its tracer before each system call that can change a
// file or a folder (writes, opens that create or truncate, renames, links, removals, new folders,
// size changes, in-kernel copies) and let every other call run untraced.
void trace_file_changes() {
  const std::vector<long> changing = {
      SYS_openat2,  SYS_write,     SYS_pwrite64,  SYS_writev,          SYS_pwritev,  SYS_pwritev2,
      SYS_renameat, SYS_renameat2, SYS_linkat,    SYS_symlinkat,       SYS_unlinkat, SYS_mkdirat,
      SYS_truncate, SYS_ftruncate, SYS_fallocate, SYS_copy_file_range, SYS_sendfile,
#ifdef SYS_open
      SYS_creat,    SYS_rename,    SYS_link,      SYS_symlink,         SYS_unlink,   SYS_mkdir,
      SYS_rmdir,
#endif
  };
  // An open, with the index of its flags among its arguments.
  const std::vector<std::pair<long, int>> opens = {
      {SYS_openat, 2},
#ifdef SYS_open
      {SYS_open, 1},
#endif
  };
  const auto nr_at = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
  // Jumps to the two final instructions are filled in once the program's length is known.
  std::vector<sock_filter> program;
  std::vector<std::size_t> to_trace;  // instructions jumping there when their test holds
  std::vector<std::size_t> to_allow;  // instructions jumping there when it does not
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at));
  for (const auto& [nr, flags] : opens) {
    // Not this call: skip the two instructions that test its flags.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                               static_cast<std::uint32_t>(offsetof(seccomp_data, args[flags]))));
    to_trace.push_back(program.size());
    to_allow.push_back(program.size());
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT | O_TRUNC, 0, 0));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at));
  }
  for (long nr : changing) {
    to_trace.push_back(program.size());
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 0));
  }
  const std::size_t allow = program.size();
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const std::size_t trace = program.size();
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  for (std::size_t at : to_trace) program[at].jt = static_cast<std::uint8_t>(trace - at - 1);
  for (std::size_t at : to_allow) program[at].jf = static_cast<std::uint8_t>(allow - at - 1);
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    ::_exit(91);
  }
}

// Runs `work` in a forked child traced by this process and kills the child (SIGKILL) as it is
// about to make its `kill_before`-th file change (counted from 0), so it ends with exactly that
// many changes made, as a crash between two calls leaves it. Answers whether the child was killed
// (false: it ended with fewer changes).
bool killed_before_change(std::size_t kill_before, const std::function<void()>& work,
                          std::chrono::milliseconds limit = kChildTimeLimit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(90);
    ::raise(SIGSTOP);
    trace_file_changes();
    run_child(work);
  }
  ChildDeadline deadline(pid, limit);
  int status = 0;
  const auto next_state = [&] { return wait_child(pid, status) && !deadline.expired(); };
  if (!next_state()) return false;
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << "the traced child did not start (status " << status << ")";
    return false;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
  std::size_t changes = 0;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_CONT, pid, nullptr, deliver);
    if (!next_state()) return false;
    deliver = 0;
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the traced child could not set up its tracing";
      return false;
    }
    if (WIFSIGNALED(status)) return false;
    if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      deliver = WSTOPSIG(status);  // a signal of the child's own, passed on
      continue;
    }
    if (changes++ == kill_before) {
      ::kill(pid, SIGKILL);
      return next_state();
    }
  }
}

TEST(CrashTestChildren, AChildThatHangsFailsTheTestAndNoWaitRunsForever) {
  // A traced child that never ends is killed at its time limit and reported.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(killed_before_change(
                              0,
                              [] {
                                for (;;) ::pause();
                              },
                              std::chrono::milliseconds(200))),
                          "still running after");
  // A wait for a process that is not a child of this one ends at once.
  int status = 0;
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(wait_child(::getppid(), status)), "waitpid");
}

TEST(CrashTestFolders, AFolderLeftByAnEndedTestProcessIsRemoved) {
  const test::TempDir base;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_TRUE(wait_child(ended, status));
  const fs::path left = base / (std::string(kWorkingPrefix) + std::to_string(ended));
  const fs::path running = base / (std::string(kWorkingPrefix) + std::to_string(::getpid()));
  const fs::path other = base / "velmora-test-kept";
  for (const fs::path& p : {left, running, other}) test::write_file(p / "local" / "x", "x");
  remove_folders_of_ended_processes(base.path());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running / "local" / "x"));
  EXPECT_TRUE(fs::exists(other / "local" / "x"));
}

TEST_F(Retirement, EveryCrashEndsFullyInPlaceOrFullyRetired) {
  const auto removal = [&] { (void)run(true); };
  const test::TempDir saved{working_folder()};
  const fs::path crashed = saved / "crashed";
  // A removal killed before each of its file changes in turn; for each, the next run (the recovery,
  // or a fresh removal) killed before each of its own changes in turn, from the same crashed state.
  // The run after them must end with the old manager retired, or restore it whole and say so,
  // after which a run retires it.
  std::size_t pairs = 0;
  for (std::size_t first = 0;; ++first) {
    reset();
    install(root());
    const Snapshot before = snapshot(root());
    if (!killed_before_change(first, removal)) break;
    fs::remove_all(crashed);
    fs::copy(dir_.path(), crashed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (std::size_t second = 0;; ++second) {
      SCOPED_TRACE(testing::Message()
                   << "killed before change " << first << ", recovery before change " << second);
      if (second > 0) {
        fs::remove_all(dir_.path());
        fs::copy(crashed, dir_.path(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
      const bool second_killed = killed_before_change(second, removal);
      ++pairs;
      // A receipt is there whole or not at all.
      if (fs::exists(backup() / kReceiptName)) {
        const auto receipt = json::parse_strict(test::read_file(backup() / kReceiptName));
        EXPECT_TRUE(receipt && (*receipt)["complete"] == true) << "a receipt cut short";
      }

      expect_next_runs_retire(before);
      if (HasFailure()) return;
      if (!second_killed) break;
    }
  }
  // The tracing saw the changes: a removal and its recovery make dozens of them.
  EXPECT_GT(pairs, 1000u);
  RecordProperty("crash_pairs", static_cast<int>(pairs));
}

TEST_F(Retirement, EveryCrashDuringARollBackEndsFullyInPlaceOrFullyRetired) {
  // A removal that fails at each step after the move rolls back in the same run; killed before each
  // of its file changes in turn (those of the roll-back among them), the run after it must end
  // with the old manager retired, or restore it whole and say so, after which a run retires it.
  for (std::size_t fail_at = 2; fail_at < kRemovalPoints.size(); ++fail_at) {
    const auto failing_removal = [&] {
      std::size_t calls = 0;
      (void)run(true, [&](std::string_view) -> std::expected<void, std::string> {
        if (calls++ == fail_at) return std::unexpected(std::string("disk on fire"));
        return {};
      });
    };
    for (std::size_t crash = 0;; ++crash) {
      SCOPED_TRACE(testing::Message() << "failed at " << kRemovalPoints[fail_at]
                                      << ", killed before change " << crash);
      reset();
      install(root());
      const Snapshot before = snapshot(root());
      const bool killed = killed_before_change(crash, failing_removal);
      expect_next_runs_retire(before);
      if (HasFailure()) return;
      if (!killed) break;
    }
  }
}

TEST_F(Retirement, AReceiptCutShortCountsAsMissing) {
  const struct {
    std::string name;
    std::string bytes;
    bool torn;
  } cases[] = {
      {"empty", "", true},
      {"cut short", "{\"complete\": true, \"orig", true},
      {"complete for another folder", R"({"complete": true, "original": "/elsewhere"})", false},
      {"not complete", R"({"complete": false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    install(root());
    const Snapshot before = snapshot(root());
    ASSERT_EQ(run(true), "");
    test::write_file(backup() / kReceiptName, c.bytes);
    const Snapshot retired = snapshot(root());
    if (c.torn) {
      // Proof of nothing: the retirement is rolled back from its undo record, then done again.
      EXPECT_EQ(run(true), failed(text::kInterruptedRecovered));
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_EQ(run(true), "");
      expect_retired(before);
    } else {
      EXPECT_EQ(run(true), failed(text::kPreviousNeedsReview));
      EXPECT_EQ(snapshot(root()), retired);
      EXPECT_EQ(test::read_file(backup() / kReceiptName), c.bytes);
    }
  }
}

TEST_F(Retirement, AFifoInPlaceOfAFileOfTheRetirementIsAnsweredAtOnce) {
  // A FIFO that nobody writes to or reads from, where a run reads or writes one of its files, or
  // where a shortcut is: every run answers at once. What cannot be read stops the run before any
  // change; a file the run writes anew replaces it; a file the run writes into the moved folder
  // fails that step, which is rolled back.
  enum class Then { Kept, RolledBack, Retired };
  struct Case {
    std::string name;
    bool beside_a_retirement;
    // Where the FIFO is made (whatever was there is removed first).
    std::function<fs::path(const Retirement&)> place;
    // Where it is while a removal reaches it: a FIFO in the folder is moved with it.
    std::function<fs::path(const Retirement&)> reached;
    std::expected<std::string, std::string> inspection;
    std::expected<std::string, std::string> removal;
    Then after_removal;
  };
  const auto in_folder = [](std::string name) {
    return [name](const Retirement& t) { return t.root() / name; };
  };
  const auto in_backup = [](std::string name) {
    return [name](const Retirement& t) { return t.backup() / name; };
  };
  const auto record = [](const Retirement& t) { return t.record_path(); };
  const auto record_tmp = [](const Retirement& t) {
    return fs::path(t.record_path().string() + ".tmp");
  };
  const std::string receipt_tmp = std::string(kReceiptName) + ".tmp";
  const std::string copy = std::string(kRegistrationCopyName);
  const std::vector<Case> cases = {
      {"the undo record", false, record, record, failed(text::kRecordUnreadable),
       failed(text::kRecordUnreadable), Then::Kept},
      {"the receipt beside a completed retirement", true, in_backup(std::string(kReceiptName)),
       in_backup(std::string(kReceiptName)), failed(text::kPreviousNeedsReview),
       failed(text::kPreviousNeedsReview), Then::Kept},
      {"a shortcut", false, [](const Retirement& t) { return t.desktop_link(); },
       [](const Retirement& t) { return t.desktop_link(); }, failed(text::kShortcutElsewhere),
       failed(text::kShortcutElsewhere), Then::Kept},
      {"the registration copy, in the old manager's folder", false, in_folder(copy),
       in_backup(copy), "", failed((backup() / copy).string() + ": not a regular file"),
       Then::RolledBack},
      {"the undo record's temporary file", false, record_tmp, record_tmp, "", "", Then::Retired},
      {"the receipt's temporary file, in the old manager's folder", false, in_folder(receipt_tmp),
       in_backup(receipt_tmp), "", "", Then::Retired},
  };
  for (const Case& c : cases) {
    for (const bool removal : {false, true}) {
      SCOPED_TRACE(c.name + (removal ? " (removal)" : " (inspection)"));
      reset();
      install(root());
      // The old manager as it was before the FIFO was made.
      const Snapshot installed = snapshot(root());
      if (c.beside_a_retirement) {
        ASSERT_EQ(run(true), "");
      }
      const fs::path fifo = c.place(*this);
      fs::remove(fifo);
      test::make_fifo(fifo);
      const Snapshot before = snapshot(root());
      const auto backup_before = tree(backup());
      const auto record_before = contents(record_path());

      const fs::path reached = c.reached(*this);
      const auto answer = test::without_waiting_on(reached, [&] { return run(removal); });
      EXPECT_EQ(answer, removal ? c.removal : c.inspection);
      const Then then = removal ? c.after_removal : Then::Kept;
      if (then == Then::Kept) {
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_EQ(tree(backup()), backup_before);
        EXPECT_EQ(contents(record_path()), record_before);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
        continue;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(reached))) << "a FIFO at " << reached;
      if (then == Then::RolledBack) {
        // Whole, as installed: what has the copy's name goes, as the run's own copy would.
        EXPECT_EQ(snapshot(root()), installed);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_EQ(record_phase(), "rolled-back");
        EXPECT_EQ(run(true), "");
      }
      expect_retired(installed);
    }
  }
}

TEST_F(Retirement, ARegistrationTooLargeForItsRecordIsRefusedBeforeAnyChange) {
  // The undo record is only written where a later run can read it back.
  install(root());
  ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyUninstallKey, "Blob",
                               RegistryValue::binary(std::vector<std::uint8_t>(2 << 20, 0xab))));
  const Snapshot before = snapshot(root());
  EXPECT_EQ(run(true), failed("The migration recovery record would be larger than 16 MiB. All "
                              "files have been kept."));
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(Retirement, FinishesARollBackThatStoppedWhileWritingTheRegistration) {
  // As a roll-back leaves it when it stops after writing some registry values back: the folder in
  // place, the key holding those values only, shortcuts and Run value still gone. The name alone;
  // or the name and the publisher but no location yet, as a roll-back that wrote the values in
  // the record's order could leave it.
  const std::vector<std::string> name_only = {"DisplayName"};
  const std::vector<std::string> without_location = {"DisplayName", "Publisher"};
  const struct {
    std::vector<std::string> written;
    std::string phase;
    std::string_view refusal;  // empty: the roll-back is finished
  } cases[] = {
      {name_only, "prepared", ""},
      {without_location, "prepared", ""},
      // A record that says the roll-back ended does not vouch for a registration it did not write.
      {name_only, "rolled-back", text::kRegistrationUnverified},
      {without_location, "rolled-back", text::kLocationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written.size() << " values, " << c.phase);
    reset();
    install(root());
    const Snapshot before = snapshot(root());
    ASSERT_EQ(run(true), "");
    fs::remove(backup() / kReceiptName);
    fs::remove(backup() / kRegistrationCopyName);
    fs::rename(backup(), root());
    ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, kLegacyUninstallKey));
    for (const std::string& name : c.written) {
      ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyUninstallKey, name,
                                   before.registration->at(name)));
    }
    json::Json record = json::parse_strict(test::read_file(record_path())).value();
    record["phase"] = c.phase;
    test::write_file(record_path(), record.dump());
    const Snapshot half = snapshot(root());

    if (c.refusal.empty()) {
      // The record holds everything: the roll-back is finished, then the retirement done afresh.
      EXPECT_EQ(run(false), failed(text::kInterruptedRecovered));
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_EQ(run(true), "");
      expect_retired(before);
    } else {
      EXPECT_EQ(run(true), failed(c.refusal));
      EXPECT_EQ(snapshot(root()), half);
    }
  }
}

TEST_F(Retirement, AKeyBesideACompletedRetirementIsReadAsItIsAndChangesNothing) {
  // A completed retirement leaves its undo record "prepared" too, with the receipt in the backup.
  // A key that turns up at the registration's place afterwards is no roll-back that stopped
  // half-way (a roll-back takes the receipt away before anything goes back): it is read as it is
  // and refused, in both modes, with the old manager at the default place or elsewhere.
  const auto sz = [](std::string_view s) { return RegistryValue::string(std::string(s)); };
  const struct {
    std::string name;
    std::vector<std::pair<std::string, RegistryValue>> values;
    std::string_view refusal;
  } keys[] = {
      {"an empty key", {}, text::kRegistrationUnverified},
      {"another program's values",
       {{"DisplayName", sz("Other App")},
        {"Publisher", sz("Other Maker")},
        {"InstallLocation", sz("/opt/other")}},
       text::kRegistrationUnverified},
      // Recognised, so its location is read: there is none.
      {"the old manager's name and publisher without a location",
       {{"DisplayName", sz(kLegacyDisplayName)}, {"Publisher", sz(kLegacyPublisher)}},
       text::kLocationInvalid},
  };
  for (const bool default_place : {true, false}) {
    for (const auto& key : keys) {
      for (const bool removal : {false, true}) {
        SCOPED_TRACE(testing::Message() << key.name << (removal ? ", removal" : ", inspection")
                                        << (default_place ? ", default place" : ", elsewhere"));
        reset();
        const fs::path folder = default_place ? root() : dir_ / "elsewhere" / "CorvaneManager";
        const fs::path moved = folder.string() + std::string(kBackupSuffix);
        install(folder);
        ASSERT_EQ(run(true), "");
        ASSERT_TRUE(fs::exists(moved / kReceiptName));
        ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, kLegacyUninstallKey));
        for (const auto& [name, value] : key.values) {
          ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyUninstallKey, name, value));
        }
        const Snapshot retired = snapshot(folder);
        const auto backup_before = tree(moved);
        const std::string record_before = test::read_file(record_path());

        EXPECT_EQ(run(removal), failed(key.refusal));
        EXPECT_EQ(snapshot(folder), retired);
        EXPECT_EQ(tree(moved), backup_before);
        EXPECT_EQ(test::read_file(record_path()), record_before);
      }
    }
  }
}

TEST_F(Retirement, ARollBackKilledAtAnyPointNeverLeavesAHalfRegistrationThatLooksWhole) {
  // An interrupted retirement (killed just before its receipt) whose undo record lists the name,
  // the publisher and the location first: its roll-back, killed before each of its file changes,
  // leaves a key that is either not recognised (no name and publisher) or holds every value again,
  // and the runs after it finish the roll-back and retire the old manager.
  install(root());
  const Snapshot before = snapshot(root());
  ASSERT_EQ(run(true), "");
  fs::remove(backup() / kReceiptName);
  json::Json record = json::parse_strict(test::read_file(record_path())).value();
  auto& values = record["registration"];
  const auto rank = [](const json::Json& entry) {
    const std::string name = entry["name"].get<std::string>();
    return name == "DisplayName" ? 0 : name == "Publisher" ? 1 : name == "InstallLocation" ? 2 : 3;
  };
  std::stable_sort(values.begin(), values.end(),
                   [&](const json::Json& a, const json::Json& b) { return rank(a) < rank(b); });
  ASSERT_EQ(values[2]["name"], "InstallLocation");
  test::write_file(record_path(), record.dump());
  const test::TempDir saved{working_folder()};
  const fs::path crashed = saved / "crashed";
  fs::copy(dir_.path(), crashed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  for (std::size_t crash = 0;; ++crash) {
    SCOPED_TRACE(testing::Message() << "killed before change " << crash);
    if (crash > 0) {
      fs::remove_all(dir_.path());
      fs::copy(crashed, dir_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const bool killed = killed_before_change(crash, [&] { (void)run(true); });
    if (const auto key = key_values(reg_, kLegacyUninstallKey)) {
      const auto has = [&](const char* name, std::string_view value) {
        return key->contains(name) && key->at(name).as_text() == value;
      };
      if (has("DisplayName", kLegacyDisplayName) && has("Publisher", kLegacyPublisher)) {
        EXPECT_EQ(*key, *before.registration) << "a half-written registration looks whole";
      }
    }
    expect_next_runs_retire(before);
    if (HasFailure()) return;
    if (!killed) break;
  }
}

TEST_F(Retirement, AcceptsAnOldManagerSignedByTheMakerOnly) {
  const platform::LinuxAuthenticode authenticode{{test::signed_programs() / "ca.pem"}};
  const SignatureCheck real_signatures = [&](const fs::path& exe) {
    return authenticode.file_signature(exe);
  };
  const struct {
    std::string program;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"maker.exe", ""},
      {"earlier.exe", ""},
      {"lookalike.exe", failed(text::kUnknownPublisher)},
      {"foreign.exe", failed(text::kUnknownPublisher)},
      // The maker's "CN=" text inside a stranger's organisation or unit, or the maker's common
      // name beside a stranger's own.
      {"in-o.exe", failed(text::kUnknownPublisher)},
      {"in-ou.exe", failed(text::kUnknownPublisher)},
      {"in-rdn.exe", failed(text::kUnknownPublisher)},
      {"two-names.exe", failed(text::kUnknownPublisher)},
      {"untrusted.exe",
       failed("The old Manager signature could not be verified (Windows status: NotTrusted). The "
              "old Manager has been kept.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    reset();
    install(root());
    fs::copy_file(test::signed_programs() / c.program, exe(), fs::copy_options::overwrite_existing);
    const Snapshot before = snapshot(root());
    EXPECT_EQ(LinuxRetirement(reg_, *processes_, real_signatures, places_).run(true), c.answer);
    if (c.answer == "") {
      expect_retired(before);
    } else {
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_FALSE(fs::exists(record_path()));
    }
  }
}

TEST_F(Retirement, RecoversAnInterruptedRetirementExactly) {
  install(root());
  const Snapshot before = snapshot(root());
  const auto make = [&](LinuxRetirement::ChangeHook hook) { return layer(std::move(hook)); };
  // Killed after the registration was removed: nothing of the old manager is left in place.
  ASSERT_TRUE(removal_killed_at_point(6, make));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(snapshot(root()).registration.has_value());
  // Inspection recovers too, byte for byte, and says so.
  EXPECT_EQ(run(false), failed(text::kInterruptedRecovered));
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_EQ(record_phase(), "rolled-back");
  EXPECT_EQ(run(false), "");
}

}  // namespace
}  // namespace vm
