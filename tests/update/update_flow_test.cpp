// The manager's own update around a scripted updater facility: the user texts of failures, the
// exact publication sequences of the update commands, the download's progress rule, the migration
// hold, and the start-up task's launch step with its 8 s limit on a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/data_dir.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "support/event_shell.hpp"
#include "support/temp_dir.hpp"
#include "update/startup_task.hpp"
#include "update/update_check.hpp"
#include "update/update_commands.hpp"
#include "update/update_state.hpp"

namespace {

using namespace std::chrono_literals;
using vm::json::Json;

using vm::test::EventShell;

// What the facility answers, scripted by the test.
struct Script {
  // nullopt means nothing newer, so an install reports the latest version; an unexpected value
  // makes the check fail with that text.
  std::expected<std::optional<vm::platform::UpdateOffer>, std::string> check = std::nullopt;
  // Chunk sizes that download reports in order; their sum becomes the size of the returned file.
  std::vector<std::size_t> chunks;
  // Passed with every chunk as the declared total; left empty, the final total ends at the
  // received count, as the 1024 test shows.
  std::optional<std::uint64_t> declared;
  std::function<void(std::size_t)> before_chunk;  // before the callback of chunk i
  // Returned only after every chunk was delivered, so progress callbacks still run before the
  // failure.
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  std::function<void()> on_check;  // runs inside the check, before it answers
  // Holds the check until the cancel flag is set or `release` is called.
  bool stall = false;
  // Counted on every call, so a test can show that a path never reached download or install.
  int downloads = 0;
  int installs = 0;
};

// Answers the app's updater calls from a Script owned by the fixture; the mutex and condition
// variable shared with the fixture let a test hold a check.
class ScriptedUpdater final : public vm::platform::Updater {
 public:
  ScriptedUpdater(Script& s, std::mutex& m, std::condition_variable& cv) : s_(s), m_(m), cv_(cv) {}
  std::expected<std::optional<vm::platform::UpdateOffer>, std::string> check(
      const std::atomic<bool>* cancel) override {
    // on_check runs before the lock is taken, so it can save a journal or fulfil a promise without
    // holding mutex_.
    if (s_.on_check) s_.on_check();
    std::unique_lock lock(m_);
    // Waking needs a notify on cv_, which release_stall sends after clearing stall under the same
    // mutex.
    cv_.wait(lock, [&] { return !s_.stall || (cancel != nullptr && cancel->load()); });
    return s_.check;
  }
  std::expected<vm::platform::UpdateFile, std::string> download(
      const vm::platform::UpdateOffer&, const ChunkCallback& on_chunk) override {
    ++s_.downloads;
    std::uint64_t size = 0;
    // before_chunk runs ahead of each callback, so a test can move the manual clock between
    // chunks.
    for (std::size_t i = 0; i < s_.chunks.size(); ++i) {
      if (s_.before_chunk) s_.before_chunk(i);
      size += s_.chunks[i];
      on_chunk(s_.chunks[i], s_.declared);
    }
    if (s_.download_error) return std::unexpected(*s_.download_error);
    // The returned file carries no contents, only the summed size.
    return vm::platform::UpdateFile({}, size);
  }
  std::expected<void, std::string> install(const vm::platform::UpdateOffer&,
                                           vm::platform::UpdateFile&) override {
    ++s_.installs;
    if (s_.install_error) return std::unexpected(*s_.install_error);
    return {};
  }

