// Gathering and sending usage reports inside the program's own state, against the fake shop over
// HTTPS on loopback, with the registry emulation, "settings.json" and "installed.json" in the
// test's folders.
#include "report/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/unix_time.hpp"
#include "fake_shop/fake_shop.hpp"
#include "install/registry.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/registry_store.hpp"
#include "report/report_context.hpp"
#include "shop/client/http_client.hpp"
#include "shop/library.hpp"
#include "support/log_messages.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::platform::Hive;
using vm::platform::RegistryValue;

// This exact LocalMachine path is the only one that GatedRegistry gates or makes throw; the test
// that fills in the Windows values writes to it too.
constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Companion app entries are written under this CurrentUser root, one subkey for each app, holding
// DisplayVersion and InstallLocation.
constexpr std::string_view kUninstallRoot =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Settings with only the given values present.
vm::Settings settings_with(std::optional<bool> reporting, std::optional<bool> auto_update = {},
                           std::optional<std::string> install_id = {}) {
  // Only these three fields are set; every other field keeps the default of a newly made Settings.
  vm::Settings s;
  s.reporting = reporting;
  s.auto_update = auto_update;
  s.install_id = std::move(install_id);
  return s;
}

// Only slug, version and kind are set; target and the other fields keep their defaults unless a
// test sets them.
vm::install::InstalledProduct record(std::string slug, std::string version, std::string kind) {
  vm::install::InstalledProduct r;
  r.slug = std::move(slug);
  r.version = std::move(version);
  r.kind = std::move(kind);
  return r;
}

// The registry emulation in the test's folder, which can hold the gathering at its first look
// at the Windows version key, or make that look throw as a job that ends abnormally would.
class GatedRegistry final : public vm::platform::Registry {
 public:
  explicit GatedRegistry(fs::path root) : store_(std::move(root)) {}
  vm::platform::RegistryStore& store() { return store_; }

  // From now on, the next key_exists on the version key blocks until release is called.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Clears the gate and wakes both the reader that is blocked and any test waiting in
  // wait_until_held.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    cv_.notify_all();
  }
  // Returns true once a reader is paused at the gate, or false when the timeout runs out. A test
  // can then act while the gathering is known to be stopped partway.
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_; });
  }
  // The flag is atomic because the report thread reads it without taking the mutex.
  void throw_on_version_key(bool on) { throwing_ = on; }

  // All calls except the one gated probe pass straight through to the store.
  vm::platform::RegistryResult<RegistryValue> read_value(Hive h, std::string_view k,
                                                         std::string_view n) const override {
    return store_.read_value(h, k, n);
  }
  vm::platform::RegistryResult<bool> key_exists(Hive h, std::string_view k) const override {
    if (h == Hive::LocalMachine && k == kVersionKey) {
      // The throw comes before the lock is taken, so a failing probe leaves the gate and waiting_
      // untouched.
      if (throwing_) throw std::runtime_error("the registry went away");
      std::unique_lock lock(mutex_);
      // waiting_ copies holding_, so wait_until_held succeeds only when this reader is really
      // about to block. When nothing is held, the wait below returns at once and waiting_ stays
      // false.
      waiting_ = holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      // Cleared after release so that a later wait_until_held does not see a pause that is over.
      waiting_ = false;
    }
    return store_.key_exists(h, k);
  }
  vm::platform::RegistryResult<std::vector<std::string>> subkeys(
      Hive h, std::string_view k) const override {
    return store_.subkeys(h, k);
  }
  vm::platform::RegistryResult<std::vector<std::string>> value_names(
      Hive h, std::string_view k) const override {
    return store_.value_names(h, k);
  }
  vm::platform::RegistryResult<void> create_key(Hive h, std::string_view k) override {
    return store_.create_key(h, k);
  }
  vm::platform::RegistryResult<void> write_value(Hive h, std::string_view k, std::string_view n,
                                                 const RegistryValue& v) override {
    return store_.write_value(h, k, n, v);
  }
  vm::platform::RegistryResult<void> delete_value(Hive h, std::string_view k,
                                                  std::string_view n) override {
    return store_.delete_value(h, k, n);
  }
  vm::platform::RegistryResult<void> delete_tree(Hive h, std::string_view k) override {
    return store_.delete_tree(h, k);
  }

 private:
  vm::platform::RegistryStore store_;
  // These are mutable because key_exists is const but still has to lock, wait and set waiting_.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  // holding_ is read and written only under mutex_.
  bool holding_ = false;
  mutable bool waiting_ = false;
  std::atomic<bool> throwing_{false};
};

