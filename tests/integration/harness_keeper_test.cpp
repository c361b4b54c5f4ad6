// The app keeper and the app commands end to end: the real harness signed in against the fake
// shop, whose shop app (a setup program with quiet arguments that installs
// "KestrelBayConfigurator.exe") is installed for real and then offered in a newer version. A pass
// updates it while its program is closed and waits while a real process of that name runs; a setup
// that keeps failing is held after three tries and tried again a day later on the moved clock;
// switching background updates off survives a restart; the launch commands start real programs
// in their own folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/fifo.hpp"
#include "support/harness_client.hpp"
#include "support/running_program.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// The shop app's slug: its library item is a setup program that names kApp as its program, and it
// is the product the keeper passes update in most tests below.
constexpr const char* kSlug = "kestrel-bay-airports";
constexpr const char* kTitle = "Kestrel Bay Airports";
// The program name the shop app's download names; RunningProgram starts a process under it so
// passes see the app as running, and product_look expects kApp + ".exe" in install_dir().
constexpr const char* kApp = "KestrelBayConfigurator";
constexpr const char* kFeedSlug = "halvex";
// Registry path under which write_halvex_entry creates one key per app; the harness takes an app's
// installed version and folder from the DisplayVersion and InstallLocation values there, as the
// FIFO test's app_status answer shows.
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

using vm::test::RunningProgram;

