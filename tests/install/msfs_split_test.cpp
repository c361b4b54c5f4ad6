// The clean-up after the split of the shared Halvex app, over real files in a temporary folder,
// the registry emulation, real child processes for the programs that hold it back and the real
// shortcut removal of the PowerShell layer: when it retires the shared app and when it stops, the
// split records, and a failure at each of its steps resumed by the next run to the same end state.
#include "install/msfs_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/unix_time.hpp"
#include "install/arp.hpp"
#include "install/registry.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The shared app's uninstall key, used for the fixture's record and by `shared_key()`.
constexpr const char* kSharedKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvex)";

// The real process list, narrowed to the programs this test started, so that programs of other
// tests running at the same time are not seen.
class OwnChildren final : public platform::ProcessTable {
 public:
  // Lists the real processes and keeps only the pids added through `add`, under the mutex; if the
  // real listing fails, its error is passed on without filtering.
  std::expected<std::vector<platform::RunningProcess>, std::string> running_processes()
      const override {
    // The call is counted before the listing, so a failed lookup counts too; the blocker test uses
    // the count to require a single lookup per query.
    calls_.fetch_add(1);
    auto list = real_.running_processes();
    if (!list) return list;
    std::lock_guard lock(mutex_);
    std::erase_if(*list, [&](const platform::RunningProcess& p) { return !pids_.contains(p.pid); });
    return list;
  }
  void add(int pid) {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
  }
  int calls() const { return calls_.load(); }

 private:
  platform::ProcProcessTable real_;
  mutable std::mutex mutex_;
  std::set<int> pids_;
  // Declared mutable so that the const `running_processes` can count its calls.
  mutable std::atomic<int> calls_{0};
};

// A copy of `sleep` running under a Windows program name, until stopped, which this test's
// process table sees.
class RunningProgram : public test::RunningProgram {
 public:
  // The child runs under the stem of `exe_name` (for "X.exe" that is "X"). If it cannot start the
  // constructor throws, so no test goes on without the process; its pid is added so the filtered
  // table shows it.
  RunningProgram(const fs::path& bin, const std::string& exe_name, OwnChildren& children)
      : test::RunningProgram(bin, fs::path(exe_name).stem().string()) {
    if (!started()) throw std::runtime_error("could not start " + exe_name);
    children.add(pid());
  }
};

// A library item with a feed install source naming `app`; the clean-up learns which editions are
// owned from these items.
shop::LibraryItem feed_item(const std::string& slug, const std::string& app) {
  shop::LibraryItem item;
  item.product.slug = slug;
  item.product.title = slug;
  item.install = shop::InstallSource{"feed", "https://downloads.velmora.shop/" + app + ".json", app,
                                     "Halvex for " + app};
  return item;
}

// The distribution value is always set, and the edition only when it is given, so `std::nullopt`
// gives a marker with no edition.
std::string marker_json(std::optional<std::string> edition) {
  Json config = {{"distribution", "velmora-manager"}};
  if (edition) config["edition"] = *edition;
  return config.dump();
}

// One user's PC: the shared app installed with its shortcuts and records, the editions the test
// installs beside it, and an application handle over them.
class SplitPc {
 public:
  // The shared app as the old setup left it: an executable, an uninstall script, user data, a key
  // at 4.8.0, menu and desktop links beside an unrelated desktop file, and an "app" record naming
  // the shared key. A finished migration journal is saved as well.
  SplitPc() {
    // The log goes to the user's log file in the temporary environment and is closed in the
    // destructor.
    log::sink().open(env.folders().log_file());
    app = std::make_unique<App>(state, runtime,
                                Platform{.registry = &registry, .processes = &children});
    // The shared app as the old setup left it: no edition marker of ours.
    write(shared / "Halvex.exe", "exe");
    write(shared / "uninstall.ps1", "script");
    write(shared / "settings.ini", "user data");
    register_app("Halvex", "4.8.0", shared);
    write(menu_link(), "[Desktop Entry]\n");
    write(desktop_link(), "[Desktop Entry]\n");
    write(desktop() / "Other.desktop", "[Desktop Entry]\n");
    record("halvex", "app", kSharedKey);
    // A move from the old manager that has finished.
    Journal journal;
    journal.started = 1700000000;
    journal.complete = true;
    EXPECT_TRUE(save_journal(journal));
  }
  ~SplitPc() {
    // The runtime is stopped before the members it could still reach are destroyed.
    runtime.stop();
    log::sink().close();
  }