// Each test gets a fake shop that has been reset, a log file in the user folders, and an AppState
// pointed at the shop with an HTTPS client built for its CA file. It also gets an App whose
// platform registry is the gated one.
class ReportTest : public vm::test::ShopSuite {
 protected:
  ReportTest() {
    shop_->reset();
    vm::log::sink().open(folders().log_file());
    state = std::make_unique<vm::AppState>();
    state->shop_url = shop_->origin();
    auto client = vm::shop::HttpClient::create(
        vm::shop::shop_client_settings(shop_->origin(), shop_->ca_file()));
    // If no client can be made, only this expectation fails; http_client keeps its default and the
    // test goes on.
    EXPECT_TRUE(client.has_value()) << client.error();
    if (client) state->http_client = std::move(*client);
    app = std::make_unique<vm::App>(*state, runtime, vm::Platform{.registry = &registry});
  }
  ~ReportTest() override {
    // The release comes before the stop, so a send paused at the gate can finish instead of
    // holding the stop up forever.
    registry.release();
    runtime.stop();  // every report task ends before the state goes
    vm::log::sink().close();
  }

  const vm::test::UserFolders& folders() const { return env.folders(); }
  vm::fake_shop::FakeShop& shop() { return *shop_; }

  // Issues a token for the shop's default account and stores it as the current session, so that
  // later report requests can carry it as their bearer.
  std::string sign_in() {
    const std::string token = shop_->issue_token(shop_->default_email());
    state->current_session.update([&](auto& s) {
      s = vm::Session{.token = token,
                      .email = shop_->default_email(),
                      .name = std::nullopt,
                      .avatar = std::nullopt,
                      .since = 1700000000};
    });
    return token;
  }

  // The log's messages without their leading seconds.
  std::vector<std::string> log_messages() const {
    // Before anything is logged the file may not exist yet, and that reads as no messages.
    if (!fs::exists(folders().log_file())) return {};
    return vm::test::log_messages(folders().log_file());
  }
  // Only requests to the report path are counted, so other traffic to the shop does not disturb
  // the counts.
  std::size_t report_requests() const { return shop_->requests_to(vm::report::kReportPath).size(); }

  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path()};
  // The registry folder sits under the scoped config home, so each test has its own hives.
  GatedRegistry registry{env.folders().config_home() / "velmora-registry"};
  std::unique_ptr<vm::AppState> state;
  std::unique_ptr<vm::App> app;
  vm::Runtime runtime{4, 2};  // declared last: it stops first
};

// ---- sending
// -------------------------------------------------------------------------------------