// Each test starts from the shop's reset state with the library from own(std::nullopt), so the
// shop app is offered at its catalogue version until a test calls own("2.1.0").
class HarnessKeeperTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override {
    shop_->reset();
    // Called after reset so that this library, not the one reset restores, is what sign-in and
    // "library" read.
    own(std::nullopt);
  }

  // The library: the shop app (at `version`, the catalogue's when none) and the companion app
  // Halvex, whose release feed is named on the allowed host.
  void own(std::optional<std::string> version) {
    // The catalogue version is what an install records: install_shop_app expects "2.0.1", and
    // after own("2.1.0") a pass compares the recorded 2.0.1 with the offered 2.1.0 even though the
    // download URL is unchanged.
    Json product = {{"slug", kSlug},
                    {"title", kTitle},
                    {"vendor", "Tidewater Scenery"},
                    {"vendor_slug", "tidewater-scenery"},
                    {"kind", "scenery"},
                    {"sims", Json::array({"msfs2020", "msfs2024"})},
                    {"price_usd_cents", 1949},
                    {"summary", "Three coastal airfields."},
                    {"version", version.value_or("2.0.1")}};
    // quiet_args go to the setup program when it is run, and "app" names the program whose running
    // process makes a pass wait instead of updating.
    Json download = {{"url", shop_->origin() + "/downloads/kestrel-bay-setup-2.0.1.exe"},
                     {"sha256", ""},
                     {"size", 0},
                     {"kind", "installer"},
                     {"quiet_args", "/VERYSILENT /SUPPRESSMSGBOXES"},
                     {"app", kApp}};
    // The companion app's item has no download, only an install block of kind "feed"; the keeper
    // lists it under kFeedSlug and installs it from the release feed's manifest.
    Json feed = {{"product", kFeedSlug},
                 {"entitlement_id", "ent_0a6f5b33"},
                 {"purchased_at", 1704067200},
                 {"download", nullptr},
                 {"install",
                  {{"kind", "feed"},
                   {"manifest", "https://downloads.velmora.shop/feed/halvex/latest.json"},
                   {"app", "Halvex"},
                   {"name", "Halvex"}}}};
    // Replaces the whole library of the default account: the shop app, a zip product with no app
    // (used for the "names no app" refusals) and the feed app.
    shop_->set_library(shop_->default_email(),
                       Json::array({{{"product", product},
                                     {"entitlement_id", "ent_2b8e4d10"},
                                     {"purchased_at", 1744070400},
                                     {"download", download}},
                                    {{"product", "ridgeline-pa28"},
                                     {"entitlement_id", "ent_c41d07e9"},
                                     {"purchased_at", 1730419200},
                                     {"download",
                                      {{"url", "{origin}/downloads/ridgeline-pa28-3.1.0.zip"},
                                       {"sha256", ""},
                                       {"size", 0},
                                       {"kind", "zip"}}}},
                                    feed}));
  }

  // Extra fixture pairs are appended after the defaults, so a test can add variables such as the
  // failing-exit one; extra_args go after the standard harness arguments.
  HarnessOptions options(std::vector<std::pair<std::string, std::string>> fixture = {},
                         std::vector<std::string> extra_args = {}) const {
    HarnessOptions o = harness_options(folders);
    // Points the harness's temporary files into this test's folder; the folder is created at the
    // end so it exists before the harness starts.
    o.env.emplace_back("TMPDIR", (tmp / "tmp").string());
    o.env.emplace_back("VELMORA_FIXTURE_DIR", (tmp / "fixture").string());
    // Gives the setup fixture its registry-writing script, so the shop app's install leaves an
    // Apps-and-features entry here.
    o.env.emplace_back("VELMORA_REG_WRITE",
                       (fs::path(VELMORA_SOURCE_DIR) / "tools/fixtures/reg-write.sh").string());
    for (auto& kv : fixture) o.env.push_back(std::move(kv));
    o.harness_args.insert(o.harness_args.end(), extra_args.begin(), extra_args.end());
    fs::create_directories(tmp / "tmp");
    return o;
  }

  // Signs in, reads the library and installs the shop app at the catalogue's version.
  void install_shop_app(HarnessClient& h) {
    sign_in(h);
    h.call_ok("library");
    // A null sim, because an installer product offers no simulator options.
    const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", nullptr}});
    ASSERT_EQ(record["version"], "2.0.1");
  }

  // Returns null Json when the slug has no entry in the state's "apps" list.
  static Json entry_of(const Json& state, const std::string& slug) {
    for (const Json& e : state["apps"]) {
      if (e["slug"] == slug) return e;
    }
    return nullptr;
  }
  // Reads installed.json straight from the data folder, so it shows what the harness wrote to disk
  // rather than what a command answers.
  std::optional<std::string> recorded_version() const {
    const Json installed = Json::parse(vm::test::read_file(folders.data_dir() / "installed.json"));
    for (const Json& p : installed["products"]) {
      if (p["slug"] == kSlug) return p["version"].get<std::string>();
    }
    return std::nullopt;
  }
  // Null when update-attempts.json does not exist, so EXPECT_EQ(ledger(), nullptr) means no update
  // try was ever counted.
  Json ledger() const {
    const fs::path file = folders.data_dir() / "update-attempts.json";
    return fs::exists(file) ? Json::parse(vm::test::read_file(file)) : Json(nullptr);
  }
  // The folder the setup fixture installs the shop app into; product_look's "exe" is kApp + ".exe"
  // inside it.
  fs::path install_dir() const {
    return folders.local_app_data() / "Programs" / "Kestrel Bay Airports";
  }
  // A program that writes its working folder to `marker` and ends.
  static void write_marker_program(const fs::path& exe, const fs::path& marker) {
    // A shell script given owner execute rights, so the harness can start it as the app; pwd
    // records the working folder the launch used.
    vm::test::write_file(exe, "#!/bin/sh\npwd > '" + marker.string() + "'\n");
    fs::permissions(exe, fs::perms::owner_all);
  }
  // Halvex's own Apps-and-features entry (or that of another app).
  void write_halvex_entry(const fs::path& dir, const std::string& app = "Halvex",
                          const std::string& version = "5.1.0") const {
    // The file-based registry under the config folder, the one the harness reads for
    // Apps-and-features entries on this platform.
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    using vm::platform::Hive;
    using vm::platform::RegistryValue;
    // One key per app, named by `app` below kUninstall, so another app's entry never replaces this
    // one.
    const std::string key = std::string(kUninstall) + "\\" + app;
    // ASSERTs here end only this helper; the test continues with whatever was written.
    ASSERT_TRUE(registry.create_key(Hive::CurrentUser, key));
    ASSERT_TRUE(registry.write_value(Hive::CurrentUser, key, "DisplayVersion",
                                     RegistryValue::string(version)));
    ASSERT_TRUE(registry.write_value(Hive::CurrentUser, key, "InstallLocation",
                                     RegistryValue::string(dir.string())));
  }
  std::string log_text() const { return vm::test::read_file(folders.log_file()); }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
};

