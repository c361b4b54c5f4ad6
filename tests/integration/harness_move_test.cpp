// The whole move from the old manager through the real harness: the fixture old manager
// (velmora-old-manager: its signed program, registration, launchers, Run value and saved
// purchases), the fake shop with its release feed serving the three editions as signed programs,
// the guided steps installing each edition in turn, and the finish retiring the old manager. Also
// every way a guided step stops, each leaving the old manager in place, and the move finishing
// once the cause is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "migration/retirement.hpp"
#include "platform/launcher.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/fifo.hpp"
#include "support/harness_client.hpp"
#include "support/running_program.hpp"
#include "support/shop_suite.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::platform::Hive;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// kEditions and kApps are parallel: index i pairs a shop slug with its app name, SetUp builds
// library item i from both, and install_editions expects edition i to be installed by the (i+1)th
// guided step, so the order of both arrays matters.
constexpr std::string_view kEditions[] = {"halvex-msfs-2024", "halvex-x-plane-12",
                                          "halvex-msfs-2020"};
constexpr std::string_view kApps[] = {"Halvex2024", "HalvexXP", "Halvex2020"};
// The update_check message while a move is under way: the first test expects it once the move is
// guided and no longer expects it after the move completes.
constexpr std::string_view kHoldText =
    "Manager updates resume after migration finishes or is paused and Manager is reopened.";

using vm::test::RunningProgram;

// Each test gets a fresh TempDir and UserFolders. SetUp resets the shared shop, stocks the default
// account's library with the three editions and installs the fixture old manager into those
// folders. The case-loop tests point folders at a new subfolder and call SetUp again for every
// case.
class HarnessMoveTest : public vm::test::ShopSuite {
 public:
  void SetUp() override {
    // shop_ is used inside capture-less lambdas further down, so it is a static member shared by
    // every test; reset clears what earlier tests or cases left in it.
    shop_->reset();
    // The feed serves the signed maker.exe bytes for every edition, the same file the old manager
    // installs as its program, so signature checks pass until a case swaps a file.
    shop_->set_feed_program(vm::test::read_file(signed_dir() / "maker.exe"));
    Json items = Json::array();
    for (std::size_t i = 0; i < std::size(kEditions); ++i) {
      const std::string slug(kEditions[i]);
      const std::string app(kApps[i]);
      // The version here must agree with the download path the install-failure case makes fail.
      Json product = {{"slug", slug},
                      {"title", app},
                      {"vendor", "Halvex Labs"},
                      {"vendor_slug", "halvex-labs"},
                      {"kind", "utility"},
                      {"sims", Json::array()},
                      {"price_usd_cents", 0},
                      {"summary", "Companion app."},
                      {"version", "3.0.0"}};
      // Each item points at the fake shop's feed manifest for its own app name, under the
      // downloads host.
      const std::string manifest =
          "https://downloads.velmora.shop" + vm::fake_shop::FakeShop::feed_manifest_path(app);
      // download is null and install is of kind "feed", so the harness installs each edition
      // through its manifest rather than a direct download; entitlement ids run ent_0 to ent_2.
      items.push_back(
          {{"product", product},
           {"entitlement_id", "ent_" + std::to_string(i)},
           {"purchased_at", 1704067200},
           {"download", nullptr},
           {"install", {{"kind", "feed"}, {"manifest", manifest}, {"app", app}, {"name", app}}}});
    }
    // Replaces the default account's library with exactly the three editions.
    shop_->set_library(shop_->default_email(), items);
    // env() depends on folders, so folders must already name the case's machine before SetUp runs.
    lay_out_old_manager();
  }

  // Holds maker.exe, foreign.exe and ca.pem, all used below.
  static const fs::path& signed_dir() { return vm::test::signed_programs(); }