  fs::path folder_of(const std::string& app_name) const { return tmp / "apps" / app_name; }
  fs::path menu_link() const { return env.folders().data_home() / "applications/Halvex.desktop"; }
  fs::path desktop() const { return env.folders().home() / "Desktop"; }
  fs::path desktop_link() const { return desktop() / "Halvex.desktop"; }

  static void write(const fs::path& path, const std::string& text) {
    vm::test::write_file(path, text);
  }

  void register_app(const std::string& name, const std::string& version, const fs::path& dir) {
    // The key sits under `kUninstallPath` and carries DisplayVersion and InstallLocation, which is
    // what the clean-up reads of a registered app.
    const std::string key = std::string(kUninstallPath) + "\\" + name;
    ASSERT_TRUE(registry.create_key(platform::Hive::CurrentUser, key));
    ASSERT_TRUE(registry.write_value(platform::Hive::CurrentUser, key, "DisplayVersion",
                                     platform::RegistryValue::string(version)));
    ASSERT_TRUE(registry.write_value(platform::Hive::CurrentUser, key, "InstallLocation",
                                     platform::RegistryValue::string(dir.string())));
  }

  // An edition installed on its own, with the marker naming `marked_as`.
  void install_edition(const std::string& name, std::optional<std::string> marked_as) {
    // Each edition gets an executable named after it, the marker file and a key at 5.0.0.
    write(folder_of(name) / (name + ".exe"), "exe");
    write(folder_of(name) / "install-config.json", marker_json(marked_as));
    register_app(name, "5.0.0", folder_of(name));
  }

  // Only the fields the clean-up matches on vary; the version and path are fixed.
  void record(const std::string& slug, const std::string& kind, const std::string& uninstall) {
    InstalledProduct p;
    p.slug = slug;
    p.version = "1";
    p.kind = kind;
    p.uninstall = {uninstall};
    p.path = "p";
    ASSERT_TRUE(upsert_installed(p));
  }

  bool shared_key() const { return uninstall_key_exists(registry, kSharedKey); }

  std::expected<void, std::string> cleanup() { return msfs_split_cleanup(*app, items); }

  // What the clean-up may have changed, as one text.
  std::string end_state() const {
    std::vector<std::string> files;
    // The names are sorted so that the text does not depend on the order in which the directory is
    // read.
    for (const auto& e : fs::directory_iterator(shared)) files.push_back(e.path().filename());
    std::ranges::sort(files);
    std::string out = "shared folder:";
    for (const auto& f : files) out += " " + f;
    out += "\nmenu link: " + std::to_string(fs::exists(menu_link()));
    out += "\ndesktop link: " + std::to_string(fs::exists(desktop_link()));
    out += "\nother desktop file: " + std::to_string(fs::exists(desktop() / "Other.desktop"));
    out += "\nshared key: " + std::to_string(shared_key());
    out += "\nrecords:";
    for (const InstalledProduct& p : load_installed()) out += " " + p.slug;
    // The last two characters are the split-record flags for 2020 and then 2024, which the stop
    // test replaces in place.
    out += "\nsplit records: " + std::to_string(has_split_record("Halvex2020")) +
           std::to_string(has_split_record("Halvex2024"));
    return out;
  }

  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path() / "user"};
  fs::path shared = tmp / "apps" / "Halvex";
  platform::RegistryStore registry{env.folders().config_home() / "velmora-registry"};
  OwnChildren children;
  Runtime runtime{2, 2};
  AppState state;
  std::unique_ptr<App> app;
  std::vector<shop::LibraryItem> items = {feed_item("halvex-msfs-2024", "Halvex2024"),
                                          feed_item("halvex-x-plane-12", "HalvexXP"),
                                          feed_item("halvex-msfs-2020", "Halvex2020")};
};