TEST_F(HarnessKeeperTest, APassUpdatesAClosedShopAppAndWaitsWhileItRuns) {
  HarnessClient h(options());
  install_shop_app(h);

  // Each library load seeds the list while no pass has run: first before the install, then with
  // the installed shop app at its newly offered version.
  const auto seeded = h.wait_for_line([](const Json& l) {
    return l.value("event", "") == "apps-state" && !l["payload"]["apps"].empty();
  });
  ASSERT_TRUE(seeded);
  EXPECT_EQ(entry_of((*seeded)["payload"], kSlug)["status"], "not-installed");
  EXPECT_EQ(entry_of((*seeded)["payload"], kFeedSlug)["status"], "not-installed");
  // The shop app is the last entry: feed apps are listed ahead of shop apps.
  EXPECT_EQ((*seeded)["payload"]["apps"].back()["slug"], kSlug) << "feed apps come first";

  // The shop now offers 2.1.0; reading the library again reseeds the list with the installed 2.0.1
  // against the offered version.
  own("2.1.0");
  h.call_ok("library");
  const auto reseeded = h.wait_for_line([](const Json& l) {
    return l.value("event", "") == "apps-state" &&
           entry_of(l["payload"], kSlug).value("status", "") == "installed";
  });
  ASSERT_TRUE(reseeded);
  EXPECT_EQ(entry_of((*reseeded)["payload"], kSlug)["installed"], "2.0.1");
  EXPECT_EQ(entry_of((*reseeded)["payload"], kSlug)["latest"], "2.1.0");
  // find and rfind land on the same position only when the text occurs at most once in the log.
  EXPECT_EQ(vm::test::read_file(folders.log_file())
                .find("background: 2 feed app(s) named from this PC, before the first pass"),
            log_text().rfind("background: 2 feed app(s) named from this PC, before the first pass"))
      << "logged only when the list goes from empty to filled";

  // Not allowed to install: offered, nothing counted.
  Json state = h.call_ok("apps_check", {{"install", false}});
  // With install false a pass only reports the newer version; nothing is run and no try is
  // counted, so the ledger file is still absent.
  EXPECT_EQ(entry_of(state, kSlug)["status"], "available");
  EXPECT_EQ(entry_of(state, kSlug)["latest"], "2.1.0");
  EXPECT_EQ(state["busy"], false);
  EXPECT_TRUE(state["checked_at"].is_number());
  EXPECT_EQ(ledger(), nullptr);

  {
    // While this object lives a process named kApp runs; leaving the block ends its lifetime
    // before the next pass.
    RunningProgram running(tmp / "running", kApp);
    ASSERT_TRUE(running.started());
    state = h.call_ok("apps_check", {{"install", true}});
    const Json entry = entry_of(state, kSlug);
    EXPECT_EQ(entry["status"], "waiting");
    EXPECT_EQ(entry["message"],
              std::string("version 2.1.0 installs when ") + kTitle + " is closed");
    // Waiting leaves the recorded version untouched.
    EXPECT_EQ(recorded_version(), "2.0.1");
  }

  state = h.call_ok("apps_check", {{"install", true}});
  const Json entry = entry_of(state, kSlug);
  EXPECT_EQ(entry["status"], "updated");
  EXPECT_EQ(entry["message"], "updated to version 2.1.0");
  EXPECT_EQ(entry["installed"], "2.1.0");
  EXPECT_EQ(recorded_version(), "2.1.0");
  // The attempts map is emptied for the slug on success, leaving an empty object rather than no
  // file.
  EXPECT_EQ(ledger()["attempts"], Json::object()) << "a success clears the slug's tries";
  EXPECT_NE(log_text().find(std::string("background: ") + kTitle + " 2.0.1 -> 2.1.0 (" + kTitle +
                            " is closed)"),
            std::string::npos);

  // While the update ran, the published list showed its "updating" entry.
  EXPECT_TRUE(h.wait_for_line([](const Json& l) {
    if (l.value("event", "") != "apps-state") return false;
    for (const Json& e : l["payload"]["apps"]) {
      if (e["status"] == "updating" && e["message"] == "installing version 2.1.0") return true;
    }
    return false;
  }));

  // Current now.
  state = h.call_ok("apps_check", {{"install", true}});
  // A third pass finds installed and offered versions equal.
  EXPECT_EQ(entry_of(state, kSlug)["status"], "current");
}

