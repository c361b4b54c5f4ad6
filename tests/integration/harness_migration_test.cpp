// The move from the old manager through the real harness against the fake shop: the migration
// view with its e-mail hint, the account step at the shop and the start of the move, with the
// old manager's saved purchases, registration and program folder as files of a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "migration/retirement.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/fifo.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

constexpr std::string_view kDefaultJournal =
    R"({"started":0,"products":[],"inventory_products":[],"verified":{},"complete":false,)"
    R"("old_manager_retained":false,"guided_account":null})";

class HarnessMigrationTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override { shop_->reset(); }

  HarnessOptions options(std::vector<std::string> program_args = {}) const {
    HarnessOptions o = harness_options(folders);
    o.program_args = std::move(program_args);
    return o;
  }
  // APPDATA falls back to the configuration folder.
  fs::path app_data() const { return folders.config_home(); }
  fs::path journal_file() const { return folders.data_dir() / "legacy-migration.json"; }

  // Purchases the old manager and two old companion editions saved: the first edition of the
  // table kept no usable address, the second kept the buyer's.
  void write_saved_purchases() const {
    vm::test::write_file(
        app_data() / "CorvaneManager" / "purchases.json",
        R"({"email":"nadia.okafor@example.com","purchases":[)"
        R"({"slug":"halvex","simulators":["xp12","msfs2020"]},{"slug":"liveries","simulators":["p3d"]}]})");
    vm::test::write_file(app_data() / "Halvex2024" / "purchases.json",
                         R"({"email":"not an address","purchases":[]})");
    vm::test::write_file(app_data() / "HalvexXP" / "purchases.json",
                         R"({"email":"nadia.okafor@example.com","purchases":[]})");
    vm::test::write_file(app_data() / "Halvex2020" / "purchases.json",
                         R"({"email":"other@example.com","purchases":[]})");
  }

  // An old manager, registered, whose program file carries no signature: its inspection fails.
  fs::path install_unsigned_old_manager() const {
    const fs::path root = folders.local_app_data() / "CorvaneManager";
    vm::test::write_file(root / "CorvaneManager.exe", "MZ not signed");
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    const std::string_view key = vm::kLegacyUninstallKey;
    using vm::platform::Hive;
    using vm::platform::RegistryValue;
    EXPECT_TRUE(registry.create_key(Hive::CurrentUser, key));
    EXPECT_TRUE(registry.write_value(Hive::CurrentUser, key, "DisplayName",
                                     RegistryValue::string("Velmora Manager")));
    EXPECT_TRUE(registry.write_value(Hive::CurrentUser, key, "Publisher",
                                     RegistryValue::string("Velmora")));
    EXPECT_TRUE(registry.write_value(Hive::CurrentUser, key, "InstallLocation",
                                     RegistryValue::string(root.string())));
    return root;
  }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