// After retirement: the executable and the script carry ".pre-split", user data stays, both links
// are gone, the unrelated desktop file stays, the key is gone, no records remain, and both
// editions have split records.
constexpr const char* kRetired =
    "shared folder: Halvex.exe.pre-split settings.ini uninstall.ps1.pre-split\n"
    "menu link: 0\ndesktop link: 0\nother desktop file: 1\nshared key: 0\nrecords:\n"
    "split records: 11";

// ---- split records --------------------------------------------------------------------------

TEST(SplitRecords, ARecordCountsOnlyWithAPositiveWholeTimeAndAFolderText) {
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env(tmp.path());
  // Records live in the data directory as "msfs-split-<app>.json".
  EXPECT_EQ(split_record_path("Halvex2020"),
            env.folders().data_dir() / "msfs-split-Halvex2020.json");
  struct Case {
    std::string content;
    bool counts;
  };
  // A record counts when "at" is a whole number from 1 up to 9223372036854775807 (the largest
  // signed 64-bit value) and "from" is a string, even an empty one; extra keys and key order do
  // not matter. Zero, negative or fractional times (even 1.0), a time one past that largest value
  // or given as a string, a null or missing "from", duplicate keys, a top-level array, trailing
  // text and an empty file are all refused.
  const std::vector<Case> cases = {
      {R"({"at":1700000000,"from":"/apps/Halvex"})", true},
      {R"({"at":1,"from":""})", true},
      {R"({"at":9223372036854775807,"from":"","extra":[1]})", true},
      {R"({"from":"x","at":5})", true},
      {R"({"at":0,"from":""})", false},
      {R"({"at":-5,"from":""})", false},
      {R"({"at":1.5,"from":""})", false},
      {R"({"at":1.0,"from":""})", false},
      {R"({"at":9223372036854775808,"from":""})", false},
      {R"({"at":"1700000000","from":""})", false},
      {R"({"at":1700000000,"from":null})", false},
      {R"({"at":1700000000})", false},
      {R"({"at":1,"at":2,"from":""})", false},
      {R"([{"at":1,"from":""}])", false},
      {R"({"at":1,"from":""} x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The same record file is rewritten for each case.
    vm::test::write_file(split_record_path("Halvex2024"), c.content);
    EXPECT_EQ(has_split_record("Halvex2024"), c.counts) << c.content;
  }
  fs::remove(split_record_path("Halvex2024"));
  EXPECT_FALSE(has_split_record("Halvex2024"));
}

TEST(SplitRecords, OnlyAnEditionRegisteredAndVerifiedGetsItsRecord) {
  SplitPc pc;
  // Without the edition's key, no record is written.
  EXPECT_EQ(write_split_record(*pc.app, "Halvex2024", ""),
            std::unexpected(std::string(kSplitNotRegisteredText)));
  // An edition whose marker names the other edition is not verified, and nothing is written.
  pc.install_edition("Halvex2024", "Halvex2020");  // marked as the other edition
  EXPECT_EQ(write_split_record(*pc.app, "Halvex2024", ""),
            std::unexpected(std::string(kSplitNotVerifiedText)));
  EXPECT_FALSE(fs::exists(split_record_path("Halvex2024")));
  // Not an edition: nothing to write.
  EXPECT_TRUE(write_split_record(*pc.app, "HalvexXP", "x"));
  EXPECT_FALSE(fs::exists(split_record_path("HalvexXP")));

  pc.install_edition("Halvex2024", "Halvex2024");
  const std::uint64_t before = unix_now();
  // The quotes in the folder text have to come through escaped in the JSON.
  ASSERT_TRUE(write_split_record(*pc.app, "Halvex2024", "/apps/Halvex \"old\""));
  const std::string text = vm::test::read_file(split_record_path("Halvex2024"));
  const Json record = Json::parse(text);
  // "at" is the current Unix time, at least the time taken just before the write.
  EXPECT_GE(record["at"].get<std::uint64_t>(), before);
  // The output is compact, with "at" before "from".
  EXPECT_EQ(text, R"({"at":)" + std::to_string(record["at"].get<std::uint64_t>()) +
                      R"(,"from":"/apps/Halvex \"old\""})");
  // The record is written through "msfs-split-<app>.tmp", which does not remain afterwards; the
  // failure test blocks that path.
  EXPECT_FALSE(fs::exists(pc.env.folders().data_dir() / "msfs-split-Halvex2024.tmp"));
}