TEST_F(HarnessKeeperTest, TheAppsAreListedAsSoonAsTheUserSignsInAfterASignedOutPass) {
  // --manual-clock puts the harness's sleeps under the test's control lines, and --setup starts
  // the start-up task and keeper loop as a normal launch does.
  HarnessClient h(options({}, {"--setup", "--manual-clock"}));
  // The keeper loop's first pass, 12 s after it started (the start-up task then sleeps for hours),
  // finds nobody signed in: the list stays empty and unchecked.
  h.send_line(
      R"({"control":"clock","wait_sleepers":2,"sleeping_at_least_ms":12000,"advance_ms":12000})");
  const auto passed = h.wait_for_line([](const Json& l) {
    return l.value("event", "") == "apps-state" && l["payload"]["busy"] == false;
  });
  ASSERT_TRUE(passed);
  // An empty list with a null checked_at: a signed-out pass checks nothing.
  EXPECT_EQ((*passed)["payload"].dump(),
            R"({"enabled":true,"checked_at":null,"busy":false,"apps":[]})");

  // Signing in reads the library, which names the kept apps before the next pass (hours away).
  sign_in(h);
  h.call_ok("library");
  ASSERT_TRUE(h.wait_for_line([](const Json& l) {
    return l.value("event", "") == "apps-state" && !l["payload"]["apps"].empty();
  }));
  // checked_at stays null: filling the list from the library is not a pass.
  const Json state = h.call_ok("apps_state");
  EXPECT_EQ(entry_of(state, kFeedSlug)["status"], "not-installed");
  EXPECT_EQ(entry_of(state, kSlug)["status"], "not-installed");
  EXPECT_EQ(state["checked_at"], nullptr);
}

TEST_F(HarnessKeeperTest, AFifoInPlaceOfTheEditionMarkerHoldsNeitherAPassNorTheCommandsBehindIt) {
  // The MSFS 2024 edition of the companion app, installed in a folder where a FIFO nobody writes
  // to stands in the place of "install-config.json".
  const std::string manifest =
      "https://downloads.velmora.shop" + vm::fake_shop::FakeShop::feed_manifest_path("Halvex2024");
  // A library holding only the 2024 edition of the companion app, found through its own manifest
  // path on the feed host.
  shop_->set_library(shop_->default_email(), Json::array({{{"product",
                                                            {{"slug", "halvex-msfs-2024"},
                                                             {"title", "Halvex for MSFS 2024"},
                                                             {"vendor", "Halvex Labs"},
                                                             {"vendor_slug", "halvex-labs"},
                                                             {"kind", "utility"},
                                                             {"sims", Json::array({"msfs2024"})},
                                                             {"price_usd_cents", 0},
                                                             {"summary", "Companion app."},
                                                             {"version", "3.0.0"}}},
                                                           {"entitlement_id", "ent_5d2c9a71"},
                                                           {"purchased_at", 1704067200},
                                                           {"download", nullptr},
                                                           {"install",
                                                            {{"kind", "feed"},
                                                             {"manifest", manifest},
                                                             {"app", "Halvex2024"},
                                                             {"name", "Halvex for MSFS 2024"}}}}}));
  shop_->publish_release({.app = "Halvex2024", .version = "3.0.0"});
  const fs::path dir = tmp / "apps" / "Halvex2024";
  // The marker is never read; the script only makes the app's exe exist in the folder.
  write_marker_program(dir / "Halvex2024.exe", tmp / "unused");
  // Opening a FIFO for reading blocks until some process opens it for writing, and none does here,
  // so the pass must read this marker without waiting on it.
  vm::test::make_fifo(dir / "install-config.json");
  // The registry entry at version 3.0.0 matches the published release, so the pass ends with
  // status "current".
  write_halvex_entry(dir, "Halvex2024", "3.0.0");

  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");
  // A pass reads the edition's marker while it holds the operation lock; a status call waits for
  // that lock behind it.
  const int check = h.send("apps_check", {{"install", true}});
  ASSERT_TRUE(h.wait_for_line([](const Json& l) {
    return l.value("event", "") == "apps-state" && l["payload"]["busy"] == true;
  }));
  // Answers with the version and folder from the registry entry while the pass is still running or
  // just done; askFeed false keeps it off the feed.
  const Json status = h.call_ok("app_status", {{"slug", "halvex-msfs-2024"}, {"askFeed", false}});
  EXPECT_EQ(status["installed"].dump(), Json({{"version", "3.0.0"}, {"dir", dir.string()}}).dump());
  const Json state = h.wait_for_answer(check);
  ASSERT_TRUE(vm::test::answer_ok(state)) << state.dump();
  EXPECT_EQ(state["value"]["busy"], false);
  EXPECT_EQ(entry_of(state["value"], "halvex-msfs-2024")["status"], "current");
}

