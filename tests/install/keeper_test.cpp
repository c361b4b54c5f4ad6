// The keeper's update-attempts ledger (its file and its one-day window) and the keeper loop's
// schedule on the runtime's manual clock: the first pass 12 s after the start, then every four
// hours, every two minutes while an app waits to be closed. The loop runs against the fake shop
// with a shop app whose newer version waits for its (listed) program to close.
#include "install/keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/settings.hpp"
#include "base/unix_time.hpp"
#include "fake_shop/fake_shop.hpp"
#include "install/registry.hpp"
#include "install/setup_support.hpp"
#include "lib/app.hpp"
#include "shop/client/http_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using test::EventShell;
using test_support::TestProcesses;

// Each test points the user environment at a fresh temporary folder, so the attempts file behind
// `load_attempts`, `record_attempt` and `attempts_path` starts out absent.
class KeeperLedgerTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
};

TEST_F(KeeperLedgerTest, AnUnreadableOrMalformedFileIsAnEmptyLedger) {
  struct Case {
    const char* text;
    bool empty;
  };
  // Every malformed shape must give an empty ledger rather than a partial one: a missing "last", a
  // negative count, a count of 2^32, a numeric version, and a duplicate key inside an entry or at
  // the top level. Only the final case parses, which shows that unknown keys, inside an entry or
  // beside "attempts", are ignored.
  const Case cases[] = {
      {"", true},
      {"not json", true},
      {"[]", true},
      {R"({})", true},
      {R"({"attempts": []})", true},
      {R"({"attempts": {"a": {"version": "1", "count": 2}}})", true},
      {R"({"attempts": {"a": {"version": "1", "count": -1, "last": 5}}})", true},
      {R"({"attempts": {"a": {"version": "1", "count": 4294967296, "last": 5}}})", true},
      {R"({"attempts": {"a": {"version": 1, "count": 2, "last": 5}}})", true},
      {R"({"attempts": {"a": {"version": "1", "count": 2, "last": 5, "count": 3}}})", true},
      {R"({"attempts": {"a": {"version": "1", "count": 2, "last": 5}}, "attempts": {}})", true},
      {R"({"attempts": {"a": {"version": "1", "count": 2, "last": 5, "extra": true}}, "x": 1})",
       false},
  };
  for (const Case& c : cases) {
    // `parse_attempts` works on the text alone, so no file is involved in these cases.
    const Ledger ledger = parse_attempts(c.text);
    EXPECT_EQ(ledger.attempts.empty(), c.empty) << c.text;
    if (!c.empty) {
      // The fields of `Attempt` in order are version, count and the time of the last try, so the
      // accepted case reads back as {"1", 2, 5}.
      EXPECT_EQ(ledger.attempts.at("a"), (Attempt{"1", 2, 5}));
    }
  }
  // With no attempts file in place, `load_attempts` gives a default `Ledger` rather than an error.
  EXPECT_EQ(load_attempts(), Ledger{}) << "a missing file";
}