TEST(SplitRecords, AnEditionInstallIsGenuineOnlyWithItsExecutableAndItsOwnMarker) {
  vm::test::TempDir tmp;
  struct Case {
    const char* name;
    std::string app;
    std::optional<std::string> config;  // none: no file
    bool exe;
    bool genuine;
  };
  // An install is genuine only when the app is one of the two editions, its executable is present,
  // and install-config.json parses with our distribution value and an edition equal to the app's
  // own name.
  const std::vector<Case> cases = {
      {"marked as itself", "Halvex2024", marker_json("Halvex2024"), true, true},
      {"the 2020 edition", "Halvex2020", marker_json("Halvex2020"), true, true},
      {"marked as the other edition", "Halvex2024", marker_json("Halvex2020"), true, false},
      {"marker without edition", "Halvex2024", marker_json(std::nullopt), true, false},
      {"edition without marker", "Halvex2024", R"({"edition":"Halvex2024"})", true, false},
      {"another distribution", "Halvex2024", R"({"distribution":"corvane","edition":"Halvex2024"})",
       true, false},
      {"unreadable config", "Halvex2024", "{", true, false},
      {"no config", "Halvex2024", std::nullopt, true, false},
      {"no executable", "Halvex2024", marker_json("Halvex2024"), false, false},
      {"not an edition", "HalvexXP", marker_json("HalvexXP"), true, false},
      {"the shared app", "Halvex", marker_json("Halvex"), true, false},
  };
  // Each case gets its own numbered folder, so files from one case cannot reach the next.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = tmp / std::to_string(n++);
    fs::create_directories(folder);
    if (c.config) vm::test::write_file(folder / "install-config.json", *c.config);
    if (c.exe) vm::test::write_file(folder / (c.app + ".exe"), "exe");
    EXPECT_EQ(is_edition_install(c.app, folder), c.genuine) << c.name;
  }
  EXPECT_TRUE(is_msfs_edition("Halvex2020"));
  EXPECT_TRUE(is_msfs_edition("Halvex2024"));
  // Edition names must match exactly: a lower-case name, a trailing space and the empty name are
  // all refused.
  for (const char* other : {"Halvex", "HalvexXP", "halvex2024", "Halvex2024 ", ""}) {
    EXPECT_FALSE(is_msfs_edition(other)) << other;
  }
}

// ---- the programs that hold the retirement back ----------------------------------------------