TEST_F(HarnessKeeperTest, AFailingSetupIsHeldAfterThreeTriesAndTriedAgainADayLater) {
  {
    // The first harness installs 2.0.1 and exits when the block ends, so the second starts from
    // the data it left.
    HarnessClient h(options());
    install_shop_app(h);
  }
  own("2.1.0");
  // The setup fixture now exits with code 1, so every update try fails; the manual clock lets the
  // test jump a day.
  HarnessClient h(options({{"VELMORA_FIXTURE_EXIT", "1"}}, {"--manual-clock"}));
  h.call_ok("library");

  // Each failed try adds one to the slug's count and records the version tried: after try n the
  // count is n.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const Json entry = entry_of(h.call_ok("apps_check", {{"install", true}}), kSlug);
    EXPECT_EQ(entry["status"], "failed") << "try " << attempt;
    EXPECT_EQ(ledger()["attempts"][kSlug]["count"], attempt);
    EXPECT_EQ(ledger()["attempts"][kSlug]["version"], "2.1.0");
  }
  // Seconds on the program's clock at the third try.
  const std::uint64_t last = ledger()["attempts"][kSlug]["last"];
  // A fourth pass runs no setup: the slug is held and the count stays at 3.
  Json entry = entry_of(h.call_ok("apps_check", {{"install", true}}), kSlug);
  EXPECT_EQ(entry["status"], "held");
  EXPECT_EQ(entry["message"],
            "version 2.1.0 did not install after three tries; the Manager tries again tomorrow");
  EXPECT_EQ(ledger()["attempts"][kSlug]["count"], 3);

  // A day on the program's clock after the third try, the version is tried again from one.
  h.send_line(R"({"control":"clock","advance_ms":86400000})");
  // Waits for the clock's acknowledgement so the next pass sees the moved time.
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("clock"); }));
  entry = entry_of(h.call_ok("apps_check", {{"install", true}}), kSlug);
  EXPECT_EQ(entry["status"], "failed");
  // The day has passed, so the hold is lifted, the setup runs again and fails, and counting
  // restarts at 1.
  EXPECT_EQ(ledger()["attempts"][kSlug]["count"], 1);
  // The new try is stamped at least 86,400 s after the third one, e.g. last = 1000 gives at least
  // 87,400.
  EXPECT_GE(ledger()["attempts"][kSlug]["last"].get<std::uint64_t>(), last + 86400);
  EXPECT_EQ(recorded_version(), "2.0.1");
}

TEST_F(HarnessKeeperTest, SwitchingBackgroundUpdatesOffStopsThemAndSurvivesARestart) {
  {
    HarnessClient h(options());
    install_shop_app(h);
    // The answer is the new apps state; the change is also published as an apps-state event and
    // written to the settings file as auto_update.
    const Json state = h.call_ok("apps_set_auto", {{"on", false}});
    EXPECT_EQ(state["enabled"], false);
    EXPECT_TRUE(h.wait_for_line([](const Json& l) {
      return l.value("event", "") == "apps-state" && l["payload"]["enabled"] == false;
    }));
    const Json settings = Json::parse(vm::test::read_file(folders.settings_file()));
    EXPECT_EQ(settings["auto_update"], false);
  }
  own("2.1.0");
  // A fresh harness reads auto_update false from settings before any command.
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("apps_state")["enabled"], false);
  h.call_ok("library");
  // With updates switched off, install true still only reports the newer version: nothing runs and
  // no try is recorded.
  const Json state = h.call_ok("apps_check", {{"install", true}});
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(entry_of(state, kSlug)["status"], "available");
  EXPECT_EQ(recorded_version(), "2.0.1");
  EXPECT_EQ(ledger(), nullptr);

  // Switching back on lets the very next pass update.
  EXPECT_EQ(h.call_ok("apps_set_auto", {{"on", true}})["enabled"], true);
  EXPECT_EQ(entry_of(h.call_ok("apps_check", {{"install", true}}), kSlug)["status"], "updated");
}

