// The setup-program run inside one process, with the fixture setup program (a script that writes
// its Apps-and-features entry into the registry emulation): the argument vector it gets, which
// entries are recorded, each exit code's outcome and what happens to the downloaded file, the
// elevation road, the time limit, the running check and the rule that only the verified file runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "install/arp.hpp"
#include "install/download.hpp"
#include "install/progress.hpp"
#include "install/registry.hpp"
#include "install/run.hpp"
#include "install/setup_support.hpp"
#include "platform/elevation.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using json::Json;

constexpr const char* kSlug = "kestrel-bay-airports";
// Every uninstall entry the run records is a key under this current-user prefix.
constexpr const char* kUninstallRoot =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class SetupRunTest : public ::testing::Test {
 protected:
  // Each test starts from a product whose own kind is scenery and a download that is an installer
  // with quiet arguments and an app name, then changes just the field it needs.
  SetupRunTest() {
    item.product.slug = kSlug;
    item.product.title = "Kestrel Bay Airports";
    item.product.kind = "scenery";
    item.product.version = "2.0.1";
    download.kind = "installer";
    download.quiet_args = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";
    download.app = "KestrelBayConfigurator";
  }

  // The fixture as the download step leaves it: verified, under its final name.
  DownloadedFile place_download(const std::string& name = "kestrel-bay-setup-2.0.1.exe",
                                const fs::path& source = setup_fixture()) {
    // The hash is computed from the fixture's bytes and stored in download.sha256, so the run's
    // own check of the file passes unless a test changes it.
    const std::string bytes = vm::test::read_file(source);
    download.sha256 = fake_shop::sha256_hex(bytes);
    const fs::path path =
        a.downloads() / ("kestrel-bay-airports-" + download.sha256.substr(0, 12) + "-" + name);
    // Cases in a loop reuse the same name, and failing outcomes keep their file, so the old copy
    // is removed before the new bytes are written.
    fs::remove(path);
    vm::test::write_file(path, bytes);
    return DownloadedFile{path, name, bytes.size()};
  }

  // A fresh cancel flag set to false, an address under the reserved .invalid domain, a fixed
  // version and install time 1,700,000,000 make the returned record comparable field by field.
  std::expected<InstalledProduct, std::string> run(const DownloadedFile& file) {
    const InstallContext ctx{*a.app, *a.download_client, "https://shop.invalid", std::nullopt,
                             std::make_shared<std::atomic<bool>>(false)};
    return run_setup_install(ctx, item, download, file, "2.0.1", 1'700'000'000);
  }

  // The fixture setup program writes its arguments NUL-separated to setup-args.
  std::vector<std::string> setup_args() const { return read_args(a.fixture_dir() / "setup-args"); }

  SetupApp a;
  shop::LibraryItem item;
  shop::DownloadRef download;
};

TEST(EntryOwnership, ANameHoldsAllTheWordsAnywhereAndInAnyOrder) {
  struct Case {
    std::string name;
    std::string words;
    bool match;
  };
  // Both sides are split into words on anything but letters and digits, so "Kestrel-Bay" and
  // "Bay:" split cleanly. Every word must appear as a whole word anywhere in the name, in any
  // order, which is why "Airportsmith" fails. Only ASCII letters compare without case. A word list
  // with no words matches nothing.
  const std::vector<Case> cases = {
      {"Kestrel Bay Airports", "Kestrel Bay Airports", true},
      {"kestrel bay airports 2.0.1", "Kestrel Bay Airports", true},
      {"Kestrel-Bay Airports (MSFS 2024)", "Kestrel Bay Airports", true},
      {"  Kestrel Bay   Airports  ", "Kestrel Bay: Airports", true},
      {"Kestrel Bay Studio - Airports", "Kestrel Bay Airports", true},
      {"The Airports of Kestrel Bay", "Kestrel Bay Airports", true},
      {"Tidewater Scenery Ltd", "Tidewater Scenery", true},
      {"Kestrel Bay", "Kestrel Bay Airports", false},
      {"Kestrel Bay Airportsmith", "Kestrel Bay Airports", false},
      {"Other Vendor Tool", "Kestrel Bay Airports", false},
      {"Überflug Scenery", "überflug", false},  // only ASCII letters are folded
      {"Überflug Scenery", "Überflug", true},
      {"anything", "", false},
      {"anything", " - ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_all_words(c.name, c.words), c.match) << c.name << " / " << c.words;
  }
}

TEST_F(SetupRunTest, AQuietInstallRunsWithTheSplitArgumentsAndRecordsOnlyTheProductsEntry) {
  download.quiet_args = R"(  /VERYSILENT /DIR="C:\Program Files\Kestrel Bay" /LOG=""  )";
  // The fixture also writes a second, unrelated uninstall entry during the run.
  vm::test::ScopedEnvVar stranger("VELMORA_FIXTURE_STRANGER", "1");
  const DownloadedFile file = place_download();

  auto record = run(file);
  ASSERT_TRUE(record.has_value()) << record.error();
  // The padded text is trimmed and split by the Windows rules: the quotes around /DIR drop and the
  // empty /LOG= stays one argument.
  EXPECT_EQ(setup_args(), (std::vector<std::string>{
                              "/VERYSILENT", R"(/DIR=C:\Program Files\Kestrel Bay)", "/LOG="}));
  // The setup program runs in the downloads folder.
  EXPECT_EQ(vm::test::read_file(a.fixture_dir() / "setup-cwd"), a.downloads().string() + "\n");

  // Another program's entry appeared during the run: it is not the product's.
  EXPECT_TRUE(a.key_exists(kStrangerKey));
  // Two entries appeared, but only the product's key is recorded.
  EXPECT_EQ(record->uninstall, std::vector<std::string>{kKestrelKey});
  // kind comes from the download, installer, not the product's scenery. path names the file, and
  // quiet_args keeps the trimmed text with its quotes rather than the split form.
  EXPECT_EQ(Json(*record).dump(),
            Json({{"slug", kSlug},
                  {"version", "2.0.1"},
                  {"kind", "installer"},
                  {"sim", nullptr},
                  {"target", nullptr},
                  {"placed", Json::array()},
                  {"uninstall", {kKestrelKey}},
                  {"path", "installed by its own setup program (kestrel-bay-setup-2.0.1.exe)"},
                  {"sha256", download.sha256},
                  {"installed_at", 1'700'000'000},
                  {"app", "KestrelBayConfigurator"},
                  {"quiet_args", R"(/VERYSILENT /DIR="C:\Program Files\Kestrel Bay" /LOG="")"}})
                .dump());
  EXPECT_FALSE(fs::exists(file.path)) << "a finished setup program's file is deleted";
  // One progress event: stage running, no byte counts, and the file's display name as the message.
  const std::vector<Json> events = a.shell.payloads("install-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), Json({{"slug", kSlug},
                                    {"stage", "running"},
                                    {"received", 0},
                                    {"total", nullptr},
                                    {"message", "kestrel-bay-setup-2.0.1.exe"}})
                                  .dump());
  const std::string log = a.log_text();
  // The log shows the trimmed raw arguments followed by "(quietly)".
  EXPECT_NE(log.find("INFO  install kestrel-bay-airports: running " + file.path.string() +
                     R"( /VERYSILENT /DIR="C:\Program Files\Kestrel Bay" /LOG="" (quietly))"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("INFO  install kestrel-bay-airports: ") + kStrangerKey +
                     " appeared while the setup program ran but is not the product's, so it is "
                     "not recorded\n"),
            std::string::npos);
  EXPECT_NE(log.find(std::string("INFO  install kestrel-bay-airports: the setup program wrote ") +
                     kKestrelKey + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  install kestrel-bay-airports: installer version 2.0.1 (installed by "
                     "its own setup program (kestrel-bay-setup-2.0.1.exe))\n"),
            std::string::npos);
}

TEST_F(SetupRunTest, WithoutAnAppTheEntryIsKnownByItsNameAndEarlierEntriesThatStillExistStay) {
  download.app.reset();
  // The earlier record lists a key that no longer exists, one created just below, and the
  // product's own key.
  const std::string legacy = std::string(kUninstallRoot) + "KestrelBayLegacy";
  const std::string gone = std::string(kUninstallRoot) + "KestrelBayGone";
  ASSERT_TRUE(a.registry.create_key(platform::Hive::CurrentUser,
                                    std::string(kUninstallPath) + "\\KestrelBayLegacy"));
  InstalledProduct earlier;
  earlier.slug = kSlug;
  earlier.version = "1.0";
  earlier.uninstall = {gone, legacy, kKestrelKey};
  earlier.path = "installed by its own setup program";
  ASSERT_TRUE(upsert_installed(earlier));
  vm::test::ScopedEnvVar stranger("VELMORA_FIXTURE_STRANGER", "1");

  auto record = run(place_download());
  ASSERT_TRUE(record.has_value()) << record.error();
  // The new entry first, then the earlier ones that still exist; no duplicates, not the stranger.
  EXPECT_EQ(record->uninstall, (std::vector<std::string>{kKestrelKey, legacy}));
  EXPECT_EQ(record->app, std::nullopt);
}

TEST_F(SetupRunTest, AmongSeveralNewEntriesOneWhosePublisherIsTheVendorIsTheProducts) {
  download.app.reset();
  // The fixture's display name is set to words outside the title, so only the matching publisher
  // can identify the product's entry.
  item.product.vendor = "Kestrel Bay Studio";  // the fixture's Publisher
  vm::test::ScopedEnvVar name("VELMORA_FIXTURE_NAME", "KB Coastal Pack");
  vm::test::ScopedEnvVar stranger("VELMORA_FIXTURE_STRANGER", "1");
  auto record = run(place_download());
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->uninstall, std::vector<std::string>{kKestrelKey});
}

TEST_F(SetupRunTest, EachExitCodeHasItsOutcome) {
  struct Case {
    std::string code;
    std::optional<std::string> error;  // none: success
    bool file_kept;
  };
  const std::string kept =
      "; the download is kept in the Manager's data folder if you want to run it again";
  // 0 and 3010 succeed and delete the file. 1602 and 1223 are cancellations and also delete it.
  // Any other code fails, keeps the file and tells the user where it is.
  const std::vector<Case> cases = {
      {"0", std::nullopt, false},
      {"3010", std::nullopt, false},
      {"1602", "cancelled", false},
      {"1223", "cancelled", false},
      {"1641", "the setup program ended with code 1641" + kept, true},
      {"-1073741819", "the setup program ended with code -1073741819" + kept, true},
  };
  // The fixture writes no entry here, so successful cases record an empty uninstall list.
  vm::test::ScopedEnvVar nothing("VELMORA_FIXTURE_SETUP", "nothing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vm::test::ScopedEnvVar code("VELMORA_FIXTURE_EXIT", c.code);
    // Each case places a fresh file, because success and cancellation delete it.
    const DownloadedFile file = place_download();
    auto record = run(file);
    if (c.error) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), *c.error);
    } else {
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ(record->uninstall, std::vector<std::string>{});
    }
    EXPECT_EQ(fs::exists(file.path), c.file_kept);
  }
  EXPECT_NE(a.log_text().find(
                "INFO  install kestrel-bay-airports: the setup program wrote no entry in Apps and "
                "features\n"),
            std::string::npos);
}