TEST_F(KeeperLedgerTest, AVersionIsHeldAfterThreeTriesUntilADayAfterTheLast) {
  const std::uint64_t t = 1'800'000'000;
  // Each try is checked before it is recorded, so the check sees 0, 1 and then 2 earlier tries of
  // "2.0", and none of them holds the version.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(is_held(load_attempts(), "p", "2.0", t + i)) << i;
    record_attempt("p", "2.0", t + i);
  }
  const Ledger ledger = load_attempts();
  // Three tries at t, t+1 and t+2 give a count of 3, with the last try at t+2.
  EXPECT_EQ(ledger.attempts.at("p"), (Attempt{"2.0", 3, t + 2}));
  EXPECT_TRUE(is_held(ledger, "p", "2.0", t + 2));
  // The hold lasts while fewer than 86'400 seconds have passed since the last try: t+2+86'399 is
  // still held and t+2+86'400 is not.
  EXPECT_TRUE(is_held(ledger, "p", "2.0", t + 2 + 86'399));
  EXPECT_FALSE(is_held(ledger, "p", "2.0", t + 2 + 86'400));
  // A "now" earlier than the recorded last try still counts as inside the window, so the version
  // stays held.
  EXPECT_TRUE(is_held(ledger, "p", "2.0", t - 1'000)) << "a last try in the future is recent";
  EXPECT_FALSE(is_held(ledger, "p", "2.1", t + 3)) << "another version";
  EXPECT_FALSE(is_held(ledger, "q", "2.0", t + 3)) << "another product";

  // A day after the third try the next try counts as the first again.
  record_attempt("p", "2.0", t + 2 + 86'400);
  // The try at exactly a day after the last one resets the count to 1 and moves "last" to that
  // time.
  EXPECT_EQ(load_attempts().attempts.at("p"), (Attempt{"2.0", 1, t + 2 + 86'400}));
  // A new version starts at one at once.
  record_attempt("p", "2.0", t + 86'500);
  // The last try was at t+86'402, so the tries at t+86'500 and t+86'501 fall inside the day and
  // raise the count to 2 and then 3.
  record_attempt("p", "2.0", t + 86'501);
  // Recording a different version replaces the entry and restarts the count at 1, even though the
  // count for "2.0" had reached three within the day.
  record_attempt("p", "2.1", t + 86'502);
  EXPECT_EQ(load_attempts().attempts.at("p"), (Attempt{"2.1", 1, t + 86'502}));

  record_attempt("q", "1", t);
  // `clear_attempts` drops only the named product's entry; the entry for "q" stays.
  clear_attempts("p");
  EXPECT_EQ(load_attempts().attempts.size(), 1u);
  EXPECT_TRUE(load_attempts().attempts.contains("q"));
  // The file is compact JSON with the keys in the order version, count, last; "q" is the entry
  // recorded at t.
  EXPECT_EQ(Json::parse(test::read_file(attempts_path())).dump(),
            R"({"attempts":{"q":{"version":"1","count":1,"last":1800000000}}})");
}

TEST(KeeperScheduleTest, TheNextWaitIsShortWhileAnAppWaits) {
  AppsState state;
  // With no apps the wait is `kKeeperPeriod`.
  EXPECT_EQ(next_keeper_wait(state), kKeeperPeriod);
  for (const char* status : {"current", "available", "held", "failed", "updated"}) {
    // `AppEntry` is built positionally, and the sixth field carries the status; none of these five
    // statuses shortens the wait.
    state.apps.push_back(AppEntry{"s", "n", {}, {}, {}, status, {}, 0});
  }
  EXPECT_EQ(next_keeper_wait(state), 14'400s);
  state.apps.push_back(AppEntry{"w", "n", {}, {}, {}, "waiting", {}, 0});
  // A single "waiting" entry among the others is enough to cut the wait from 14'400 s to 120 s.
  EXPECT_EQ(next_keeper_wait(state), 120s);
}

class KeeperLoopTest : public test::ShopSuite {
 protected:
  // Builds an app state whose HTTP and download clients point at the fake shop's origin and CA
  // file, an `App` over the fixture's runtime with the scripted shell and process list, a
  // signed-in session, a shop library that offers 2.1.0, and a local record of the same product at
  // 2.0.1.
  KeeperLoopTest() {
    // Resetting the fake shop keeps the request log that `requests_to` reads limited to this test.
    shop_->reset();
    state = std::make_unique<AppState>();
    state->shop_url = shop_->origin();
    auto http =
        shop::HttpClient::create(shop::shop_client_settings(shop_->origin(), shop_->ca_file()));
    auto download = shop::HttpClient::create(shop::download_client_settings(shop_->ca_file()));
    EXPECT_TRUE(http && download);
    state->http_client = std::move(*http);
    state->download_client = std::move(*download);
    app =
        std::make_unique<App>(*state, runtime, Platform{.shell = &shell, .processes = &processes});
    const std::string email = "mara.ellison@example.com";
    const std::string token = shop_->issue_token(email);
    // The token is issued by the fake shop for this email, so the keeper's library requests are
    // accepted.
    state->current_session.update([&](auto& s) {
      s = Session{.token = token, .email = email, .name = {}, .avatar = {}, .since = 1700000000};
    });
    // The shop offers 2.1.0 of a shop app recorded at 2.0.1 here.
    Json product = {{"slug", "kestrel-bay-airports"},
                    {"title", "Kestrel Bay Airports"},
                    {"vendor", "V"},
                    {"vendor_slug", "v"},
                    {"kind", "scenery"},
                    {"sims", Json::array({"msfs2020"})},
                    {"price_usd_cents", 0},
                    {"summary", "S"},
                    {"version", "2.1.0"}};
    // The download entry's "app" names the program that must be closed before the update runs; the
    // installer kind and quiet arguments match the local record below.
    shop_->set_library(email,
                       Json::array({{{"product", product},
                                     {"entitlement_id", "e"},
                                     {"purchased_at", 1},
                                     {"download",
                                      {{"url", "{origin}/downloads/kestrel-bay-setup-2.0.1.exe"},
                                       {"sha256", ""},
                                       {"size", 0},
                                       {"kind", "installer"},
                                       {"quiet_args", "/VERYSILENT"},
                                       {"app", "KestrelBayConfigurator"}}}}}));
    // Because this record carries the same slug and app at an older version, the keeper treats the
    // shop's 2.1.0 as an update to an installed product.
    InstalledProduct record;
    record.slug = "kestrel-bay-airports";
    record.version = "2.0.1";
    record.kind = "installer";
    record.path = "installed by its own setup program";
    record.app = "KestrelBayConfigurator";
    record.quiet_args = "/VERYSILENT";
    EXPECT_TRUE(upsert_installed(record));
  }
  // Members are destroyed in reverse order, so `app` and `state` go before `runtime`; stopping the
  // runtime here first ends the spawned loop while both still exist.
  ~KeeperLoopTest() override { runtime.stop(); }

  // The seconds the published `checked_at` lies after `t0` on the keeper's clock, waiting (on
  // the condition, up to a minute) until it has moved past `after`.
  std::optional<std::uint64_t> checked_after(std::optional<std::uint64_t> after) {
    // The one-minute bound runs on the real steady clock, because the runtime's manual clock only
    // moves when `advance` is called.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const AppsState s = copy_apps_state(state->apps);
      // A stamp counts only once it has been published and no pass is busy, and, when `after` is
      // given, only if it is newer; so a pass still in progress is never read half done.
      if (s.checked_at && !s.busy && (!after || *s.checked_at > *after)) return s.checked_at;
      std::this_thread::yield();
    }
    return std::nullopt;
  }
  std::string status() const {
    const AppsState s = copy_apps_state(state->apps);
    // Gives the status of the first app, or an empty string before any app has been published.
    return s.apps.empty() ? "" : s.apps.front().status;
  }
  // Waits until the loop sleeps again, then moves the clock.
  void advance(std::chrono::milliseconds d) {
    // Waiting for one sleeper first makes sure the loop has gone back to sleep before the clock
    // moves; otherwise the loop would take its next sleep from the already advanced clock and the
    // step would be lost.
    ASSERT_TRUE(runtime.wait_for_sleepers(1, 60s));
    runtime.advance(d);
  }

  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
  EventShell shell;
  TestProcesses processes;
  Runtime runtime{4, 2};
  std::unique_ptr<AppState> state;
  std::unique_ptr<App> app;
};

TEST_F(KeeperLoopTest, TheLoopPassesAfter12SecondsThenEveryTwoMinutesWhileWaitingElseFourHours) {
  // With the manual clock, the loop's sleeps end only through `advance`, so each pass can be
  // placed to the millisecond.
  runtime.use_manual_clock();
  // The process list reports the product's program as running, so the offered update has to wait
  // for it to close.
  processes.set({"KestrelBayConfigurator.exe"});
  const std::uint64_t t0 = unix_now();
  runtime.spawn([this] { app_keeper_loop(*app); });

  // 11'999 ms is one millisecond short of the first pass.
  advance(11'999ms);
  // The loop is still asleep at this point and no check time has been published.
  ASSERT_TRUE(runtime.wait_for_sleepers(1, 60s));
  EXPECT_FALSE(copy_apps_state(state->apps).checked_at) << "no pass before 12 s";
  // This last millisecond completes the 12 s and wakes the loop for its first pass.
  advance(1ms);
  const auto first = checked_after(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, t0 + 12);
  EXPECT_LE(*first, unix_now() + 12);
  // The program is still running, so the update waits and the next wait is the short two minutes.
  EXPECT_EQ(status(), "waiting");

  // The app still runs: two minutes later.
  advance(119s);
  // 119 s is one second short of the two-minute wait, so the check time has not moved.
  ASSERT_TRUE(runtime.wait_for_sleepers(1, 60s));
  EXPECT_EQ(copy_apps_state(state->apps).checked_at, first);
  // Updates are switched off meanwhile, so the next pass only offers the version.
  ASSERT_TRUE(modify_settings([](Settings& s) { s.auto_update = false; }));
  advance(1s);
  const auto second = checked_after(first);
  ASSERT_TRUE(second);
  EXPECT_GE(*second, *first + 120);
  // With updates off the version is only offered; since no app waits any more, the loop's next
  // wait is four hours.
  EXPECT_EQ(status(), "available");

  // Nothing waits any more: four hours.
  advance(14'399s);
  // 14'399 s is one second short of four hours, so the second stamp still stands.
  ASSERT_TRUE(runtime.wait_for_sleepers(1, 60s));
  EXPECT_EQ(copy_apps_state(state->apps).checked_at, second);
  advance(1s);
  const auto third = checked_after(second);
  ASSERT_TRUE(third);
  EXPECT_GE(*third, *second + 14'400);
  // The third stamp must fall within 60 s of the four-hour mark.
  EXPECT_LT(*third, *second + 14'400 + 60);
  // The library is fetched at the first pass, reused by the second two minutes later, and fetched
  // again at the third: two requests over three passes.
  EXPECT_EQ(shop_->requests_to("/api/desktop/library").size(), 2u)
      << "read at the first pass, reused two minutes later, read again four hours later";
}

TEST_F(KeeperLoopTest, APassDoesNothingWhileAnotherOperationHoldsTheLock) {
  {
    // The permit holds the operation lock until the end of this block.
    const OneLock::Permit held = state->operation_lock.acquire();
    // While the lock is held, the pass leaves the published state exactly as it started.
    app_keeper_pass(*app, true);
    EXPECT_EQ(copy_apps_state(state->apps), initial_apps_state(true));
  }
  // The skipped pass wrote no attempts file.
  EXPECT_FALSE(fs::exists(attempts_path()));
  // Once the lock is free the same pass runs: it publishes a check time and offers the newer
  // version.
  app_keeper_pass(*app, false);
  const AppsState after = copy_apps_state(state->apps);
  EXPECT_TRUE(after.checked_at);
  EXPECT_EQ(status(), "available");
}

}  // namespace
}  // namespace vm::install