TEST(SplitBlockers, EachProgramHoldsAnEditionBackWhileTheSharedAppIsRegistered) {
  SplitPc pc;
  EXPECT_FALSE(split_blockers_running(*pc.app, "Halvex2024"));
  // Each of the four program names, including one written in upper case, blocks both editions
  // while the shared key is registered; the edition without a counterpart is never blocked.
  for (const char* exe :
       {"Halvex.exe", "CorvaneManager.exe", "FLIGHTSIMULATOR.EXE", "FlightSimulator2024.exe"}) {
    // The child lives until the end of this iteration.
    RunningProgram program(pc.tmp / "bin", exe, pc.children);
    const int calls = pc.children.calls();
    EXPECT_TRUE(split_blockers_running(*pc.app, "Halvex2024")) << exe;
    EXPECT_EQ(pc.children.calls(), calls + 1) << "one look at the process list";
    EXPECT_TRUE(split_blockers_running(*pc.app, "Halvex2020")) << exe;
    EXPECT_FALSE(split_blockers_running(*pc.app, "HalvexXP")) << exe;
  }
  {
    // The edition's own program is not a blocker.
    RunningProgram other(pc.tmp / "bin", "Halvex2024.exe", pc.children);
    EXPECT_FALSE(split_blockers_running(*pc.app, "Halvex2024"));
  }
  RunningProgram simulator(pc.tmp / "bin", "FlightSimulator.exe", pc.children);
  // Once the shared key is gone, even a running simulator no longer blocks.
  ASSERT_TRUE(delete_shared_uninstall_key(pc.registry));
  EXPECT_FALSE(split_blockers_running(*pc.app, "Halvex2024"));
  // A second deletion finds no key, which is an error too.
  EXPECT_FALSE(delete_shared_uninstall_key(pc.registry));
}

// ---- when the clean-up retires the shared app, and when it stops -----------------------------

TEST(SplitCleanup, RetiresTheSharedAppOnceEveryOwnedEditionStandsOnItsOwn) {
  SplitPc pc;
  pc.install_edition("Halvex2024", "Halvex2024");
  pc.install_edition("Halvex2020", "Halvex2020");
  // Records of kind "app" naming the shared key in any letter case go; other kinds stay.
  pc.record("halvex-old", "app",
            R"(hkcu\software\microsoft\windows\currentversion\uninstall\HALVEX)");
  // A "zip" record naming the shared key is kept, because only "app" records naming it are
  // dropped.
  pc.record("halvex-zip", "zip", kSharedKey);
  // An "app" record for the edition's own key also stays.
  pc.record("halvex-msfs-2024", "app",
            R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvex2024)");

  ASSERT_TRUE(pc.cleanup());
  EXPECT_EQ(pc.end_state(),
            "shared folder: Halvex.exe.pre-split settings.ini uninstall.ps1.pre-split\n"
            "menu link: 0\ndesktop link: 0\nother desktop file: 1\nshared key: 0\n"
            "records: halvex-zip halvex-msfs-2024\nsplit records: 11");
  // User data is left in place, and the renamed executable keeps its content.
  EXPECT_EQ(vm::test::read_file(pc.shared / "settings.ini"), "user data");
  EXPECT_EQ(vm::test::read_file(pc.shared / "Halvex.exe.pre-split"), "exe");
  const Json record = Json::parse(vm::test::read_file(split_record_path("Halvex2020")));
  // "from" records the shared folder that was retired.
  EXPECT_EQ(record["from"], pc.shared.string());
  // The edition's own uninstall entry is untouched.
  EXPECT_TRUE(read_app_uninstall_entry(pc.registry, "Halvex2024"));

  // Nothing is left to retire; later calls change nothing.
  const std::string after = pc.end_state();
  // A second run finds nothing left to retire and succeeds.
  ASSERT_TRUE(pc.cleanup());
  EXPECT_EQ(pc.end_state(), after);
}