TEST_F(SetupRunTest, BlankQuietArgumentsCountAsNone) {
  // Whitespace-only quiet arguments count as none: no arguments, quiet_args null in the record,
  // and a log line with no "(quietly)" suffix.
  download.quiet_args = " \t ";
  const DownloadedFile file = place_download();
  auto record = run(file);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(setup_args(), std::vector<std::string>{});
  EXPECT_EQ(record->quiet_args, std::nullopt);
  EXPECT_NE(
      a.log_text().find("INFO  install kestrel-bay-airports: running " + file.path.string() + "\n"),
      std::string::npos);
}

TEST_F(SetupRunTest, AnOpenProgramStopsTheInstallBeforeAnythingRuns) {
  // Process names are compared to the app name plus .exe without regard to case, so the upper-case
  // ".EXE" entry still matches.
  a.processes.set({"explorer.exe", "kestrelbayconfigurator.EXE"});
  const DownloadedFile file = place_download();
  auto record = run(file);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "Kestrel Bay Airports is open; close it and try again");
  // The check comes before everything else: no progress event is sent, the setup program never
  // runs and the file stays.
  EXPECT_TRUE(a.shell.payloads("install-progress").empty());
  EXPECT_FALSE(fs::exists(a.fixture_dir() / "setup-args"));
  EXPECT_TRUE(fs::exists(file.path));
}

