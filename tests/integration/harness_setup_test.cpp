// Setup programs end to end: the real harness process signed in against the fake shop, which
// serves the fixture setup program (a script that records the argument vector it gets and writes
// its Apps-and-features entry into the registry emulation). It is downloaded, verified and run;
// its entry is recorded; `uninstall_product` runs its uninstaller. A setup program that fails,
// never ends or wants elevation ends the install with its outcome and text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// The product whose library item is the fixture setup program; install_product and
// uninstall_product are called with this slug.
constexpr const char* kSlug = "kestrel-bay-airports";
constexpr const char* kSetupName = "kestrel-bay-setup-2.0.1.exe";
// The Apps-and-features entry the fixture writes under HKCU; a successful install records it as
// the product's uninstall entry.
constexpr const char* kKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrelBayAirports_is1";
// The quiet arguments the library item gives. The quoted /DIR reaches the fixture without its
// quotes, as one argument.
constexpr const char* kQuiet =
    R"(/VERYSILENT /SUPPRESSMSGBOXES /DIR="C:\Program Files\Kestrel Bay")";

// The fixture writes each argument followed by a NUL byte, and this splits on those bytes:
// "a\0b\0" gives {"a","b"}. Any text after the last NUL is dropped.
std::vector<std::string> read_args(const fs::path& file) {
  std::vector<std::string> out;
  std::string current;
  for (char c : vm::test::read_file(file)) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

class HarnessSetupTest : public vm::test::ShopSuite {
 protected:
  // tmp/tmp is created here because options() passes it to the harness as TMPDIR.
  void SetUp() override {
    shop_->reset();
    own_the_setup_program(true);
    fs::create_directories(tmp / "tmp");
  }
  // The library item of the setup program; without an app the product's entry can only be known
  // by how it came and what it is called.
  void own_the_setup_program(bool with_app) {
    // Only "app" varies between callers. With it, the installed record names the app; without it,
    // record["app"] is null and the entry can be matched only by its name.
    Json download = {{"url", shop_->origin() + "/downloads/" + kSetupName},
                     {"sha256", ""},
                     {"size", 0},
                     {"kind", "installer"},
                     {"quiet_args", kQuiet}};
    if (with_app) download["app"] = "KestrelBayConfigurator";
    // Replaces the default account's library with this one item, so an install finds the setup
    // program under kSlug.
    shop_->set_library(shop_->default_email(), Json::array({{{"product", kSlug},
                                                             {"entitlement_id", "ent_2b8e4d10"},
                                                             {"purchased_at", 1744070400},
                                                             {"download", download}}}));
  }
  // What one harness run left: the data folder, the registry, the installed program, the records
  // of the fixture.
  void forget_the_run() const {
    // Removes each thing a run leaves behind, so that every case of a loop starts as fresh as a
    // new test. Without removing the fixture folder, an old setup-args or uninstall-args file
    // could satisfy a later check.
    fs::remove_all(folders.data_dir());
    fs::remove_all(folders.config_home() / "velmora-registry");
    fs::remove_all(folders.local_app_data() / "Programs");
    fs::remove_all(fixture_dir());
  }

  // The harness with the fixture's environment; `fixture` adds VELMORA_FIXTURE_* variables.
  HarnessOptions options(std::vector<std::pair<std::string, std::string>> fixture = {},
                         std::vector<std::string> extra_args = {}) const {
    // Built from the folders' environment rather than harness_options. It adds TMPDIR, the
    // fixture's record folder and the registry-writing script the fixture calls. Fixture variables
    // and extra_args go last, after the shop origin and CA file.
    HarnessOptions o;
    o.env = folders.env();
    o.env.emplace_back("TMPDIR", (tmp / "tmp").string());
    o.env.emplace_back("VELMORA_FIXTURE_DIR", fixture_dir().string());
    o.env.emplace_back("VELMORA_REG_WRITE",
                       (fs::path(VELMORA_SOURCE_DIR) / "tools/fixtures/reg-write.sh").string());
    for (auto& kv : fixture) o.env.push_back(std::move(kv));
    o.harness_args = {"--shop-origin", shop_->origin(), "--ca-file", shop_->ca_file().string()};
    o.harness_args.insert(o.harness_args.end(), extra_args.begin(), extra_args.end());
    return o;
  }
  // Payloads of the install-progress events, in the order the harness printed them; the tests
  // check the last one as the install's final stage.
  static std::vector<Json> progress_of(const HarnessClient& h) {
    std::vector<Json> out;
    for (const Json& line : h.lines()) {
      if (line.is_object() && line.value("event", "") == "install-progress") {
        out.push_back(line["payload"]);
      }
    }
    return out;
  }
  // The final progress payload the tests expect: received is 0 and total is null whatever the
  // stage.
  static Json final_stage(const std::string& stage, const Json& message) {
    return Json({{"slug", kSlug},
                 {"stage", stage},
                 {"received", 0},
                 {"total", nullptr},
                 {"message", message}});
  }
  // The error_code overload makes a missing downloads folder give an empty list instead of
  // throwing.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folders.data_dir() / "downloads", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path fixture_dir() const { return tmp / "fixture"; }
  fs::path install_dir() const {
    return folders.local_app_data() / "Programs" / "Kestrel Bay Airports";
  }
  // Where kKey lives in the registry emulation on disk: a folder for the hive, then the key path
  // with '/' in place of '\\'.
  fs::path key_folder() const {
    return folders.config_home() / "velmora-registry" / "HKCU" /
           "Software/Microsoft/Windows/CurrentVersion/Uninstall/KestrelBayAirports_is1";
  }
  std::string log_text() const { return vm::test::read_file(folders.log_file()); }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
};

TEST_F(HarnessSetupTest, AQuietSetupProgramInstallsAndItsUninstallerRemovesIt) {
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");
  // sim is null because a setup program installs itself rather than into a simulator folder; the
  // record's target stays null.
  const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", nullptr}});

  // The fixture got the quiet arguments as a Windows program reads them, in the download's folder.
  EXPECT_EQ(read_args(fixture_dir() / "setup-args"),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                      R"(/DIR=C:\Program Files\Kestrel Bay)"}));
  // The fixture records its working directory followed by a newline; it must be the downloads
  // folder.
  EXPECT_EQ(vm::test::read_file(fixture_dir() / "setup-cwd"),
            (folders.data_dir() / "downloads").string() + "\n");

  const std::string path = std::string("installed by its own setup program (") + kSetupName + ")";
  EXPECT_EQ(record["kind"], "installer");
  EXPECT_EQ(record["version"], "2.0.1");
  EXPECT_EQ(record["uninstall"].dump(), Json::array({kKey}).dump());
  EXPECT_EQ(record["path"], path);
  EXPECT_EQ(record["app"], "KestrelBayConfigurator");
  EXPECT_EQ(record["quiet_args"], kQuiet);
  EXPECT_EQ(record["target"], nullptr);
  EXPECT_TRUE(fs::exists(install_dir() / "KestrelBayConfigurator.exe"));
  // After a successful install the downloaded setup file is removed from the downloads folder.
  EXPECT_EQ(downloads(), std::vector<std::string>{}) << "the setup file is deleted";

  std::vector<std::string> stages;
  for (const Json& p : progress_of(h)) stages.push_back(p["stage"]);
  // Only the last three stages are fixed; the earlier ones come from the download and their number
  // is not checked.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(stages.end() - 3, stages.end())),
            (std::vector<std::string>{"verifying", "running", "done"}));
  EXPECT_EQ(progress_of(h).back().dump(), final_stage("done", path).dump());
  EXPECT_EQ(h.call_ok("installed_products").dump(), Json::array({record}).dump());

  // The uninstall runs the entry's quiet uninstaller and drops the record.
  const Json outcome = h.call_ok("uninstall_product", {{"slug", kSlug}});
  EXPECT_EQ(outcome.dump(), Json({{"slug", kSlug},
                                  {"kind", "installer"},
                                  {"removed", true},
                                  {"opened_windows", false},
                                  {"note", nullptr}})
                                .dump());
  // The uninstaller gets only the silent switches, without the /DIR argument used for setup.
  EXPECT_EQ(read_args(fixture_dir() / "uninstall-args"),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES"}));
  EXPECT_FALSE(fs::exists(key_folder()));
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  // A second uninstall fails with kind "io" because the record is already gone.
  EXPECT_EQ(h.call("uninstall_product", {{"slug", kSlug}})["error"].dump(),
            R"({"kind":"io","message":"that product is not recorded as installed on this PC"})");
  EXPECT_EQ(h.close_input_and_wait(), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find(std::string("INFO  install kestrel-bay-airports: the setup program wrote ") +
                     kKey + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("INFO  uninstall kestrel-bay-airports: running the uninstaller of Kestrel Bay "
               "Airports: " +
               (install_dir() / "unins000.exe").string() + " /VERYSILENT /SUPPRESSMSGBOXES\n"),
      std::string::npos);
  EXPECT_NE(log.find("INFO  uninstall kestrel-bay-airports: 1 uninstaller(s) ran and their entries "
                     "are gone\n"),
            std::string::npos);
}

// Without an app, each case checks which new registry entries the harness keeps as the product's,
// with and without a stranger entry appearing during the same run.
TEST_F(HarnessSetupTest, ASingleNewEntryIsTheProductsAndAmongSeveralOnlyThoseNamingItAreKept) {
  // Without an app, nothing in the entry's folder tells whose it is: only its name.
  own_the_setup_program(false);
  const std::string stranger =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OtherVendorTool";
  struct Case {
    std::string display_name;
    bool stranger;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      // The title's words, though not in the title's order and with the studio's name between.
      {"Kestrel Bay Studio - Airports", false, {kKey}},
      // A name that says nothing of the product: still the one entry the setup program wrote.
      {"KB Coastal Pack", false, {kKey}},
      // Another program's entry appeared too: only the product's is kept.
      {"Kestrel Bay Studio - Airports", true, {kKey}},
      // Neither names the product: neither is recorded, so the uninstall never runs a stranger's.
      {"KB Coastal Pack", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display_name + (c.stranger ? " with a stranger" : ""));
    // Each case needs an empty registry and fixture folder so that only this run's entries count
    // as new.
    forget_the_run();
    std::vector<std::pair<std::string, std::string>> fixture = {
        {"VELMORA_FIXTURE_NAME", c.display_name}};
    // The fixture also writes the OtherVendorTool entry when VELMORA_FIXTURE_STRANGER is set.
    if (c.stranger) fixture.emplace_back("VELMORA_FIXTURE_STRANGER", "1");
    HarnessClient h(options(fixture));
    sign_in(h);
    const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", nullptr}});
    EXPECT_EQ(record["uninstall"].dump(), Json(c.recorded).dump());
    EXPECT_EQ(record["app"], nullptr);
    if (!c.recorded.empty()) {
      // The Manager can uninstall it: the entry's uninstaller runs and the record goes.
      const Json outcome = h.call_ok("uninstall_product", {{"slug", kSlug}});
      EXPECT_EQ(outcome["removed"], true);
      EXPECT_EQ(read_args(fixture_dir() / "uninstall-args"),
                (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES"}));
      EXPECT_FALSE(fs::exists(key_folder()));
      EXPECT_FALSE(fs::exists(install_dir()));
      EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
    }
    EXPECT_EQ(h.close_input_and_wait(), 0);
    // The stranger line is logged in both stranger cases, including the one where the product's
    // own entry is kept.
    if (c.stranger) {
      EXPECT_NE(log_text().find("INFO  install kestrel-bay-airports: " + stranger +
                                " appeared while the setup program ran but is not the "
                                "product's, so it is not recorded\n"),
                std::string::npos);
    }
  }
}

// The harness handles the two exit codes differently. 1641 is a failure that keeps the download
// for a manual run; 1602 is a cancel that deletes it. Neither case records the product.
TEST_F(HarnessSetupTest, ASetupProgramThatFailsOrIsCancelledEndsTheInstallWithItsText) {
  struct Case {
    std::string code;
    Json error;
    Json final_event;
    bool file_kept;
  };
  const std::string failed_text =
      "the setup program ended with code 1641; the download is kept in the Manager's data folder "
      "if you want to run it again";
  const std::vector<Case> cases = {
      {"1641",
       {{"kind", "io"}, {"message", failed_text}},
       final_stage("failed", failed_text),
       true},
      {"1602",
       {{"kind", "cancelled"}, {"message", "cancelled"}},
       final_stage("cancelled", nullptr),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    forget_the_run();
    HarnessClient h(options({{"VELMORA_FIXTURE_EXIT", c.code}}));
    sign_in(h);
    const Json answer = h.call("install_product", {{"slug", kSlug}, {"sim", nullptr}});
    EXPECT_EQ(answer["error"].dump(), c.error.dump());
    EXPECT_EQ(progress_of(h).back().dump(), c.final_event.dump());
    EXPECT_EQ(downloads().size(), c.file_kept ? 1u : 0u);
    EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
}

TEST_F(HarnessSetupTest, ASetupProgramThatNeverEndsIsLeftRunningWhenTheWaitEnds) {
  // --setup-wait-limit-ms cuts the real wait to 1500 ms. The answer text is still the one checked
  // below, which names 25 minutes.
  HarnessClient h(options({{"VELMORA_FIXTURE_SETUP", "hang"}}, {"--setup-wait-limit-ms", "1500"}));
  sign_in(h);
  const Json answer = h.call("install_product", {{"slug", kSlug}, {"sim", nullptr}});
  const std::string text =
      "the setup program was still running after 25 minutes, so the Manager stopped waiting for it";
  EXPECT_EQ(answer["error"].dump(), Json({{"kind", "io"}, {"message", text}}).dump());
  EXPECT_EQ(progress_of(h).back().dump(), final_stage("failed", text).dump());
  // Left running, the program writes its process id in its own time.
  const int pid = std::stoi(vm::test::read_line_when_written(fixture_dir() / "setup-pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the setup program was not stopped";
  // The download is kept because the setup program may still be using it.
  EXPECT_EQ(downloads().size(), 1u);
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  EXPECT_EQ(h.close_input_and_wait(), 0);
  ::kill(pid, SIGKILL);  // the fixture this test started
}

// Three runs with a fixture that asks for elevation. The first system cannot elevate and reports
// os error 740. In the second the prompt is declined, which cancels and deletes the download. In
// the third the prompt is granted and the product installs.
TEST_F(HarnessSetupTest, ASetupProgramThatWantsElevationTakesTheElevatedRoad) {
  const std::vector<std::pair<std::string, std::string>> elevate = {
      {"VELMORA_FIXTURE_SETUP", "elevate"}};
  // Collects the elevation request lines the harness prints, each with the program and arguments
  // it wants to run elevated.
  auto elevation_lines = [](const HarnessClient& h) {
    std::vector<Json> out;
    for (const Json& line : h.lines()) {
      if (line.is_object() && line.contains("elevation")) out.push_back(line["elevation"]);
    }
    return out;
  };

  {  // This system cannot elevate.
    HarnessClient h(options(elevate));
    sign_in(h);
    const std::string text =
        "the setup program could not be started: The requested operation requires elevation, and "
        "this system cannot start programs with administrator rights (os error 740)";
    EXPECT_EQ(h.call("install_product", {{"slug", kSlug}, {"sim", nullptr}})["error"].dump(),
              Json({{"kind", "io"}, {"message", text}}).dump());
    EXPECT_EQ(progress_of(h).back().dump(), final_stage("failed", text).dump());
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
  forget_the_run();
  {  // The user declines the prompt.
    HarnessClient h(options(elevate, {"--elevation", "decline"}));
    sign_in(h);
    EXPECT_EQ(h.call("install_product", {{"slug", kSlug}, {"sim", nullptr}})["error"].dump(),
              R"({"kind":"cancelled","message":"cancelled"})");
    EXPECT_EQ(progress_of(h).back().dump(), final_stage("cancelled", nullptr).dump());
    const std::vector<Json> asked = elevation_lines(h);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["arguments"], kQuiet);
    // The elevated program is the downloaded setup file; only its name is checked, because its
    // folder comes from the harness.
    EXPECT_TRUE(asked[0]["program"].get<std::string>().ends_with(kSetupName));
    EXPECT_EQ(downloads(), std::vector<std::string>{});
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
  forget_the_run();
  {  // The user agrees: it installs elevated.
    HarnessClient h(options(elevate, {"--elevation", "grant"}));
    sign_in(h);
    const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", nullptr}});
    EXPECT_EQ(record["uninstall"].dump(), Json::array({kKey}).dump());
    EXPECT_EQ(elevation_lines(h).size(), 1u);
    // Run elevated, the fixture gets exactly the same quiet arguments as a normal run.
    EXPECT_EQ(read_args(fixture_dir() / "setup-args"),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                        R"(/DIR=C:\Program Files\Kestrel Bay)"}));
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
}

}  // namespace