  // Both the fixture old manager and the harness get this environment, so they see the same user
  // folders, temporary folder and registry-writing script.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto e = folders.env();
    e.emplace_back("APPDATA", app_data().string());
    e.emplace_back("TMPDIR", (folders.root() / "tmp").string());
    e.emplace_back("VELMORA_REG_WRITE",
                   (fs::path(VELMORA_SOURCE_DIR) / "tools/fixtures/reg-write.sh").string());
    return e;
  }

  // The harness as the old manager starts it, trusting the test code-signing CA, with the signed
  // stand-in for its own program file.
  HarnessOptions options(std::vector<std::string> program_args = {"--legacy-migration"}) const {
    // The base options for these folders, extended here; the environment is replaced wholesale by
    // env() and USERPROFILE is dropped from it.
    HarnessOptions o = harness_options(folders);
    o.env = env();
    o.unset_env = {"USERPROFILE"};
    // The FIFO test finds "--program-file" and overwrites the element right after it, so the path
    // must directly follow the flag.
    o.harness_args.insert(o.harness_args.end(),
                          {"--code-signing-ca", (signed_dir() / "ca.pem").string(),
                           "--program-file", (signed_dir() / "maker.exe").string()});
    // Defaults to "--legacy-migration", which makes migration_view report the move as requested;
    // the replacement test passes an empty list to start without it.
    o.program_args = std::move(program_args);
    // TMPDIR in env() points here, so the folder must exist before the harness starts.
    fs::create_directories(folders.root() / "tmp");
    return o;
  }

  // The fixture old manager, covering all three simulators.
  void lay_out_old_manager() {
    vm::platform::LaunchSpec spec;
    // The built fixture tool is told to install with maker.exe as its program file, laying down
    // its folder, registration, launchers, Run value and saved purchases.
    spec.program = fs::path(VELMORA_BINARY_DIR) / "tools" / "velmora-old-manager";
    spec.arguments = {"install", "--exe", (signed_dir() / "maker.exe").string()};
    spec.environment = env();
    auto child = vm::platform::system_launcher().start(spec);
    ASSERT_TRUE(child) << "velmora-old-manager did not start";
    // No time limit: the install must end before any test step runs.
    const vm::platform::WaitResult ended = (*child)->wait_until(std::nullopt);
    ASSERT_EQ(ended.kind, vm::platform::WaitResult::Kind::Exited) << ended.text;
    // A failed assertion here only returns from this helper; the failure is still recorded against
    // the test.
    ASSERT_EQ(ended.code, 0) << "velmora-old-manager failed";
  }

  fs::path app_data() const { return folders.root() / "roaming"; }
  fs::path own_program() const { return folders.root() / "program" / "VelmoraManager.exe"; }
  fs::path old_root() const { return folders.local_app_data() / "CorvaneManager"; }
  fs::path journal_file() const { return folders.data_dir() / "legacy-migration.json"; }
  // Re-read from disk on every call, so checks see what the harness last saved, including records
  // a test rewrote behind its back.
  Json journal() const { return Json::parse(vm::test::read_file(journal_file())); }

  // What of the old manager is on the machine: folder, registration, two launchers, Run value.
  struct OldManager {
    // Each flag is true while that part is present; the defaulted == lets a test compare the whole
    // state against kInPlace, kRetired or a mix.
    bool folder, registration, program_link, desktop_link, run_value;
    bool operator==(const OldManager&) const = default;
  };
  OldManager old_manager() const {
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    // An unanswered key_exists counts as present, so a registry that cannot be read never looks
    // retired.
    return {
        fs::exists(old_root() / "CorvaneManager.exe"),
        registry.key_exists(Hive::CurrentUser, vm::kLegacyUninstallKey).value_or(true),
        fs::exists(folders.data_home() / "applications" / "CorvaneManager.desktop"),
        fs::exists(folders.home() / "Desktop" / "CorvaneManager.desktop"),
        registry.read_value(Hive::CurrentUser, vm::kLegacyRunKey, "CorvaneManager").has_value()};
  }
  // All five parts present, as left by the fixture install.
  static constexpr OldManager kInPlace{true, true, true, true, true};
  // All five parts gone, as a completed finish leaves them.
  static constexpr OldManager kRetired{false, false, false, false, false};

  // Signed in, the account confirmed at the shop, the move started and guided.
  void start_guided_move(HarnessClient& h) {
    sign_in(h);
    const std::string email = shop_->default_email();
    // With no code the shop is asked for one and the answer is "verify"; account_code is
    // dereferenced, so the shop must have issued a code by then.
    EXPECT_EQ(h.call_ok("migration_account", {{"email", email}, {"code", nullptr}})["next"],
              "verify");
    EXPECT_EQ(h.call_ok("migration_account",
                        {{"email", email}, {"code", *shop_->account_code(email)}})["next"],
              "signin");
    // The journal lists the products in kEditions order, which install_editions relies on.
    const Json started = h.call_ok("migration_start");
    EXPECT_EQ(started["journal"]["products"],
              Json::array({kEditions[0], kEditions[1], kEditions[2]}));
    // Guiding records the confirmed email as guided_account; a later pause clears it to null.
    EXPECT_EQ(h.call_ok("migration_guide", {{"enabled", true}})["journal"]["guided_account"],
              email);
  }

  // Guided steps until the three editions are installed; checks each installs in turn.
  void install_editions(HarnessClient& h) {
    for (std::size_t i = 0; i < std::size(kEditions); ++i) {
      // Only output lines after this point are searched, so a "done" event from an earlier edition
      // cannot satisfy the wait.
      const std::size_t from = h.lines().size();
      const Json step = h.call_ok("migration_advance");
      EXPECT_EQ(step["phase"], "setting-up") << step.dump();
      Json ready = Json::array();
      // After step i the ready list holds editions 0 to i, e.g. two slugs after the second step.
      for (std::size_t k = 0; k <= i; ++k) ready.push_back(kEditions[k]);
      EXPECT_EQ(step["ready"], ready);
      // The step answers before its installer reports completion, so the test waits up to 5
      // seconds for the final install-progress event of this edition.
      const auto done = h.wait_for_line(
          [&](const Json& line) {
            return line.value("event", "") == "install-progress" &&
                   line["payload"]["slug"] == kEditions[i] && line["payload"]["stage"] == "done";
          },
          std::chrono::seconds(5), from);
      EXPECT_TRUE(done) << "no final install-progress for " << kEditions[i];
    }
  }

  // A guided move carried to its end, then its record put back to before the finish, as a failed
  // save of the record leaves it (the finish may be repeated).
  void finish_move_and_put_its_record_back(HarnessClient& h) {
    start_guided_move(h);
    // Confirmed before installing, so the advance after the third edition finishes instead of
    // being refused.
    h.call_ok("migration_handoff_ready");
    install_editions(h);
    ASSERT_EQ(h.call_ok("migration_advance")["phase"], "complete");
    ASSERT_EQ(old_manager(), kRetired);
    Json record = journal();
    // Only the complete flag is reset; everything else the finish wrote, the retirement included,
    // stays.
    record["complete"] = false;
    vm::test::write_file(journal_file(), record.dump(2));
  }
  fs::path old_backup() const {
    return folders.local_app_data() / "CorvaneManager.migration-backup";
  }

  // tmp is declared before folders, so it is constructed first and folders can be built from its
  // path.
  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