TEST_F(ReportTest, EveryAnswerOfTheShopIsClassifiedAndRecorded) {
  // Gives the exact error text that send_report is expected to record for a body that fails to
  // decode as ReportAck, by decoding the same body here.
  const auto decode = [](std::string_view body) {
    return vm::shop::ShopError(vm::shop::ShopError::Decode{
                                   vm::json::read_text<vm::report::ReportAck>(body).error()})
        .text();
  };
  struct Case {
    std::string name;
    int status;  // 0: the shop's own answer, {"ok":true}
    std::string body;
    std::optional<std::string> error;
  };
  // Any 2xx answer whose body decodes as ReportAck counts as sent, even with ok false or no ok at
  // all. An empty body, a bare string, a repeated key, a trailing value or a wrongly typed ok is a
  // decode error. A 401, a 404 with or without a text, and other statuses each have their own
  // wording.
  const std::vector<Case> cases = {
      {"the shop's own answer", 0, "", std::nullopt},
      {"an empty object", 200, "{}", std::nullopt},
      {"ok false still counts as sent", 200, R"({"ok":false,"note":"x"})", std::nullopt},
      {"another 2xx", 202, R"({"ok":true})", std::nullopt},
      {"an empty body", 200, "", decode("")},
      {"a bare text", 200, R"("ok")", decode(R"("ok")")},
      {"ok given twice", 200, R"({"ok":true,"ok":true})", decode(R"({"ok":true,"ok":true})")},
      {"something after the value", 200, R"({} {})", decode("{} {}")},
      {"ok of the wrong type", 200, R"({"ok":"yes"})", decode(R"({"ok":"yes"})")},
      {"401", 401, R"({"error":"nope"})", "this PC is signed out"},
      {"404 without a text", 404, "", "the shop does not answer /api/desktop/report yet"},
      {"404 with a text", 404, R"({"error":"no reports here"})",
       "the shop answered 404: no reports here"},
      {"503", 503, R"({"error":"maintenance"})", "the shop answered 503: maintenance"},
  };
  const std::string token = sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is cleared so that each case starts with no earlier success or error.
    state->report.update([](vm::ReportState& r) { r = vm::ReportState{}; });
    // Only the next request to the path is failed; status 0 leaves the shop's normal answer.
    if (c.status != 0) shop().fail_next(std::string(vm::report::kReportPath), c.status, c.body);
    const std::size_t lines_before = log_messages().size();
    // Taken before the send so that last_sent_at can be bracketed between this time and the
    // current time.
    const std::uint64_t before = vm::unix_now();
    // The send finishes before it returns, so the state and the log can be checked at once.
    vm::report::send_report(*app, "heartbeat", std::nullopt);

    const vm::ReportState r = state->report.copy();
    const std::vector<std::string> lines = log_messages();
    // Each send writes exactly one log line, either "sent" or "not sent".
    ASSERT_EQ(lines.size(), lines_before + 1);
    if (!c.error) {
      ASSERT_TRUE(r.last_sent_at.has_value());
      EXPECT_GE(*r.last_sent_at, before);
      EXPECT_LE(*r.last_sent_at, vm::unix_now());
      EXPECT_EQ(r.last_event, "heartbeat");
      EXPECT_EQ(r.last_error, std::nullopt);
      EXPECT_EQ(lines.back(), "INFO  report: heartbeat sent");
    } else {
      // A failed send leaves last_sent_at and last_event as they were, which here is empty because
      // of the reset above.
      EXPECT_EQ(r.last_sent_at, std::nullopt);
      EXPECT_EQ(r.last_event, std::nullopt);
      EXPECT_EQ(r.last_error, c.error);
      EXPECT_EQ(lines.back(), "WARN  report: heartbeat not sent: " + *c.error);
    }
  }
  // A refused token does not sign this PC out; no report was tried again.
  EXPECT_TRUE(state->current_session.copy().has_value());
  // Exactly one request per case: nothing was retried, not even after the 401.
  EXPECT_EQ(report_requests(), cases.size());
}

TEST_F(ReportTest, AFailureKeepsTheLastSuccessAndTheNextSuccessClearsTheError) {
  vm::report::send_report(*app, "install", vm::report::ReportProduct{"p", "1.0", std::nullopt});
  const vm::ReportState first = state->report.copy();
  ASSERT_EQ(first.last_event, "install");

  // A 500 answer records its error but keeps the time and event of the earlier install.
  shop().fail_next(std::string(vm::report::kReportPath), 500, R"({"error":"busy"})");
  vm::report::send_report(*app, "update", vm::report::ReportProduct{"p", "1.1", std::nullopt});
  const vm::ReportState failed = state->report.copy();
  EXPECT_EQ(failed.last_sent_at, first.last_sent_at);
  EXPECT_EQ(failed.last_event, "install");
  EXPECT_EQ(failed.last_error, "the shop answered 500: busy");

  // A transport failure is recorded under a "could not reach the shop: " prefix and also keeps the
  // last success.
  shop().refuse(std::string(vm::report::kReportPath));
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  const vm::ReportState unreachable = state->report.copy();
  EXPECT_EQ(unreachable.last_event, "install");
  ASSERT_TRUE(unreachable.last_error);
  EXPECT_TRUE(unreachable.last_error->starts_with("could not reach the shop: "))
      << *unreachable.last_error;

  // The next successful send replaces the event and the time and clears the error.
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  const vm::ReportState again = state->report.copy();
  EXPECT_EQ(again.last_event, "heartbeat");
  EXPECT_EQ(again.last_error, std::nullopt);
  EXPECT_GE(again.last_sent_at, first.last_sent_at);
  EXPECT_EQ(report_requests(), 4u) << "the unsent reports were not tried again";
}