TEST_F(HarnessKeeperTest, ProductLookFindsTheShopProgramAndProductLaunchStartsIt) {
  HarnessClient h(options());
  install_shop_app(h);
  const fs::path exe = install_dir() / (std::string(kApp) + ".exe");

  // exe is found in install_dir while the app is installed and not running.
  Json look = h.call_ok("product_look", {{"slug", kSlug}});
  EXPECT_EQ(
      look.dump(),
      Json({{"slug", kSlug}, {"app", kApp}, {"running", false}, {"exe", exe.string()}}).dump());
  {
    RunningProgram running(tmp / "running", kApp);
    EXPECT_EQ(h.call_ok("product_look", {{"slug", kSlug}})["running"], true);
  }

  const fs::path marker = tmp / "launched";
  // Overwrites the installed exe with the marker script so the launch can be observed.
  write_marker_program(exe, marker);
  EXPECT_EQ(h.call_ok("product_launch", {{"slug", kSlug}}), nullptr);
  // The launched program ran with the install folder as its working folder.
  EXPECT_EQ(vm::test::read_line_when_written(marker), install_dir().string());
  EXPECT_NE(log_text().find("opened " + exe.string()), std::string::npos);

  // Gone from its folder: found nowhere.
  fs::remove(exe);
  look = h.call_ok("product_look", {{"slug", kSlug}});
  EXPECT_EQ(look["exe"], nullptr);
  const Json refused = h.call("product_launch", {{"slug", kSlug}});
  EXPECT_EQ(
      refused["error"]["message"],
      std::string(kApp) + " is not installed on this PC, or its folder is gone; install it again");

  // Each refusal case is checked against both product_look and product_launch.
  struct Case {
    const char* slug;
    const char* message;
  };
  // ridgeline-pa28 is in the library as a zip with no app; no-such-product is not in the library.
  for (const Case& c : {Case{"ridgeline-pa28", "the shop names no app for this product"},
                        Case{"no-such-product", "that product is not in your library"}}) {
    for (const char* cmd : {"product_look", "product_launch"}) {
      const Json answer = h.call(cmd, {{"slug", c.slug}});
      EXPECT_EQ(answer["error"]["kind"], "invalid") << cmd << " " << c.slug;
      EXPECT_EQ(answer["error"]["message"], c.message) << cmd << " " << c.slug;
    }
  }
}

TEST_F(HarnessKeeperTest, AppLaunchStartsTheCompanionAppInItsFolderAndRefusesWhileItInstalls) {
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");

  // No registry entry yet, so the app counts as not installed.
  Json refused = h.call("app_launch", {{"slug", kFeedSlug}});
  EXPECT_EQ(refused["error"]["message"], "Halvex is not installed on this PC");

  const fs::path dir = tmp / "apps" / "Halvex";
  fs::create_directories(dir);
  // An entry pointing at a folder without Halvex.exe gives an io error naming the missing file.
  write_halvex_entry(dir);
  refused = h.call("app_launch", {{"slug", kFeedSlug}});
  EXPECT_EQ(refused["error"]["kind"], "io");
  EXPECT_EQ(refused["error"]["message"], "Halvex is recorded as installed, but " +
                                             (dir / "Halvex.exe").string() +
                                             " is missing; install it again");

  const fs::path marker = tmp / "halvex-launched";
  // With the exe present the launch starts it in the entry's folder.
  write_marker_program(dir / "Halvex.exe", marker);
  EXPECT_EQ(h.call_ok("app_launch", {{"slug", kFeedSlug}}), nullptr);
  EXPECT_EQ(vm::test::read_line_when_written(marker), dir.string());
  EXPECT_NE(log_text().find("opened " + (dir / "Halvex.exe").string()), std::string::npos);

  // A shop download product is refused by the app commands.
  refused = h.call("app_launch", {{"slug", kSlug}});
  EXPECT_EQ(refused["error"]["message"], "the Manager does not install that product as an app");

  // An install of the shop app holds `operation_lock` on a stalled download; Halvex's install
  // queues behind it with its slot taken, and launching Halvex is refused at once.
  shop_->stall("/downloads/kestrel-bay-setup-2.0.1.exe");
  const int shop_install = h.send("install_product", {{"slug", kSlug}, {"sim", nullptr}});
  // Waiting for the request makes sure the shop app's install is under way before the feed install
  // is queued behind it.
  ASSERT_TRUE(shop_->wait_for_request("/downloads/kestrel-bay-setup-2.0.1.exe", 30s));
  const int feed_install = h.send("install_product", {{"slug", kFeedSlug}, {"sim", nullptr}});
  // The plan tells when the queued install holds its slot.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls install_plan: "installing" turns true once the queued feed install has claimed its slot,
  // even though it still waits for the lock.
  while (!h.call_ok("install_plan", {{"slug", kFeedSlug}})["installing"].get<bool>()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queued install never claimed";
  }
  refused = h.call("app_launch", {{"slug", kFeedSlug}});
  EXPECT_EQ(refused["error"]["kind"], "invalid");
  EXPECT_EQ(refused["error"]["message"], "wait for this program's installation to finish");
  // Lets the stalled download finish, and both answers are awaited so the harness is not closed
  // with installs still running.
  shop_->release_stalls();
  (void)h.wait_for_answer(shop_install);
  (void)h.wait_for_answer(feed_install);
}