TEST_F(HarnessMoveTest, AHandOffCarriesTheMoveThroughEveryEditionToTheRetirement) {
  HarnessClient h(options());
  // requested is true because the harness started with "--legacy-migration"; the email hint is the
  // account the shop knows.
  const Json view = h.call_ok("migration_view");
  EXPECT_EQ(view["requested"], true);
  EXPECT_EQ(view["email_hint"], shop_->default_email());
  start_guided_move(h);
  EXPECT_EQ(h.call_ok("update_check")["message"], kHoldText);

  install_editions(h);
  EXPECT_EQ(old_manager(), kInPlace);

  // The old manager has not confirmed the hand-off yet: the finish is refused and, in a guided
  // step, pauses the move; on request it does not.
  const Json refused = h.call("migration_advance");
  EXPECT_EQ(refused["error"].dump(),
            R"({"kind":"io","message":"Open the new Manager before finishing setup."})");
  EXPECT_EQ(journal()["guided_account"], nullptr);
  EXPECT_EQ(h.call("migration_finish")["error"]["kind"], "account");
  h.call_ok("migration_guide", {{"enabled", true}});
  // Once guided again, the same refusal comes from migration_finish without pausing, as the next
  // check shows.
  EXPECT_EQ(h.call("migration_finish")["error"]["message"],
            "Open the new Manager before finishing setup.");
  EXPECT_EQ(journal()["guided_account"], shop_->default_email());
  EXPECT_EQ(old_manager(), kInPlace);

  // The hand-off confirmation answers null; the next advance can then finish.
  EXPECT_EQ(h.call_ok("migration_handoff_ready"), nullptr);
  const Json finished = h.call_ok("migration_advance");
  EXPECT_EQ(finished["phase"], "complete");
  EXPECT_EQ(finished["message"], "Your move is complete. Your settings are preserved.");
  EXPECT_EQ(finished["ready"], Json::array({kEditions[0], kEditions[1], kEditions[2]}));
  EXPECT_EQ(finished["view"]["journal"]["complete"], true);
  EXPECT_EQ(finished["view"]["journal"]["old_manager_retained"], false);
  EXPECT_EQ(journal()["complete"], true);
  EXPECT_EQ(old_manager(), kRetired);
  // The retirement moved the old manager's folder here and added a receipt beside its program.
  const fs::path backup = folders.local_app_data() / "CorvaneManager.migration-backup";
  EXPECT_TRUE(fs::exists(backup / "CorvaneManager.exe"));
  EXPECT_TRUE(fs::exists(backup / "velmora-migration-receipt.json"));

  // Complete: the step and the finish only answer, and updates are no longer held.
  const Json again = h.call_ok("migration_advance");
  EXPECT_EQ(again["phase"], "complete");
  // Without the settings sentence: this answer only reports the earlier completion.
  EXPECT_EQ(again["message"], "Your move is complete.");
  EXPECT_EQ(h.call_ok("migration_finish")["journal"], finished["view"]["journal"]);
  // The hold lifts once the record says complete.
  EXPECT_NE(h.call_ok("update_check")["message"], kHoldText);
  // Closing input ends the harness, which must exit with 0.
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

// Each way a guided step stops: the cause, what the step answers, and the cause taken away.
struct StepStop {
  // Shown through SCOPED_TRACE so failures name the case.
  const char* name;
  std::size_t installed_before;  // editions installed before the cause is put in place
  // Run after installed_before advances, on the fixture itself.
  std::function<void(HarnessMoveTest&)> cause;
  std::string kind;  // the error's kind, or "waiting" for a step that waits
  // Empty means the error message is not checked.
  std::string message;
  // Undoes the cause; it is run before the move is guided again.
  std::function<void(HarnessMoveTest&)> remedy;
};

TEST_F(HarnessMoveTest, EveryStopOfAGuidedStepKeepsTheOldManagerAndTheMoveFinishesAfterwards) {
  // Declared outside the cases because the cause and remedy lambdas capture them by reference: the
  // cause starts a program or saves purchases, the remedy ends or restores it.
  std::unique_ptr<RunningProgram> running;
  std::string purchases;
  const auto purchases_file = [](HarnessMoveTest& t) {
    return t.app_data() / "CorvaneManager" / "purchases.json";
  };
  const auto exe_2024 = [](HarnessMoveTest& t) {
    return t.folders.local_app_data() / "Halvex2024" / "Halvex2024.exe";
  };
  const std::vector<StepStop> cases = {
      {"the install fails", 0,
       [](HarnessMoveTest&) {
         // Only the next request to the first edition's download answers 500, so with no edition
         // installed the first step fails and the later retry succeeds with an empty remedy.
         shop_->fail_next("/downloads/feed-halvex2024-3.0.0.exe", 500, R"({"error":"down"})");
       },
       "io", "", [](HarnessMoveTest&) {}},
      {"the product list changed", 1,
       [&](HarnessMoveTest& t) {
         // Saved so the remedy can restore it; the replacement lists a single purchase, so the old
         // manager's products no longer match the move's.
         purchases = vm::test::read_file(purchases_file(t));
         vm::test::write_file(purchases_file(t),
                              R"({"purchases":[{"slug":"halvex","simulators":["xp12"]}]})");
       },
       "migration", "Your installed products changed. Your old Manager has been kept.",
       [&](HarnessMoveTest& t) { vm::test::write_file(purchases_file(t), purchases); }},
      {"the signature does not verify", 3,
       [&](HarnessMoveTest& t) {
         // After all three installs the 2024 program is replaced by a foreign-signed file, so the
         // finish step fails its signature check.
         fs::copy_file(signed_dir() / "foreign.exe", exe_2024(t),
                       fs::copy_options::overwrite_existing);
       },
       "io",
       "The installed program signature could not be verified. The old Manager has been kept.\n",
       [&](HarnessMoveTest& t) {
         fs::copy_file(signed_dir() / "maker.exe", exe_2024(t),
                       fs::copy_options::overwrite_existing);
       }},
      {"the old manager runs", 3,
       [&](HarnessMoveTest& t) {
         // The old manager is seen running; the step waits rather than failing, and resetting the
         // pointer ends the program.
         running = std::make_unique<RunningProgram>(t.folders.root() / "running", "CorvaneManager");
         ASSERT_TRUE(running->started());
       },
       "waiting", "Your apps are ready. Close the old Manager to finish your move automatically.",
       [&](HarnessMoveTest&) { running.reset(); }},
      {"an edition's app runs", 1,
       [&](HarnessMoveTest& t) {
         // The X-Plane 12 edition's app is seen running after one install, which also makes the
         // step wait.
         running = std::make_unique<RunningProgram>(t.folders.root() / "running", "HalvexXP");
         ASSERT_TRUE(running->started());
       },
       "waiting",
       "Finish your flight and close Halvex and the old Manager. Setup will continue "
       "automatically.",
       [&](HarnessMoveTest&) { running.reset(); }},
  };
  int n_case = 0;
  for (const StepStop& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a machine of its own.
    folders = vm::test::UserFolders(tmp.path() / ("case-" + std::to_string(++n_case)));
    SetUp();
    HarnessClient h(options());
    start_guided_move(h);
    h.call_ok("migration_handoff_ready");
    // With the hand-off confirmed, each of these advances installs one more edition; with three,
    // the next advance attempts the finish.
    for (std::size_t i = 0; i < c.installed_before; ++i) {
      EXPECT_EQ(h.call_ok("migration_advance")["phase"], "setting-up");
    }
    c.cause(*this);
    const Json stopped = h.call("migration_advance");
    if (c.kind == "waiting") {
      ASSERT_TRUE(vm::test::answer_ok(stopped)) << stopped.dump();
      EXPECT_EQ(stopped["value"]["phase"], "waiting");
      EXPECT_EQ(stopped["value"]["message"], c.message);
      // A waiting step installs nothing further: the ready list keeps the editions installed
      // before the cause.
      EXPECT_EQ(stopped["value"]["ready"].size(), c.installed_before);
      EXPECT_EQ(journal()["guided_account"], shop_->default_email()) << "waiting is no pause";
    } else {
      EXPECT_EQ(stopped["error"]["kind"], c.kind) << stopped.dump();
      if (!c.message.empty()) {
        EXPECT_EQ(stopped["error"]["message"], c.message);
      }
      // guided_account turns null only when the move pauses, which is why waiting keeps it.
      EXPECT_EQ(journal()["guided_account"], nullptr) << "a failed step pauses the move";
      // Paused: the next step is refused until the account resumes the move.
      EXPECT_EQ(h.call("migration_advance")["error"]["kind"], "account");
    }
    // Whatever stopped the step, nothing is retired and the record is not complete.
    EXPECT_EQ(journal()["complete"], false);
    EXPECT_EQ(old_manager(), kInPlace);

    c.remedy(*this);
    // Needed after a pause; after a wait the move is still guided and this re-confirms it.
    h.call_ok("migration_guide", {{"enabled", true}});
    Json step;
    // At most three installs remain plus the finish, so five advances are more than enough; the
    // loop stops at the first complete answer.
    for (int n = 0; n < 5; ++n) {
      step = h.call_ok("migration_advance");
      if (step["phase"] == "complete") break;
      EXPECT_EQ(step["phase"], "setting-up") << step.dump();
    }
    EXPECT_EQ(step["phase"], "complete") << step.dump();
    EXPECT_EQ(old_manager(), kRetired);
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
}

// A FIFO nobody writes to in place of a program the finish checks.
struct FifoProgram {
  // Shown through SCOPED_TRACE.
  const char* name;
  // Where the FIFO goes, read from the fixture for the current case's folders.
  std::function<fs::path(const HarnessMoveTest&)> place;
  // The exact error message the finish must answer with, trailing newline included.
  std::string message;
};

TEST_F(HarnessMoveTest, AFifoInPlaceOfACheckedProgramIsAnsweredAtOnceAndTheOldManagerStays) {
  // Each case replaces one program the finish checks; the finish must answer with that check's
  // error instead of blocking on a read.
  const std::vector<FifoProgram> cases = {
      {"the old manager's program",
       [](const HarnessMoveTest& t) { return t.old_root() / "CorvaneManager.exe"; },
       "The old Manager signature could not be verified (Windows status: UnknownError). The old "
       "Manager has been kept.\n"},
      // The edition's program is hashed before its signature is read.
      {"an edition's program",
       [](const HarnessMoveTest& t) {
         // The X-Plane 12 edition's installed program.
         return t.folders.local_app_data() / "HalvexXP" / "HalvexXP.exe";
       },
       "Installed app could not be read"},
      {"this program's own file", [](const HarnessMoveTest& t) { return t.own_program(); },
       "The installed program signature could not be verified. The old Manager has been kept.\n"},
  };
  int n_case = 0;
  for (const FifoProgram& c : cases) {
    SCOPED_TRACE(c.name);
    folders = vm::test::UserFolders(tmp.path() / ("case-" + std::to_string(++n_case)));
    SetUp();
    // This program's own file: a copy of the signed stand-in, which the case may replace.
    fs::create_directories(own_program().parent_path());
    fs::copy_file(signed_dir() / "maker.exe", own_program());
    HarnessOptions o = options();
    // Points "--program-file" at the copy; a failed find stops the test before the iterator is
    // dereferenced.
    const auto file_option = std::ranges::find(o.harness_args, "--program-file");
    ASSERT_NE(file_option, o.harness_args.end());
    *std::next(file_option) = own_program().string();
    HarnessClient h(o);
    start_guided_move(h);
    h.call_ok("migration_handoff_ready");
    install_editions(h);

    const fs::path program = c.place(*this);
    // The checked file is removed so the FIFO can take its name.
    fs::remove(program);
    vm::test::make_fifo(program);
    // A finish takes a fraction of a second; one waiting on the FIFO would never answer.
    Json refused;
    try {
      // This overload takes a 5-second limit; running out throws runtime_error, caught below.
      refused = h.call("migration_finish", Json::object(), std::chrono::seconds(5));
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "the finish did not answer: it waits on the FIFO";
      // The remaining checks are skipped for a finish that never answered.
      continue;
    }
    EXPECT_EQ(refused["error"]["message"], c.message) << refused.dump();
    EXPECT_EQ(journal()["complete"], false);
    EXPECT_EQ(old_manager(), kInPlace);
    // Neither a backup nor a transaction file exists: the refusal comes before anything is moved.
    EXPECT_FALSE(fs::exists(folders.local_app_data() / "CorvaneManager.migration-backup"));
    EXPECT_FALSE(
        fs::exists(folders.local_app_data() / "CorvaneManager.migration-transaction.json"));
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
}

TEST_F(HarnessMoveTest, TheStepRefusesAnotherAccountAndAFailedPauseAnswersItsOwnText) {
  HarnessClient h(options());
  start_guided_move(h);

  // Guided for someone else: refused and paused, so the move waits for its account.
  Json record = journal();
  // The record on disk names a different account; the next step reads it and refuses.
  record["guided_account"] = "someone.else@example.com";
  vm::test::write_file(journal_file(), record.dump(2));
  EXPECT_EQ(h.call("migration_advance")["error"].dump(),
            R"({"kind":"account","message":"Confirm this account to resume your move."})");
  // The refusal also pauses the move, so finishing then needs the account.
  EXPECT_EQ(journal()["guided_account"], nullptr);
  EXPECT_EQ(h.call("migration_finish")["error"]["kind"], "account");

  // An unreadable record: the step fails and so does its pause, which answers with its text.
  vm::test::write_file(journal_file(), "{");
  EXPECT_EQ(
      h.call("migration_advance")["error"].dump(),
      R"({"kind":"io","message":"Migration record is unreadable; the old Manager has been kept."})");
  // The unreadable record is left exactly as written.
  EXPECT_EQ(vm::test::read_file(journal_file()), "{");
  EXPECT_EQ(old_manager(), kInPlace);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMoveTest, AFinishAfterARetirementWhoseSaveFailedCompletesTheRecordOnly) {
  HarnessClient h(options());
  ASSERT_NO_FATAL_FAILURE(finish_move_and_put_its_record_back(h));
  const fs::path backup = old_backup();
  // Kept to show the repeated finish writes no new receipt.
  const std::string receipt = vm::test::read_file(backup / "velmora-migration-receipt.json");

  // The old manager is already retired, so this finish only marks the record complete; the backup
  // and receipt stay as they were.
  const Json view = h.call_ok("migration_finish");
  EXPECT_EQ(view["journal"]["complete"], true);
  EXPECT_EQ(view["journal"]["old_manager_retained"], false);
  EXPECT_EQ(journal()["complete"], true);
  EXPECT_EQ(old_manager(), kRetired);
  EXPECT_EQ(vm::test::read_file(backup / "velmora-migration-receipt.json"), receipt);
  EXPECT_TRUE(fs::exists(backup / "CorvaneManager.exe"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMoveTest, AKeyAtTheOldRegistrationsPlaceAfterAMoveDoesNotBringTheOldManagerBack) {
  HarnessClient h(options());
  ASSERT_NO_FATAL_FAILURE(finish_move_and_put_its_record_back(h));
  // An empty key where the old manager's registration was.
  {
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    // The key is created empty, without the values the old registration had.
    ASSERT_TRUE(registry.create_key(Hive::CurrentUser, vm::kLegacyUninstallKey));
  }
  const fs::path backup = old_backup();
  const std::string receipt = vm::test::read_file(backup / "velmora-migration-receipt.json");

  // The finish cannot verify the registration and refuses; the record stays incomplete.
  EXPECT_EQ(h.call("migration_finish")["error"].dump(),
            R"({"kind":"io","message":"The old Manager registration could not be verified. )"
            R"(Its files have been kept.\n"})");
  EXPECT_EQ(journal()["complete"], false);
  // Only the registration reads as present; the folder, launchers and Run value stay retired.
  OldManager key_only = kRetired;
  key_only.registration = true;
  EXPECT_EQ(old_manager(), key_only);
  // The old folder is still absent and the backup still holds the old program and the same
  // receipt.
  EXPECT_FALSE(fs::exists(old_root()));
  EXPECT_EQ(vm::test::read_file(backup / "velmora-migration-receipt.json"), receipt);
  EXPECT_TRUE(fs::exists(backup / "CorvaneManager.exe"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMoveTest, InstallsReplacingAnOldEditionNeedTheGuidedMoveAndAClosedOldManager) {
  // The old X-Plane 12 edition, installed without this Manager's edition marker.
  const fs::path old_edition = folders.local_app_data() / "HalvexXP";
  fs::create_directories(old_edition);
  fs::copy_file(signed_dir() / "maker.exe", old_edition / "HalvexXP.exe");
  vm::test::write_file(old_edition / "install-config.json", R"({"theme":"dark"})");
  {
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    // An uninstall entry for the old edition, giving its version and its install folder.
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvexXP";
    ASSERT_TRUE(registry.create_key(Hive::CurrentUser, key));
    ASSERT_TRUE(registry.write_value(Hive::CurrentUser, key, "DisplayVersion",
                                     vm::platform::RegistryValue::string("1.4.0")));
    ASSERT_TRUE(registry.write_value(Hive::CurrentUser, key, "InstallLocation",
                                     vm::platform::RegistryValue::string(old_edition.string())));
  }
  const Json install = {{"slug", "halvex-x-plane-12"}, {"sim", nullptr}};

  // Started without "--legacy-migration".
  HarnessClient h(options({}));
  sign_in(h);
  // Replacing the old edition is refused until the move is guided for this account.
  EXPECT_EQ(h.call("install_product", install)["error"].dump(),
            R"({"kind":"io","message":"Open Settings, choose Move my existing setup, and confirm )"
            R"(this account before replacing it."})");
  start_guided_move(h);
  {
    // The running old manager blocks the install even once the move is guided; it ends when this
    // scope closes.
    RunningProgram running(folders.root() / "running", "CorvaneManager");
    ASSERT_TRUE(running.started());
    EXPECT_EQ(h.call("install_product", install)["error"]["message"],
              "Exit the old Manager, including its tray icon, before installing the migrated app.");
  }
  // Neither refusal changed the old edition's settings.
  EXPECT_EQ(vm::test::read_file(old_edition / "install-config.json"), R"({"theme":"dark"})");

  // Guided for this account and the old manager closed: the new edition replaces the old one.
  const Json installed = h.call_ok("install_product", install);
  EXPECT_EQ(installed["kind"], "app");
  // The replacement rewrote install-config.json, which now contains "velmora-manager".
  EXPECT_NE(vm::test::read_file(old_edition / "install-config.json").find("velmora-manager"),
            std::string::npos);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