TEST_F(HarnessMigrationTest, TheViewShowsNoMoveAndNoHintUntilOneIsRequested) {
  write_saved_purchases();
  HarnessClient h(options());
  const Json view = h.call_ok("migration_view");
  EXPECT_EQ(view.dump(), R"({"enabled":true,"journal":)" + std::string(kDefaultJournal) +
                             R"(,"requested":false,"email_hint":null})");
  EXPECT_FALSE(fs::exists(journal_file()));

  EXPECT_EQ(h.call_ok("migration_request"), nullptr);
  const Json requested = h.call_ok("migration_view");
  EXPECT_EQ(requested["requested"], true);
  EXPECT_EQ(requested["email_hint"], "nadia.okafor@example.com");
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMigrationTest, AHandOffStartRunsTheAccountStepAndStartsTheMoveOnce) {
  write_saved_purchases();
  HarnessClient h(options({"--legacy-migration"}));
  const Json view = h.call_ok("migration_view");
  EXPECT_EQ(view["requested"], true);
  EXPECT_EQ(view["email_hint"], "nadia.okafor@example.com");
  EXPECT_EQ(view["journal"].dump(), kDefaultJournal);

  // Starting needs a session.
  EXPECT_EQ(h.call("migration_start")["error"]["kind"], "signed-out");
  EXPECT_FALSE(fs::exists(journal_file()));

  // The account step: a code is e-mailed, then checked; the session's token never goes along.
  sign_in(h);
  const std::string email = "nadia.okafor@example.com";
  EXPECT_EQ(h.call_ok("migration_account", {{"email", email}, {"code", nullptr}}).dump(),
            R"({"next":"verify"})");
  const auto sent = shop_->requests_to("/api/desktop/auth/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"nadia.okafor@example.com"})");
  EXPECT_FALSE(sent[0].has_authorization());
  const std::optional<std::string> code = shop_->account_code(email);
  ASSERT_TRUE(code);

  const Json wrong = h.call("migration_account", {{"email", email}, {"code", "000000x"}});
  EXPECT_EQ(wrong["error"]["kind"], "shop") << wrong.dump();
  EXPECT_NE(wrong["error"]["message"].get<std::string>().find("That code is not right"),
            std::string::npos)
      << wrong.dump();
  EXPECT_EQ(h.call_ok("migration_account", {{"email", email}, {"code", *code}}).dump(),
            R"({"next":"signin"})");
  EXPECT_EQ(shop_->requests_to("/api/desktop/auth/account").back().body,
            R"({"email":"nadia.okafor@example.com","code":")" + *code + R"("})");
  // A code is spent once checked.
  EXPECT_EQ(h.call("migration_account", {{"email", email}, {"code", *code}})["error"]["kind"],
            "shop");

  // The verdict follows the shop's account for the address.
  for (const auto& [who, method, next] :
       {std::tuple{shop_->default_email(), true, "signin"},
        std::tuple{std::string("new.pilot@example.com"), true, "join"},
        std::tuple{std::string("tomas.berg@example.com"), false, "setup"}}) {
    if (!method) shop_->set_account({.email = who, .name = "Tomas", .sign_in_method = false});
    h.call_ok("migration_account", {{"email", who}, {"code", nullptr}});
    EXPECT_EQ(h.call_ok("migration_account", {{"email", who}, {"code", *shop_->account_code(who)}})
                  .dump(),
              R"({"next":")" + std::string(next) + R"("})");
  }

  // No old manager is installed: the inspection passes and the move starts with the editions
  // whose simulators the old manager's purchases cover, in table order.
  const Json started = h.call_ok("migration_start");
  const Json& journal = started["journal"];
  EXPECT_GT(journal["started"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(journal["products"].dump(), R"(["halvex-x-plane-12","halvex-msfs-2020"])");
  EXPECT_EQ(journal["guided_account"], nullptr);
  EXPECT_EQ(started["email_hint"], "nadia.okafor@example.com");
  EXPECT_NE(vm::test::read_file(journal_file()).find(R"("started": )" + journal["started"].dump()),
            std::string::npos);
  // A started move is not started again.
  EXPECT_EQ(h.call_ok("migration_start")["journal"].dump(), journal.dump());
  EXPECT_EQ(h.close_input_and_wait(), 0);

  // The record outlives the process; the hint stays while the move is started.
  HarnessClient again(options());
  const Json later = again.call_ok("migration_view");
  EXPECT_EQ(later["requested"], false);
  EXPECT_EQ(later["journal"].dump(), journal.dump());
  EXPECT_EQ(later["email_hint"], "nadia.okafor@example.com");
  EXPECT_EQ(again.close_input_and_wait(), 0);
}

TEST_F(HarnessMigrationTest, SavedPurchasesAreReadOnlyFromRegularFilesOfASaneSize) {
  // The old manager's purchases: 120 MB (a sparse file). The first edition's: a FIFO nobody writes
  // to. The second edition's: a link to a file elsewhere, which is read like the file itself.
  const fs::path old_manager = app_data() / "CorvaneManager" / "purchases.json";
  vm::test::write_file(old_manager, "");
  fs::resize_file(old_manager, 120'000'000);
  vm::test::make_fifo(app_data() / "Halvex2024" / "purchases.json");
  vm::test::write_file(tmp / "kept" / "purchases.json",
                       R"({"email":"nadia.okafor@example.com","purchases":[]})");
  fs::create_directories(app_data() / "HalvexXP");
  fs::create_symlink(tmp / "kept" / "purchases.json", app_data() / "HalvexXP" / "purchases.json");

  HarnessClient h(options({"--legacy-migration"}));
  EXPECT_EQ(h.call_ok("migration_view")["email_hint"], "nadia.okafor@example.com");
  sign_in(h);
  // Unreadable saved purchases bring no products over.
  const Json started = h.call_ok("migration_start");
  EXPECT_GT(started["journal"]["started"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(started["journal"]["products"], Json::array());
  EXPECT_NE(vm::test::read_file(folders.log_file())
                .find("the old Manager's saved purchases cannot be read: larger than 16 MiB"),
            std::string::npos);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMigrationTest, AFailedInspectionLeavesTheMoveUnstarted) {
  const fs::path root = install_unsigned_old_manager();
  HarnessClient h(options({"--legacy-migration"}));
  sign_in(h);
  const Json refused = h.call("migration_start");
  EXPECT_EQ(refused["error"]["kind"], "io") << refused.dump();
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with(
      "The old Manager signature could not be verified"))
      << refused.dump();
  EXPECT_FALSE(fs::exists(journal_file()));
  EXPECT_TRUE(fs::exists(root / "CorvaneManager.exe"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMigrationTest, AnUnreadableRecordFailsTheViewAndTheStartWithItsText) {
  vm::test::write_file(journal_file(), "");
  HarnessClient h(options({"--legacy-migration"}));
  const std::string expected =
      R"({"kind":"io","message":"Migration record is unreadable; the old Manager has been kept."})";
  EXPECT_EQ(h.call("migration_view")["error"].dump(), expected);
  sign_in(h);
  EXPECT_EQ(h.call("migration_start")["error"].dump(), expected);
  EXPECT_EQ(vm::test::read_file(journal_file()), "");
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessMigrationTest, TheGuideBindsPausesAndRebindsTheMove) {
  write_saved_purchases();
  HarnessClient h(options({"--legacy-migration"}));
  EXPECT_EQ(h.call("migration_guide", {{"enabled", true}})["error"]["kind"], "signed-out");

  // Pausing a move that never started writes the default record.
  EXPECT_EQ(h.call_ok("migration_guide", {{"enabled", false}})["journal"].dump(), kDefaultJournal);
  EXPECT_EQ(vm::test::read_file(journal_file()), Json::parse(kDefaultJournal).dump(2));

  sign_in(h);
  const Json guided = h.call_ok("migration_guide", {{"enabled", true}});
  EXPECT_GT(guided["journal"]["started"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(guided["journal"]["guided_account"], shop_->default_email());
  EXPECT_EQ(guided["journal"]["products"].dump(), R"(["halvex-x-plane-12","halvex-msfs-2020"])");

  // A started move is not inspected again: an old manager that would now fail the inspection does
  // not stop the second guide.
  install_unsigned_old_manager();
  EXPECT_EQ(h.call_ok("migration_guide", {{"enabled", true}})["journal"].dump(),
            guided["journal"].dump());

  // Pausing keeps everything but the account.
  Json paused = h.call_ok("migration_guide", {{"enabled", false}})["journal"];
  EXPECT_EQ(paused["guided_account"], nullptr);
  paused["guided_account"] = guided["journal"]["guided_account"];
  EXPECT_EQ(paused.dump(), guided["journal"].dump());
  EXPECT_EQ(h.close_input_and_wait(), 0);

  // Guided for another account with a narrowed product list: the new account takes the move over
  // with the list as it stood before, and the proofs of the other account's move are dropped.
  Json journal = guided["journal"];
  journal["products"] = Json::array({"halvex-msfs-2020"});
  journal["inventory_products"] = Json::array({"halvex-x-plane-12", "halvex-msfs-2020"});
  journal["verified"] =
      Json::parse(R"({"halvex-msfs-2020":{"at":1,"version":"1.0.0","exe_hash":")" +
                  std::string(64, 'a') + R"("}})");
  journal["guided_account"] = "someone.else@example.com";
  vm::test::write_file(journal_file(), journal.dump(2));
  HarnessClient again(options());
  EXPECT_EQ(again.call_ok("session_state")["signed_in"], true);
  const Json rebound = again.call_ok("migration_guide", {{"enabled", true}})["journal"];
  EXPECT_EQ(rebound["guided_account"], shop_->default_email());
  EXPECT_EQ(rebound["products"], journal["inventory_products"]);
  EXPECT_EQ(rebound["inventory_products"], journal["inventory_products"]);
  EXPECT_EQ(rebound["verified"].dump(), "{}");
  EXPECT_EQ(rebound["started"], journal["started"]);
  EXPECT_EQ(again.close_input_and_wait(), 0);
}

}  // namespace