TEST_F(ReportTest, TheBearerIsTheSessionsAtTheStartOfTheSend) {
  // With no session yet, the first report goes without an Authorization header.
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  ASSERT_EQ(report_requests(), 1u);
  EXPECT_FALSE(shop().requests_to(vm::report::kReportPath)[0].has_authorization());

  // Signed in when the send starts, signed out while it gathers: the report still carries the
  // token it started with.
  const std::string token = sign_in();
  // The gate is armed before the spawn so that the send pauses at its first look at the version
  // key, after it has read the session.
  registry.hold();
  runtime.spawn([&] { vm::report::send_report(*app, "heartbeat", std::nullopt); });
  // The session is removed only once the send is known to be paused partway through gathering.
  ASSERT_TRUE(registry.wait_until_held(10s));
  state->current_session.update([](auto& s) { s.reset(); });
  registry.release();
  // Waits up to ten seconds for the spawned send's request to arrive at the shop.
  const auto sent = shop().wait_for_request(vm::report::kReportPath, 10s, 2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bearer(), token);

  // Signed in at the start of the next one, it goes without: no session is left.
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  // This send started with the session already gone, so its request carries no bearer.
  const auto third = shop().requests_to(vm::report::kReportPath);
  ASSERT_EQ(third.size(), 3u);
  EXPECT_FALSE(third[2].has_authorization());
  // The token never reaches the log.
  for (const std::string& line : log_messages()) EXPECT_EQ(line.find(token), std::string::npos);
}

TEST_F(ReportTest, WithReportingOffNothingIsGatheredSentLoggedOrChanged) {
  // Reporting is saved as off before anything else happens, and the file's contents are kept for
  // comparison.
  ASSERT_TRUE(vm::save_settings(settings_with(false)));
  const std::string settings_before = vm::test::read_file(folders().settings_file());
  sign_in();
  // Every event kind, even with a product attached, is dropped while reporting is off.
  for (const char* event : {"heartbeat", "install", "failed", "remove", "start"}) {
    vm::report::send_report(*app, event, vm::report::ReportProduct{"p", "1.0", "x"});
  }
  // The background path checks the switch too; stopping the runtime waits for it, so the checks
  // below see everything it did.
  vm::report::spawn_report(*app, "heartbeat");
  runtime.stop();
  EXPECT_EQ(report_requests(), 0u);
  EXPECT_EQ(state->report.copy().last_sent_at, std::nullopt);
  EXPECT_EQ(state->report.copy().last_error, std::nullopt);
  EXPECT_TRUE(log_messages().empty());
  // Not even the install id was made: nothing was gathered.
  EXPECT_EQ(vm::test::read_file(folders().settings_file()), settings_before);
}

TEST_F(ReportTest, AFailedGatheringSendsNothingAndThePreviewFallsBack) {
  // The state is preset so the test can show that a failed gathering changes none of it.
  state->report.update([](vm::ReportState& r) {
    r.last_event = "start";
    r.last_sent_at = 1700000000;
    r.enabled = true;
  });
  // Makes the first probe of the version key throw, so gathering fails before any request is
  // built.
  registry.throw_on_version_key(true);
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  EXPECT_EQ(report_requests(), 0u);
  // A failed gathering is not logged and changes nothing.
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(state->report.copy().last_event, "start");

  // The preview survives the same failure: it returns fallback_preview_payload next to the current
  // state.
  const vm::report::ReportStateView view = vm::report::report_preview(*app);
  EXPECT_EQ(view.preview, vm::report::fallback_preview_payload());
  // The view serialises enabled, allowed and the last_* fields, then embeds the preview exactly as
  // report_body writes it.
  EXPECT_EQ(vm::json::Json(view).dump(),
            R"({"enabled":true,"allowed":true,"last_sent_at":1700000000,"last_event":"start",)"
            R"("last_error":null,"preview":)" +
                vm::report::report_body(vm::report::fallback_preview_payload()) + "}");
}