TEST_F(HarnessKeeperTest, AppStatusCachesTheFeedForTenMinutesAndAPassUpdatesTheClosedApp) {
  shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  // The path whose request count shows whether app_status asked the feed.
  const std::string manifest = vm::fake_shop::FakeShop::feed_manifest_path("Halvex");
  HarnessClient h(options({}, {"--manual-clock"}));
  sign_in(h);
  h.call_ok("library");
  ASSERT_EQ(h.call_ok("install_product", {{"slug", kFeedSlug}, {"sim", nullptr}})["version"],
            "1.2.0");
  const fs::path folder = folders.local_app_data() / "Halvex";

  // Right after installing, the feed's answer is fresh, so the status is checked and shows no
  // update.
  Json status = h.call_ok("app_status", {{"slug", kFeedSlug}});
  EXPECT_EQ(status["installed"].dump(),
            Json({{"version", "1.2.0"}, {"dir", folder.string()}}).dump());
  EXPECT_EQ(status["latest"], "1.2.0");
  EXPECT_TRUE(status["size"].is_number());
  EXPECT_EQ(status["checked"], true);
  EXPECT_EQ(status["update_available"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["installing"], false);
  EXPECT_EQ(status["auto"], true);
  EXPECT_EQ(status["install_target"], folder.string());
  EXPECT_EQ(status["can_choose_location"], true);
  EXPECT_EQ(status["location_chosen"], false);

  // A newer release is not seen while the answer is at most 600 s old.
  shop_->publish_release({.app = "Halvex", .version = "1.3.0"});
  // Requests counted so far; later counts are compared with this.
  const std::size_t asked = shop_->requests_to(manifest).size();
  long long moved = 0;
  // The acknowledgement reports the total advance, so matching the running sum in `moved` picks
  // this step's line and not an earlier one: 600000 then 601000.
  auto clock = [&](long long ms) {
    moved += ms;
    h.send_line(R"({"control":"clock","advance_ms":)" + std::to_string(ms) + "}");
    ASSERT_TRUE(h.wait_for_line(
        [&](const Json& l) { return l.contains("clock") && l["clock"]["advanced_ms"] == moved; }));
  };
  // At exactly 600 s the cached answer is still used: no new request, 1.2.0 stays latest.
  clock(600'000);
  status = h.call_ok("app_status", {{"slug", kFeedSlug}});
  EXPECT_EQ(status["latest"], "1.2.0");
  EXPECT_EQ(status["checked"], true);
  EXPECT_EQ(shop_->requests_to(manifest).size(), asked);

  // Older: the quick call still answers it (unchecked); the full call asks the feed.
  clock(1'000);
  // askFeed false answers from the stale cache, marked unchecked, without a request.
  status = h.call_ok("app_status", {{"slug", kFeedSlug}, {"askFeed", false}});
  EXPECT_EQ(status["latest"], "1.2.0");
  EXPECT_EQ(status["checked"], false);
  EXPECT_EQ(shop_->requests_to(manifest).size(), asked);
  // A null askFeed asks the feed: one more request, and 1.3.0 is seen.
  status = h.call_ok("app_status", {{"slug", kFeedSlug}, {"askFeed", nullptr}});
  EXPECT_EQ(status["latest"], "1.3.0");
  EXPECT_EQ(status["checked"], true);
  EXPECT_EQ(status["update_available"], true);
  EXPECT_EQ(shop_->requests_to(manifest).size(), asked + 1);

  {
    // A running process named Halvex makes the pass wait with the installed version unchanged.
    RunningProgram running(tmp / "running", "Halvex");
    const Json entry = entry_of(h.call_ok("apps_check", {{"install", true}}), kFeedSlug);
    EXPECT_EQ(entry["status"], "waiting");
    EXPECT_EQ(entry["message"], "version 1.3.0 installs when Halvex is closed");
    EXPECT_EQ(entry["installed"], "1.2.0");
  }
  const Json entry = entry_of(h.call_ok("apps_check", {{"install", true}}), kFeedSlug);
  EXPECT_EQ(entry["status"], "updated");
  EXPECT_EQ(entry["message"], "updated to version 1.3.0");
  status = h.call_ok("app_status", {{"slug", kFeedSlug}, {"askFeed", false}});
  EXPECT_EQ(status["installed"]["version"], "1.3.0");
  EXPECT_EQ(status["update_available"], false);
  // app_status also carries the keeper's last entry for the app.
  EXPECT_EQ(status["keeper"]["status"], "updated");

  // A shop download is no app here; a product outside the library neither.
  EXPECT_EQ(h.call("app_status", {{"slug", kSlug}})["error"]["message"],
            "the Manager does not install that product as an app");
  EXPECT_EQ(h.call("app_status", {{"slug", "nothing"}})["error"]["message"],
            "that product is not in your library");
}

TEST_F(HarnessKeeperTest, APickedParentFolderBecomesTheInstallTargetUntilTheProgramEnds) {
  const fs::path parent = tmp / "apps";
  fs::create_directories(parent);
  // Makes the fourth answer collide with an existing Halvex folder.
  fs::create_directories(tmp / "taken" / "Halvex");
  // Each --pick-folder answers one folder dialog in order: the parent, an empty answer, a missing
  // folder, and a folder that already holds Halvex.
  HarnessClient h(
      options({}, {"--pick-folder", parent.string(), "--pick-folder", "", "--pick-folder",
                   (tmp / "missing").string(), "--pick-folder", (tmp / "taken").string()}));
  sign_in(h);
  h.call_ok("library");

  // The picked parent gets the app's name appended, giving the install target.
  EXPECT_EQ(h.call_ok("pick_app_install_location", {{"slug", kFeedSlug}}),
            (parent / "Halvex").string());
  // The dialog's title and start folder are written to the output as a folder_picker line.
  const auto dialog = h.wait_for_line([](const Json& l) { return l.contains("folder_picker"); });
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["folder_picker"]["title"], "Choose a parent folder for Halvex");
  EXPECT_EQ((*dialog)["folder_picker"]["start"], folders.local_app_data().string());
  Json status = h.call_ok("app_status", {{"slug", kFeedSlug}, {"askFeed", false}});
  EXPECT_EQ(status["install_target"], (parent / "Halvex").string());
  EXPECT_EQ(status["location_chosen"], true);

  // Dismissed: null, the choice stays; refused choices fail and leave it too.
  EXPECT_EQ(h.call_ok("pick_app_install_location", {{"slug", kFeedSlug}}), nullptr);
  // A folder that does not exist is refused with an io error.
  Json refused = h.call("pick_app_install_location", {{"slug", kFeedSlug}});
  EXPECT_EQ(
      refused["error"].dump(),
      Json({{"kind", "io"}, {"message", "choose an existing folder on a connected drive"}}).dump());
  // A parent that already has the app's folder is refused.
  refused = h.call("pick_app_install_location", {{"slug", kFeedSlug}});
  EXPECT_EQ(refused["error"]["kind"], "io");
  EXPECT_EQ(refused["error"]["message"],
            (tmp / "taken" / "Halvex").string() + " already exists; choose another parent folder");
  // Neither refusal changed the chosen target.
  EXPECT_EQ(h.call_ok("app_status", {{"slug", kFeedSlug}, {"askFeed", false}})["install_target"],
            (parent / "Halvex").string());

  // The shop app is not an app product, so no location can be chosen for it.
  EXPECT_EQ(h.call("pick_app_install_location", {{"slug", kSlug}})["error"]["message"],
            "the Manager does not install that product as an app");
}

}  // namespace