TEST(SplitCleanup, StopsWithoutTouchingTheSharedAppUntilItsConditionsHold) {
  struct Case {
    const char* name;
    std::function<void(SplitPc&)> arrange;
    std::string split_records;              // after the call, 2020 then 2024
    std::function<void(SplitPc&)> release;  // after it, the shared app is retired
  };
  const std::vector<Case> cases = {
      {"no edition owned",
       [](SplitPc& pc) {
         // Only the edition without a counterpart is owned, so no split record is written, even
         // though a 2024 install exists; owning the 2024 edition releases the retirement, because
         // 2020 is not owned.
         pc.items = {feed_item("halvex-x-plane-12", "HalvexXP")};
         pc.install_edition("Halvex2024", "Halvex2024");
       },
       "00", [](SplitPc& pc) { pc.items.push_back(feed_item("halvex-msfs-2024", "Halvex2024")); }},
      {"only one of two owned editions on its own",
       [](SplitPc& pc) { pc.install_edition("Halvex2024", "Halvex2024"); }, "01",
       [](SplitPc& pc) { pc.install_edition("Halvex2020", "Halvex2020"); }},
      {"an edition marked as the other one",
       [](SplitPc& pc) {
         // The 2020 install is marked as 2024, so it is not verified and only the 2024 record is
         // written.
         pc.install_edition("Halvex2024", "Halvex2024");
         pc.install_edition("Halvex2020", "Halvex2024");
       },
       "01",
       [](SplitPc& pc) {
         SplitPc::write(pc.folder_of("Halvex2020") / "install-config.json",
                        marker_json("Halvex2020"));
       }},
      {"an unusable split record and an edition not yet on its own",
       [](SplitPc& pc) {
         pc.install_edition("Halvex2024", "Halvex2024");
         // Both existing records are unusable; the 2024 one is written again because that edition
         // is genuine, while 2020 still has no usable record.
         SplitPc::write(split_record_path("Halvex2020"), R"({"at":0,"from":""})");
         SplitPc::write(split_record_path("Halvex2024"), R"({"at":5,"from":null})");
       },
       "01", [](SplitPc& pc) { pc.install_edition("Halvex2020", "Halvex2020"); }},
      {"a move from the old manager not finished",
       [](SplitPc& pc) {
         pc.install_edition("Halvex2024", "Halvex2024");
         pc.install_edition("Halvex2020", "Halvex2020");
         // Without a journal the migration is taken as not finished: both records are written, but
         // the shared app is kept until a finished journal exists.
         fs::remove(journal_path());
       },
       "11",
       [](SplitPc&) {
         Journal done;
         done.started = 1;
         done.complete = true;
         ASSERT_TRUE(save_journal(done));
       }},
      {"a move under way, but the shared app carries our marker",
       [](SplitPc& pc) {
         pc.install_edition("Halvex2024", "Halvex2024");
         pc.install_edition("Halvex2020", "Halvex2020");
         // The journal is started but not complete; this case has no release, because the marker
         // written below settles it.
         Journal running;
         running.started = 1;
         ASSERT_TRUE(save_journal(running));
       },
       "11", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitPc pc;
    // Snapshot taken before `arrange`, so the expected state differs only in the split-record
    // flags.
    const std::string untouched = pc.end_state();
    c.arrange(pc);
    if (!c.release) {
      // The marker makes the migration record irrelevant: retired at once.
      SplitPc::write(pc.shared / "install-config.json", marker_json(std::nullopt));
      ASSERT_TRUE(pc.cleanup());
      EXPECT_FALSE(pc.shared_key());
      continue;
    }
    // Two runs in a row both stop at the same state, so a stopped run can be repeated without
    // effect.
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(pc.cleanup());
      std::string expected = untouched;
      // Replaces the "00" at the end of the snapshot with the flags this case expects.
      expected.replace(expected.size() - 2, 2, c.split_records);
      EXPECT_EQ(pc.end_state(), expected);
    }
    // Once the missing condition holds, a single run retires the shared app.
    c.release(pc);
    ASSERT_TRUE(pc.cleanup());
    EXPECT_FALSE(pc.shared_key());
    EXPECT_FALSE(fs::exists(pc.shared / "Halvex.exe"));
  }
}

TEST(SplitCleanup, ARunningProgramHoldsTheRetirementBackUntilItCloses) {
  for (const char* exe : {"Halvex.exe", "FlightSimulator2024.exe"}) {
    SCOPED_TRACE(exe);
    SplitPc pc;
    pc.install_edition("Halvex2024", "Halvex2024");
    pc.install_edition("Halvex2020", "Halvex2020");
    // Held by a pointer so that the program can be stopped partway through with `reset`.
    auto program = std::make_unique<RunningProgram>(pc.tmp / "bin", exe, pc.children);
    // A held-back retirement is still a success, not an error.
    ASSERT_TRUE(pc.cleanup());
    // The records are written, the shared app is not touched.
    EXPECT_TRUE(has_split_record("Halvex2020"));
    EXPECT_TRUE(has_split_record("Halvex2024"));
    EXPECT_TRUE(pc.shared_key());
    EXPECT_TRUE(fs::exists(pc.shared / "Halvex.exe"));
    EXPECT_TRUE(fs::exists(pc.desktop_link()));
    // Closing the program removes the only blocker.
    program.reset();
    ASSERT_TRUE(pc.cleanup());
    EXPECT_EQ(pc.end_state(), kRetired);
  }
}