// ---- the switch
// ----------------------------------------------------------------------------------

TEST_F(ReportTest, SwitchingReportingOnSendsOneHeartbeatAndOffSendsNone) {
  // Turning reporting on saves it, returns the state together with a fresh preview, and starts one
  // heartbeat that is awaited below.
  const auto on = vm::report::report_set_enabled(*app, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->state.enabled);
  EXPECT_EQ(on->preview.event, "preview");
  EXPECT_EQ(vm::load_settings().reporting, true);
  ASSERT_TRUE(shop().wait_for_report(10s, "heartbeat"));

  // Turning it off saves that and sends nothing.
  const auto off = vm::report::report_set_enabled(*app, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->state.enabled);
  EXPECT_EQ(vm::load_settings().reporting, false);
  runtime.stop();  // whatever was started has finished
  ASSERT_EQ(shop().reports().size(), 1u);
  EXPECT_EQ(shop().reports()[0].payload["event"], "heartbeat");

  const std::vector<std::string> lines = log_messages();
  // Each switch writes its own line once, and the heartbeat's send writes one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  reporting on"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  reporting off"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  report: heartbeat sent"), 1);
}

TEST_F(ReportTest, ASettingsFileThatCannotBeWrittenLeavesReportingAsItWas) {
  // A folder where "settings.json" should be: reading finds nothing, writing fails.
  fs::create_directories(folders().settings_file() / "in-the-way");
  // The error that a failing save gives here, used to compare with what report_set_enabled
  // returns.
  const auto expected = vm::save_settings(settings_with(false));
  ASSERT_FALSE(expected);

  const auto off = vm::report::report_set_enabled(*app, false);
  ASSERT_FALSE(off);
  // A failed save is returned as an "io" error carrying the save's own message.
  EXPECT_EQ(off.error().kind, "io");
  EXPECT_EQ(off.error().message, expected.error());
  // The live switch keeps its earlier value, true here, when the save fails.
  EXPECT_TRUE(state->report.copy().enabled);
  runtime.stop();
  // No heartbeat is started either.
  EXPECT_EQ(report_requests(), 0u);
  for (const std::string& line : log_messages()) {
    EXPECT_FALSE(line.starts_with("INFO  reporting")) << line;
  }
}

// ---- gathering
// -----------------------------------------------------------------------------------

TEST_F(ReportTest, TheInstallIdIsKeptAsStoredOrMadeAndSaved) {
  // A stored id in any recognised spelling, with any version or variant, is reported exactly as
  // stored, not normalised, and the file is not rewritten.
  const std::vector<std::string> kept = {
      "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "urn:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
      "0f8fad5b-d9cb-169f-0165-70867728950e",  // another version and variant are kept too
  };
  for (const std::string& id : kept) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(vm::save_settings(settings_with(std::nullopt, false, id)));
    const std::string before = vm::test::read_file(folders().settings_file());
    EXPECT_EQ(vm::report::report_preview(*app).preview.install_id, id);
    EXPECT_EQ(vm::test::read_file(folders().settings_file()), before) << "not rewritten";
  }

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A missing, empty, non-UUID or space-prefixed id is replaced by a new version 4 id, which is
  // saved along with the other settings.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("install-7"),
        std::optional<std::string>(" 0f8fad5b-d9cb-469f-a165-70867728950e")}) {
    SCOPED_TRACE(stored.value_or("(none)"));
    ASSERT_TRUE(vm::save_settings(settings_with(std::nullopt, false, stored)));
    const std::string made = vm::report::report_preview(*app).preview.install_id;
    EXPECT_TRUE(std::regex_match(made, v4)) << made;
    const vm::Settings saved = vm::load_settings();
    EXPECT_EQ(saved.install_id, made);
    EXPECT_EQ(saved.auto_update, false) << "the other settings stay";
    // A second preview reads the saved id instead of making another.
    EXPECT_EQ(vm::report::report_preview(*app).preview.install_id, made) << "made once";
  }
}