TEST_F(SetupRunTest, OnlyTheVerifiedFileRuns) {
  const DownloadedFile file = place_download();
  // Something replaces the verified file before the run.
  vm::test::write_file(a.tmp / "evil.exe", "#!/bin/sh\ntouch \"$VELMORA_FIXTURE_DIR/evil-ran\"\n");
  fs::permissions(a.tmp / "evil.exe", fs::perms::owner_all);
  // The swap happens after place_download computed the hash, so the file at the path no longer
  // matches download.sha256.
  fs::rename(a.tmp / "evil.exe", file.path);

  auto record = run(file);
  ASSERT_FALSE(record.has_value());
  // The run refuses the changed file without executing it, deletes it and logs the refusal as a
  // warning.
  EXPECT_EQ(record.error(), kSetupChangedText);
  EXPECT_FALSE(fs::exists(a.fixture_dir() / "evil-ran"));
  EXPECT_FALSE(fs::exists(file.path)) << "the changed file is not kept";
  EXPECT_NE(a.log_text().find(std::string("WARN  install kestrel-bay-airports: ") +
                              std::string(kSetupChangedText)),
            std::string::npos);
}

TEST_F(SetupRunTest, AProgramThatWantsElevationIsStartedAgainElevated) {
  vm::test::ScopedEnvVar elevate("VELMORA_FIXTURE_SETUP", "elevate");
  // Quiet arguments with single quotes are passed to elevation raw and unchanged, while the
  // program itself still receives them split.
  download.quiet_args = "/VERYSILENT /DIR='C:\\it''s'";
  using Answer = platform::ScriptedElevation::Answer;

  {  // The user agrees: the elevated program installs.
    platform::ScriptedElevation elevation(Answer::Grant);
    SetupFacilities f;
    f.elevation = &elevation;
    ScopedSetupFacilities scoped(f);
    const DownloadedFile file = place_download();
    auto record = run(file);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->uninstall, std::vector<std::string>{kKestrelKey});
    ASSERT_EQ(elevation.requests().size(), 1u);
    // The grant request names the downloaded path with the raw argument text and runs the held
    // file, not a new opening by name.
    EXPECT_EQ(elevation.requests()[0].program, file.path);
    EXPECT_EQ(elevation.requests()[0].raw_arguments, "/VERYSILENT /DIR='C:\\it''s'");
    EXPECT_TRUE(elevation.requests()[0].held) << "the elevated start runs the held file";
    EXPECT_EQ(setup_args(), (std::vector<std::string>{"/VERYSILENT", "/DIR='C:\\it''s'"}));
  }
  {  // The user declines: cancelled, and the file goes.
    platform::ScriptedElevation elevation(Answer::Decline);
    SetupFacilities f;
    f.elevation = &elevation;
    ScopedSetupFacilities scoped(f);
    const DownloadedFile file = place_download();
    // A declined prompt is a cancellation, so the file is deleted as with code 1223.
    EXPECT_EQ(run(file).error(), "cancelled");
    EXPECT_FALSE(fs::exists(file.path));
  }
  {  // Start-Process fails: a failure with its message, not a cancel; the file stays.
    platform::ScriptedElevation elevation(Answer::FailStart);
    SetupFacilities f;
    f.elevation = &elevation;
    ScopedSetupFacilities scoped(f);
    const DownloadedFile file = place_download();
    // A failed elevated start is an error carrying the failure's text, not a cancellation, so the
    // file is kept.
    EXPECT_EQ(run(file).error(),
              "the setup program could not be started: " + elevation.failure_text);
    EXPECT_TRUE(fs::exists(file.path));
  }
  {  // This system's elevation: there is none.
    // With no facilities in scope, the system's elevation is used, and it reports 740 with an
    // explanation.
    const DownloadedFile file = place_download();
    EXPECT_EQ(run(file).error(),
              "the setup program could not be started: The requested operation requires "
              "elevation, and this system cannot start programs with administrator rights (os "
              "error 740)");
    EXPECT_TRUE(fs::exists(file.path));
  }
}