TEST(SplitCleanup, ASharedFolderWithoutItsExecutableLosesOnlyItsScript) {
  SplitPc pc;
  pc.install_edition("Halvex2024", "Halvex2024");
  pc.install_edition("Halvex2020", "Halvex2020");
  // Without the executable, only the script is renamed, and "from" is left empty.
  fs::remove(pc.shared / "Halvex.exe");
  ASSERT_TRUE(pc.cleanup());
  EXPECT_EQ(pc.end_state(),
            "shared folder: settings.ini uninstall.ps1.pre-split\n"
            "menu link: 0\ndesktop link: 0\nother desktop file: 1\nshared key: 0\nrecords:\n"
            "split records: 11");
  // Without "Halvex.exe" there was no shared install to name.
  EXPECT_EQ(Json::parse(vm::test::read_file(split_record_path("Halvex2024")))["from"], "");
}

// ---- a failure at each step, resumed by the next run ------------------------------------------

TEST(SplitCleanup, AFailureAtAnyStepIsResumedByTheNextRunToTheSameEndState) {
  struct Case {
    const char* step;
    std::function<void(SplitPc&)> fault;
    std::string error;  // empty: the system's own text, not checked word for word
    std::function<void(SplitPc&)> mend;
    std::function<void(SplitPc&)> after_failure;  // what the failed run left behind
  };
  // Puts a non-empty folder where the step must write or rename a file, so that operation fails.
  const auto blocker_folder = [](const fs::path& path) {
    SplitPc::write(path / "blocker", "x");  // a folder holding a file where a file should go
  };
  // Removing the folder lets the next run get past the step.
  const auto no_blocker = [](const fs::path& path) { fs::remove_all(path); };
  const auto data = [](SplitPc& pc) { return pc.env.folders().data_dir(); };
  // The steps in the order the clean-up runs them; each `after_failure` shows that earlier steps
  // have taken effect and later ones have not, and that the key is deleted last.
  const std::vector<Case> cases = {
      {"writing a split record",
       [&](SplitPc& pc) { blocker_folder(data(pc) / "msfs-split-Halvex2024.tmp"); }, "",
       [&](SplitPc& pc) { no_blocker(data(pc) / "msfs-split-Halvex2024.tmp"); },
       [](SplitPc& pc) {
         EXPECT_FALSE(has_split_record("Halvex2024"));
         EXPECT_TRUE(pc.shared_key());
         EXPECT_TRUE(fs::exists(pc.desktop_link()));
       }},
      {"reading the migration record", [](SplitPc&) { SplitPc::write(journal_path(), "{"); },
       std::string(kJournalMalformedText),
       [](SplitPc&) {
         Journal done;
         done.started = 1;
         done.complete = true;
         ASSERT_TRUE(save_journal(done));
       },
       [](SplitPc& pc) {
         EXPECT_TRUE(has_split_record("Halvex2024"));
         EXPECT_TRUE(fs::exists(pc.desktop_link()));
       }},
      {"checking the shared folder",
       [](SplitPc& pc) {
         // The shared path becomes a directory symlink to the moved folder, which the folder check
         // refuses; the files behind the link are not renamed.
         fs::rename(pc.shared, pc.tmp / "moved");
         fs::create_directory_symlink(pc.tmp / "moved", pc.shared);
       },
       std::string(kSharedFolderUnverifiedText),
       [](SplitPc& pc) {
         fs::remove(pc.shared);
         fs::rename(pc.tmp / "moved", pc.shared);
       },
       [](SplitPc& pc) {
         EXPECT_TRUE(fs::exists(pc.desktop_link()));
         EXPECT_TRUE(fs::exists(pc.tmp / "moved" / "Halvex.exe"));
       }},
      {"removing the shortcuts",
       [&](SplitPc& pc) {
         // The desktop link becomes a non-empty folder. The menu link is removed first, and the
         // run fails before anything is renamed.
         fs::remove(pc.desktop_link());
         blocker_folder(pc.desktop_link());
       },
       std::string(kShortcutsNotRetiredText), [&](SplitPc& pc) { no_blocker(pc.desktop_link()); },
       [](SplitPc& pc) {
         EXPECT_FALSE(fs::exists(pc.menu_link()));
         EXPECT_TRUE(fs::exists(pc.shared / "uninstall.ps1"));
         EXPECT_TRUE(fs::exists(pc.shared / "Halvex.exe"));
       }},
      {"renaming the shared files",
       [&](SplitPc& pc) { blocker_folder(pc.shared / "Halvex.exe.pre-split"); }, "",
       [&](SplitPc& pc) { no_blocker(pc.shared / "Halvex.exe.pre-split"); },
       [](SplitPc& pc) {
         // The script is renamed before the executable, whose ".pre-split" name is blocked, and
         // the key stays.
         EXPECT_FALSE(fs::exists(pc.desktop_link()));
         EXPECT_TRUE(fs::exists(pc.shared / "uninstall.ps1.pre-split"));
         EXPECT_TRUE(fs::exists(pc.shared / "Halvex.exe"));
         EXPECT_TRUE(pc.shared_key());
       }},
      {"dropping the shared app's records",
       [&](SplitPc& pc) { blocker_folder(data(pc) / "installed.json.tmp"); }, "",
       [&](SplitPc& pc) { no_blocker(data(pc) / "installed.json.tmp"); },
       [](SplitPc& pc) {
         // The records file is written through installed.json.tmp, so the renames are done but the
         // shared app's record remains.
         EXPECT_TRUE(fs::exists(pc.shared / "Halvex.exe.pre-split"));
         EXPECT_EQ(load_installed().size(), 1u);
         EXPECT_TRUE(pc.shared_key()) << "the key goes last, so the next run comes this far";
       }},
      {"deleting the Apps-and-features key",
       [&](SplitPc& pc) {
         // Replacing the registry store's lock file with a folder makes the key deletion fail
         // after the records have already been dropped.
         const fs::path lock = pc.registry.root() / ".lock";
         fs::remove(lock);
         blocker_folder(lock);
       },
       "", [&](SplitPc& pc) { no_blocker(pc.registry.root() / ".lock"); },
       [](SplitPc& pc) {
         EXPECT_TRUE(load_installed().empty());
         EXPECT_TRUE(pc.shared_key());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SplitPc pc;
    pc.install_edition("Halvex2024", "Halvex2024");
    pc.install_edition("Halvex2020", "Halvex2020");
    c.fault(pc);
    const auto failed = pc.cleanup();
    ASSERT_FALSE(failed.has_value());
    // An empty expected text means only that some error is given, since the system's own wording
    // varies.
    if (c.error.empty()) {
      EXPECT_FALSE(failed.error().empty());
    } else {
      EXPECT_EQ(failed.error(), c.error);
    }
    c.after_failure(pc);
    // The fault stays: the next run fails the same way and retires nothing more.
    EXPECT_FALSE(pc.cleanup().has_value());
    c.mend(pc);
    // With the fault removed, one run finishes at the same state as an uninterrupted retirement.
    ASSERT_TRUE(pc.cleanup());
    EXPECT_EQ(pc.end_state(), kRetired);
    const Json record = Json::parse(vm::test::read_file(split_record_path("Halvex2024")));
    // Even after a failed run, the 2024 record names the shared folder.
    EXPECT_EQ(record["from"], pc.shared.string());
  }
}

}  // namespace
}  // namespace vm::install