TEST_F(ReportTest, AnIdThatCannotBeSavedIsUsedOnceAndWarnedAbout) {
  // A folder where the settings file should be makes every save fail.
  fs::create_directories(folders().settings_file() / "in-the-way");
  const std::string first = vm::report::resolve_install_id();
  const std::string second = vm::report::resolve_install_id();
  EXPECT_TRUE(vm::report::is_uuid_text(first));
  EXPECT_TRUE(vm::report::is_uuid_text(second));
  EXPECT_NE(first, second) << "the next report makes another one";
  const std::vector<std::string> lines = log_messages();
  // Each call logs one warning because its save failed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("WARN  settings: the install id could not be saved: "))
      << lines[0];
}

TEST_F(ReportTest, TheContentsComeFromTheRegistryTheSettingsTheSimulatorsAndTheRegistryFile) {
  // Values written straight into the store bypass the gate, which is not armed in this test
  // anyway.
  auto& store = registry.store();
  // Windows.
  ASSERT_TRUE(store.create_key(Hive::LocalMachine, kVersionKey));
  for (const auto& [name, value] : std::vector<std::pair<std::string, RegistryValue>>{
           {"ProductName", RegistryValue::string("Windows 10 Pro")},
           {"CurrentBuildNumber", RegistryValue::string("22631")},
           {"DisplayVersion", RegistryValue::string("23H2")},
           {"UBR", RegistryValue::dword(4890)}}) {
    ASSERT_TRUE(store.write_value(Hive::LocalMachine, kVersionKey, name, value));
  }
  // Starts with Windows: the Run value and the desktop's autostart entry agree.
  ASSERT_TRUE(
      vm::platform::write_autostart_entry("Velmora Manager", "/opt/velmora", {"--autostart"}));
  // The Run value holds the quoted path and the argument given to the autostart entry, so the two
  // agree.
  const std::string run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, run_key));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, run_key, "Velmora Manager",
                                RegistryValue::string("\"/opt/velmora\" --autostart")));
  // MSFS 2024 saved by the user, X-Plane 12 detected; MSFS 2020 nowhere.
  const fs::path msfs = tmp / "MSFS2024" / "Community";
  fs::create_directories(msfs);
  const fs::path xplane = tmp / "X-Plane 12";
  fs::create_directories(xplane / "Resources" / "plugins");
  // The detection file in local app data points at a folder that has Resources/plugins; there is
  // no file for the other simulator.
  vm::test::write_file(folders().local_app_data() / "x-plane_install_12.txt",
                       xplane.string() + "\n");
  // auto_update off; close to tray only through the older setting; the live flag says otherwise.
  // (An id is stored already: saving a new one would drop the older setting from the file.)
  const std::string id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  // The settings are written by hand so that they can contain the older minimise_to_tray key next
  // to a stored id.
  vm::test::write_file(folders().settings_file(),
                       R"({"locations":{"msfs2024":")" + msfs.string() +
                           R"("},"auto_update":false,"minimise_to_tray":true,"install_id":")" + id +
                           R"("})");
  // The live flag is false, yet close_to_tray is expected to be true, so the report follows the
  // setting and not the flag.
  state->tray_on = false;
  // Two records in the file's order.
  const auto zip = record("ridgeline-pa28", "3.1.0", "zip");
  const auto setup = record("kestrel-bay-airports", "2.0.1", "installer");
  // The products are expected in the file's order, not sorted by slug.
  ASSERT_TRUE(vm::install::save_installed({zip, setup}));

  vm::report::send_report(*app, "failed",
                          vm::report::ReportProduct{"aurora-c172", std::nullopt, "disk full"});
  const auto sent = shop().requests_to(vm::report::kReportPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"install_id":")" + id + R"(","version":"0.2.41","event":"failed",)" +
          R"("os":{"name":"Windows 11 Pro 23H2","build":"22631.4890"},"arch":"x86_64",)" +
          R"("sims":["msfs2024","xp12"],)" +
          R"("products":[{"slug":"ridgeline-pa28","version":"3.1.0","kind":"zip"},)" +
          R"({"slug":"kestrel-bay-airports","version":"2.0.1","kind":"installer"}],)" +
          R"("settings":{"auto_update":false,"close_to_tray":true,"start_with_windows":true},)" +
          R"("product":{"slug":"aurora-c172","version":null,"detail":"disk full"}})");
  // The request declares JSON both as its body type and as the answer it accepts.
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
}