 private:
  Script& s_;
  std::mutex& m_;
  std::condition_variable& cv_;
};

// The version defaults to 0.2.42 and the notes are "Faster installs", the values the tests check.
vm::platform::UpdateOffer offer(std::string version = "0.2.42") {
  return {std::move(version), "0.2.41", "Faster installs", std::nullopt, "https://x/u", "sig"};
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Builds the App on a platform whose updater factory hands out a ScriptedUpdater over the
  // fixture's script, mutex and condition variable, and whose shell records every publication.
  UpdateFlowTest() {
    vm::Platform platform{&shell_, nullptr};
    platform.prepare_updater =
        [this]() -> std::expected<std::shared_ptr<vm::platform::Updater>, std::string> {
      return std::make_shared<ScriptedUpdater>(script_, mutex_, cv_);
    };
    platform.args = {"velmora-manager"};
    app_ = std::make_unique<vm::App>(state_, runtime_, std::move(platform));
  }
  // Frees a check still held in the updater first, so it can return while the runtime is stopped.
  ~UpdateFlowTest() override {
    release_stall();
    runtime_.stop();
  }

  void release_stall() {
    {
      std::lock_guard lock(mutex_);
      script_.stall = false;
    }
    cv_.notify_all();
  }

  // The published records in order, each reduced to the fields a sequence is about.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const Json& s : shell_.payloads("update-state")) {
      std::string line = s["status"].get<std::string>();
      if (s["holding"].get<bool>()) line += " holding";
      if (!s["message"].is_null()) line += " [" + s["message"].get<std::string>() + "]";
      out.push_back(line);
    }
    return out;
  }

  // A move under way, guided for the signed-in account: updates are held.
  void begin_migration() {
    // Stores a signed-in session and a journal guided for the same email; with both in place the
    // tests expect the hold texts.
    state_.current_session.update([](auto& s) {
      vm::Session session;
      session.token = "t";
      session.email = "mara@example.com";
      s = session;
    });
    vm::Journal journal;
    journal.started = 1'700'000'000;
    journal.guided_account = "mara@example.com";
    ASSERT_TRUE(vm::save_journal(journal));
  }

  vm::test::TempDir tmp_;
  // Declared after tmp_ so its path exists, and before app_, so the environment points at the
  // test's folders before the app is built.
  vm::test::ScopedUserEnv env_{tmp_.path()};
  vm::AppState state_;
  EventShell shell_;
  vm::Runtime runtime_{4, 2};
  std::mutex mutex_;
  std::condition_variable cv_;
  Script script_;
  // As the last member app_ is destroyed first, while the script, lock and runtime it uses still
  // exist.
  std::unique_ptr<vm::App> app_;
};

// Signature wording in any letter case wins, even next to network words; network wording gets the
// server prefix; anything else, "time out" and "" included, passes through unchanged.
TEST(UpdateErrorText, PicksTheUserTextByTheWordsOfTheError) {
  const std::string sig = std::string(vm::kSignatureText);
  struct Case {
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {"update signature: the signature does not match", sig},
      {"Bad SIGNATURE on the package", sig},
      {"minisign: unsupported key", sig},
      {"the MiniSign record is broken", sig},
      {"network error and a bad signature", sig},
      {"DNS lookup failed", "could not reach the update server: DNS lookup failed"},
      {"Connection refused", "could not reach the update server: Connection refused"},
      {"Operation Timed Out after 20000 ms",
       "could not reach the update server: Operation Timed Out after 20000 ms"},
      {"network error at https://x: reset",
       "could not reach the update server: network error at https://x: reset"},
      {"https://x answered status 500", "https://x answered status 500"},
      {"time out", "time out"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vm::update_error_text(c.error), c.text) << c.error;
}

// With nothing newer the install still checks: two checking records, up-to-date while holding,
// then up-to-date with holding cleared.
TEST_F(UpdateFlowTest, InstallWhenNothingIsNewerPublishesFourRecordsAndFails) {
  script_.check = std::nullopt;
  auto done = vm::install_update_now(*app_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "this is already the latest version");
  EXPECT_EQ(published(), (std::vector<std::string>{"checking holding", "checking holding",
                                                   "up-to-date holding", "up-to-date"}));
  const auto states = shell_.payloads("update-state");
  // seq starts at 1 and grows by one with each published record.
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i]["seq"], i + 1);
  EXPECT_EQ(script_.downloads, 0);
}

// The hold stops the install after the first record; the next two are idle with the hold text and
// without holding, and checked_at stays unset.
TEST_F(UpdateFlowTest, InstallDuringAMigrationHoldPublishesTheHoldTwiceAndFails) {
  begin_migration();
  auto done = vm::install_update_now(*app_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "this is already the latest version");
  const std::string hold = " [" + std::string(vm::kCheckHoldText) + "]";
  EXPECT_EQ(published(),
            (std::vector<std::string>{"checking holding", "idle" + hold, "idle" + hold}));
  const vm::UpdateState s = vm::copy_update_state(state_.self_update);
  EXPECT_EQ(s.checked_at, std::nullopt) << "a hold leaves checked_at as it was";
}