TEST_F(SetupRunTest, AProgramThatNeverEndsIsLeftRunningAfterTheLimit) {
  vm::test::ScopedEnvVar hang("VELMORA_FIXTURE_SETUP", "hang");
  SetupFacilities f;
  // The wait limit is cut to 400ms; the run returns the time-out text no sooner than that, keeps
  // the file and does not stop the program.
  f.wait_limit = 400ms;
  ScopedSetupFacilities scoped(f);
  const DownloadedFile file = place_download();
  const auto before = std::chrono::steady_clock::now();
  auto record = run(file);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), kSetupTimedOutText);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_TRUE(fs::exists(file.path));
  // The program was left running, so it writes its process id in its own time, even when a busy
  // machine let the limit pass before it got that far.
  const int pid = std::stoi(vm::test::read_line_when_written(a.fixture_dir() / "setup-pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  ::kill(pid, SIGKILL);
}

TEST_F(SetupRunTest, AWindowsInstallerPackageGoesToMsiexec) {
  // The upper-case .MSI extension still selects msiexec. No msiexec exists here, so the failure
  // shows at the wait, and the setup fixture never runs.
  const DownloadedFile file = place_download("kestrel.MSI");
  auto record = run(file);
  ASSERT_FALSE(record.has_value());
  // There is no msiexec here; its start failure reads as the wait's.
  EXPECT_EQ(record.error(),
            "the setup program could not be waited on: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(a.fixture_dir() / "setup-args"));
  EXPECT_TRUE(fs::exists(file.path));
}

// The system's launcher, except that the downloaded file is swapped for another one just before
// the start: after the held file was checked.
class SwapBeforeStartLauncher final : public platform::Launcher {
 public:
  SwapBeforeStartLauncher(fs::path replacement, fs::path target)
      : replacement_(std::move(replacement)), target_(std::move(target)) {}
  // The rename happens inside start, after run_setup_install has held and checked the file, so the
  // path names different bytes when msiexec starts.
  std::expected<std::unique_ptr<platform::ChildProcess>, platform::StartError> start(
      const platform::LaunchSpec& spec) override {
    fs::rename(replacement_, target_);
    return platform::system_launcher().start(spec);
  }
  std::expected<std::unique_ptr<platform::HeldProgram>, std::string> hold(
      const fs::path& program) override {
    return platform::system_launcher().hold(program);
  }

 private:
  fs::path replacement_;
  fs::path target_;
};

TEST_F(SetupRunTest, MsiexecReadsTheVerifiedPackageEvenWhenItsFileIsSwappedAfterTheCheck) {
  // A stand-in msiexec on PATH that keeps its arguments and the package it was given.
  const fs::path bin = a.tmp / "bin";
  fs::create_directories(bin);
  fs::create_directories(a.fixture_dir());
  // The script records its arguments and copies its second argument, the package path it was
  // given, so the test can see which bytes msiexec read.
  write_script(bin / "msiexec.exe", R"(#!/bin/sh
for a in "$@"; do printf '%s\0' "$a"; done > "$VELMORA_FIXTURE_DIR/msiexec-args"
cat "$2" > "$VELMORA_FIXTURE_DIR/msiexec-package"
)");
  const char* old_path = std::getenv("PATH");
  // The bin folder goes first on PATH so the bare name msiexec.exe finds this script; a default
  // search path is used if PATH was unset.
  vm::test::ScopedEnvVar path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  download.quiet_args = "/qn /norestart";
  const DownloadedFile file = place_download("kestrel.msi");
  const std::string verified = vm::test::read_file(file.path);
  vm::test::write_file(a.tmp / "evil.msi", "not the package that was checked");
  SwapBeforeStartLauncher launcher(a.tmp / "evil.msi", file.path);
  SetupFacilities f;
  f.launcher = &launcher;
  ScopedSetupFacilities scoped(f);

  auto record = run(file);
  ASSERT_TRUE(record.has_value()) << record.error();
  const std::vector<std::string> args = read_args(a.fixture_dir() / "msiexec-args");
  // msiexec gets /i, the package, then the two split quiet arguments.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "/i");
  EXPECT_NE(args[1], file.path.string()) << "the package is never opened again by its name";
  EXPECT_EQ((std::vector<std::string>{args[2], args[3]}),
            (std::vector<std::string>{"/qn", "/norestart"}));
  // The package msiexec read holds the verified bytes, not the replacement, so it received the
  // held file rather than the path.
  EXPECT_EQ(vm::test::read_file(a.fixture_dir() / "msiexec-package"), verified);
}

}  // namespace
}  // namespace vm::install