TEST_F(ReportTest, GatheringBringsTheCompanionAppsRecordsInLineOnlyWithACachedLibrary) {
  auto& store = registry.store();
  // Writes one uninstall entry for an app, with its version and a location under /apps.
  const auto entry = [&](const std::string& app, const std::string& version) {
    const std::string key = std::string(kUninstallRoot) + "\\" + app;
    ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
    ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "DisplayVersion",
                                  RegistryValue::string(version)));
    ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "InstallLocation",
                                  RegistryValue::string("/apps/" + app)));
  };
  entry("Halvex", "5.2.0");
  entry("HalvexXP", "1.0.0");  // its source is refused below
  // A record of kind "app" whose app has no entry any more.
  auto gone = record("halvex-msfs-2020", "4.0.0", "app");
  // No entry has the location /apps/Old, so this app record belongs to an app that is no longer
  // there.
  gone.target = "/apps/Old";
  const auto zip = record("ridgeline-pa28", "3.1.0", "zip");
  ASSERT_TRUE(vm::install::save_installed({gone, zip}));
  // Kept to prove that installed.json is not touched while no library is cached.
  const std::string untouched = vm::test::read_file(folders().data_dir() / "installed.json");

  // No library cached: no record is touched, by a preview or by a report.
  EXPECT_EQ(vm::report::report_preview(*app).preview.products.size(), 2u);
  vm::report::send_report(*app, "heartbeat", std::nullopt);
  EXPECT_EQ(vm::test::read_file(folders().data_dir() / "installed.json"), untouched);

  const auto feed_item = [](std::string slug, std::string manifest, std::string app_name) {
    vm::shop::LibraryItem item;
    item.product.slug = std::move(slug);
    item.install = vm::shop::InstallSource{"feed", std::move(manifest), app_name, app_name};
    return item;
  };
  auto library = std::make_shared<vm::shop::Library>();
  // The feed items name the apps Halvex, HalvexXP and Halvex20; only Halvex20 has no uninstall
  // entry.
  library->items = {
      feed_item("halvex", "https://downloads.velmora.shop/halvex/latest.json", "Halvex"),
      feed_item("halvex-xp", shop().origin() + "/feed/halvex-xp/latest.json", "HalvexXP"),
      feed_item("halvex-msfs-2020", "https://downloads.velmora.shop/h20/latest.json", "Halvex20"),
  };
  state->library_cache.update([&](auto& cache) { cache = library; });
  // Every item with a feed source in the cached library is listed, including the one whose source
  // is refused later.
  EXPECT_EQ(vm::report::feed_apps_from_library(*state).size(), 3u);

  // With the library cached, a preview brings installed.json in line: it adds Halvex from its
  // entry, drops the record whose app is gone, and skips HalvexXP. The zip record comes first,
  // followed by the added app.
  const vm::report::ReportPayload preview = vm::report::report_preview(*app).preview;
  ASSERT_EQ(preview.products.size(), 2u);
  EXPECT_EQ(preview.products[0], (vm::report::ReportedProduct{"ridgeline-pa28", "3.1.0", "zip"}));
  EXPECT_EQ(preview.products[1], (vm::report::ReportedProduct{"halvex", "5.2.0", "app"}));
  const auto halvex = vm::install::find_installed("halvex");
  ASSERT_TRUE(halvex);
  EXPECT_EQ(halvex->target, "/apps/Halvex");
  EXPECT_FALSE(vm::install::find_installed("halvex-xp")) << "a refused source is skipped";
  EXPECT_FALSE(vm::install::find_installed("halvex-msfs-2020")) << "its entry is gone";
}

}  // namespace