// A hold that begins during the check still lets the offer be published, then stops before any
// download; the install call reports success.
TEST_F(UpdateFlowTest, AHoldThatBeginsAfterTheCheckMakesTheInstallDone) {
  script_.check = offer();
  script_.on_check = [this] { begin_migration(); };
  auto done = vm::install_update_now(*app_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(published(),
            (std::vector<std::string>{"checking holding", "checking holding", "available holding",
                                      "idle holding [" + std::string(vm::kInstallHoldText) + "]",
                                      "idle [" + std::string(vm::kInstallHoldText) + "]"}));
  EXPECT_EQ(script_.downloads, 0);
}

// With update_lock held elsewhere the install fails at once and check_unless_busy returns the
// current record; the only publication is from change_update_state.
TEST_F(UpdateFlowTest, BusyLockRefusesInstallAndLeavesCheckUntouched) {
  auto permit = state_.update_lock.acquire();
  vm::change_update_state(*app_, [](vm::UpdateState& s) { s.status = "checking"; });
  const auto before = vm::copy_update_state(state_.self_update);

  auto done = vm::install_update_now(*app_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "an update operation is already in progress");
  EXPECT_EQ(vm::check_unless_busy(*app_), before) << "same record, same seq";
  EXPECT_EQ(shell_.payloads("update-state").size(), 1u) << "nothing published by either";
}

// check_unless_busy returns exactly the record it stores; holding stays set because checks do not
// touch the gate.
TEST_F(UpdateFlowTest, CheckThatFindsAnUpdateOnlyPublishesIt) {
  script_.check = offer();
  const vm::UpdateState s = vm::check_unless_busy(*app_);
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.version, "0.2.42");
  EXPECT_EQ(s.notes, "Faster installs");
  EXPECT_TRUE(s.checked_at.has_value());
  EXPECT_TRUE(s.holding) << "a check never touches the gate";
  EXPECT_EQ(script_.downloads, 0);
  EXPECT_EQ(vm::copy_update_state(state_.self_update), s);

  // A failure afterwards keeps the offered version and notes.
  script_.check = std::unexpected(std::string("Could not connect to server"));
  const vm::UpdateState failed = vm::check_unless_busy(*app_);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.message, "could not reach the update server: Could not connect to server");
  EXPECT_EQ(failed.version, "0.2.42");
  EXPECT_EQ(failed.notes, "Faster installs");
}

TEST_F(UpdateFlowTest, ProgressGoesOutAtMostEvery100MsOfTheRuntimesClock) {
  runtime_.use_manual_clock();
  script_.check = offer();
  script_.declared = 4000;
  script_.chunks = {1000, 1000, 1000, 1000};
  // Before each chunk the clock moves: it arrives 60, 110, 209 and 210 ms after "downloading";
  // the second is published (110 >= 100), the third is not (99 after it), the fourth is (100).
  const std::chrono::milliseconds before[] = {60ms, 50ms, 99ms, 1ms};
  script_.before_chunk = [&](std::size_t i) { runtime_.advance(before[i]); };
  auto found = vm::check_for_update(*app_);
  ASSERT_TRUE(found && *found);
  auto done = vm::download_and_install_update(*app_, **found);
  ASSERT_TRUE(done) << done.error();
  std::vector<Json> progress;
  for (const Json& s : shell_.payloads("update-state")) {
    // Only records with bytes received count; the first downloading record has received 0.
    if (s["status"] == "downloading" && s["received"] != 0) progress.push_back(s);
  }
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["received"], 2000);
  EXPECT_EQ(progress[0]["total"], 4000);
  EXPECT_EQ(progress[1]["received"], 4000);
  const vm::UpdateState last = vm::copy_update_state(state_.self_update);
  EXPECT_EQ(last.status, "installing");
  EXPECT_EQ(last.received, 4000u);
  EXPECT_EQ(last.total, 4000u);
  EXPECT_EQ(script_.installs, 1);
  EXPECT_EQ(shell_.exited(), 0) << "an install that returns ends the program through the shell";
}

// The clock never moves, so no chunk reaches 100 ms and only the first downloading record appears;
// with no declared size the total is the counted 700 + 300 + 24 = 1024.
TEST_F(UpdateFlowTest, ChunksWithin100MsPublishNoProgressAndNoDeclaredSizeEndsAtTheCount) {
  runtime_.use_manual_clock();
  script_.check = offer();
  script_.chunks = {700, 300, 24};
  auto found = vm::check_for_update(*app_);
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(vm::download_and_install_update(*app_, **found));
  EXPECT_EQ(published(), (std::vector<std::string>{"checking holding", "available holding",
                                                   "downloading holding", "installing holding"}));
  const vm::UpdateState last = vm::copy_update_state(state_.self_update);
  EXPECT_EQ(last.received, 1024u);
  EXPECT_EQ(last.total, 1024u);
}

// A download failure is mapped to the signature text; an install failure keeps its own wording,
// leaves status error with the offered version, clears the exit flag and frees the operation lock.
TEST_F(UpdateFlowTest, FailedDownloadOrInstallPublishesTheUserTextAndRunsOn) {
  script_.check = offer();
  script_.chunks = {10};
  script_.download_error = "update signature: the signature does not match the update's bytes";
  auto found = vm::check_for_update(*app_);
  ASSERT_TRUE(found && *found);
  auto failed = vm::download_and_install_update(*app_, **found);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), vm::kSignatureText);
  EXPECT_FALSE(state_.exiting_for_update.load());
  EXPECT_EQ(script_.installs, 0);

  script_.download_error.reset();
  script_.install_error = "could not put the update in place of /opt/x: Read-only file system";
  failed = vm::download_and_install_update(*app_, **found);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *script_.install_error);
  EXPECT_FALSE(state_.exiting_for_update.load()) << "a failed install clears the flag";
  const vm::UpdateState s = vm::copy_update_state(state_.self_update);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.message, *script_.install_error);
  EXPECT_EQ(s.version, "0.2.42");
  ASSERT_TRUE(state_.operation_lock.try_acquire()) << "released after the failure";
}

// Without an offer the launch step publishes checking, then up-to-date while holding, then
// up-to-date with holding cleared.
TEST_F(UpdateFlowTest, LaunchStepWithNothingNewerOpensTheGate) {
  script_.check = std::nullopt;
  vm::launch_step(*app_);
  EXPECT_EQ(published(),
            (std::vector<std::string>{"checking holding", "up-to-date holding", "up-to-date"}));
  ASSERT_TRUE(state_.update_lock.try_acquire()) << "released at the end";
}

// The check is held, and the launch step sleeps on the manual clock and gives up at 8000 ms.
TEST_F(UpdateFlowTest, LaunchCheckPast8SecondsIsAbandonedAndWritesNothingLater) {
  runtime_.use_manual_clock();
  script_.check = offer();
  script_.stall = true;
  std::promise<void> asked;
  script_.on_check = [&asked] { asked.set_value(); };
  std::thread launch([this] { vm::launch_step(*app_); });
  // The feed is being asked and the launch step waits on the clock; 7.999 s are not enough.
  ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);
  // Waits until the launch step sleeps on the clock, so the advances below count against its 8 s
  // limit.
  ASSERT_TRUE(runtime_.wait_for_sleepers(1, 60s));
  runtime_.advance(7999ms);
  EXPECT_EQ(published(), (std::vector<std::string>{"checking holding"}));
  // 7999 + 1 = 8000 ms reaches the limit, so the launch step publishes the timeout and returns.
  runtime_.advance(1ms);
  launch.join();

  const std::string timeout = " [" + std::string(vm::kLaunchTimeoutText) + "]";
  EXPECT_EQ(published(), (std::vector<std::string>{"checking holding", "error holding" + timeout,
                                                   "error" + timeout}));
  EXPECT_EQ(vm::copy_update_state(state_.self_update).checked_at, std::nullopt);

  // The abandoned check was told to stop; whatever it answers now is not written.
  release_stall();
  runtime_.stop();
  EXPECT_EQ(shell_.payloads("update-state").size(), 3u);
  EXPECT_EQ(script_.downloads, 0);
}

}  // namespace
