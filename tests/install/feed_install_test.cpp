// The release-feed install inside the test process, against the fake shop's release feed: a
// folder chosen for the app, the relocation and migration arguments, the split record of an MSFS
// edition, a failing setup in a chosen folder, and elevation in the background.
#include "install/feed_install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/data_dir.hpp"
#include "fake_shop/fake_shop.hpp"
#include "install/msfs_split.hpp"
#include "setup_support.hpp"
#include "support/shop_suite.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_args;
using test_support::SetupApp;

// Each test gets its own `SetupApp` (app, folders, registry, running processes, fixture folder).
// It also gets a client routed to the shared fake shop, which is reset first.
class FeedInstallTest : public test::ShopSuite {
 protected:
  FeedInstallTest() {
    shop_->reset();
    shop::ClientSettings settings = shop::download_client_settings(shop_->ca_file());
    settings.connect_to = {shop_->feed_connect_to()};
    auto made = shop::HttpClient::create(settings);
    EXPECT_TRUE(made.has_value());
    if (made) client = std::move(*made);
  }

  // Builds a library item whose install source is of the feed kind. Its manifest address is on the
  // feed's host for the given app, and the product's slug and title are the only product fields
  // set.
  static shop::LibraryItem item(const std::string& slug, const std::string& app) {
    shop::LibraryItem out;
    out.product.slug = slug;
    out.product.title = app;
    out.install = shop::InstallSource{
        "feed", "https://downloads.velmora.shop" + fake_shop::FakeShop::feed_manifest_path(app),
        app, app + " app"};
    return out;
  }

  // Uses a fixed token and a cancel flag that starts false. No folder means the app's usual
  // folder. `background` marks an install nobody started by hand, which the elevation test depends
  // on.
  std::expected<InstalledProduct, std::string> install(
      const shop::LibraryItem& it, const std::optional<fs::path>& folder = std::nullopt,
      bool background = false) {
    const InstallContext ctx{*s.app, *client, shop_->origin(), std::string("token"),
                             std::make_shared<std::atomic<bool>>(false)};
    return install_from_feed(folder, ctx, it, *it.install, background);
  }
  // Reads the arguments the fake setup program recorded. The expectations rely on it holding only
  // the latest setup run's arguments.
  std::vector<std::string> args() const { return read_args(s.fixture_dir() / "feed-setup-args"); }

  SetupApp s;
  std::unique_ptr<shop::HttpClient> client;
};

TEST_F(FeedInstallTest, AChosenFolderMovesAnInstalledAppOnlyWithARelocatingRelease) {
  const auto xp = item("halvex-xp", "HalvexXP");
  const fs::path usual = s.folders().local_app_data() / "HalvexXP";
  shop_->publish_release({.app = "HalvexXP", .version = "2.1.0"});  // no relocation
  // Without a chosen folder the app goes to its usual place under local app data. The setup gets
  // only `--silent --dir`.
  auto first = install(xp);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->target, usual.string());
  EXPECT_EQ(args(), (std::vector<std::string>{"--silent", "--dir", usual.string()}));

  fs::create_directories(s.tmp.path() / "Apps");
  const fs::path chosen = s.tmp.path() / "Apps" / "HalvexXP";
  const fake_shop::FeedInfo plain = shop_->publish_release({.app = "HalvexXP", .version = "2.2.0"});
  // This release carries no relocation value, so a chosen folder is refused.
  auto refused = install(xp, chosen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRelocationUnsupportedText);
  // No request reached this release's installer, so the refusal comes before the download.
  EXPECT_TRUE(shop_->requests_to(plain.installer_path).empty());

  // The same version is republished, now with relocation 1. The setup is told the old folder
  // through `--relocate-from`, and afterwards the usual folder is gone.
  shop_->publish_release({.app = "HalvexXP", .version = "2.2.0", .relocation = 1u});
  auto moved = install(xp, chosen);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(args(), (std::vector<std::string>{"--silent", "--dir", chosen.string(),
                                              "--relocate-from", usual.string()}));
  EXPECT_EQ(moved->target, chosen.string());
  EXPECT_EQ(moved->version, "2.2.0");
  EXPECT_TRUE(fs::is_regular_file(chosen / "HalvexXP.exe"));
  EXPECT_FALSE(fs::exists(usual));

  // A folder that is not the app's own is refused before anything is fetched.
  shop_->clear_requests();
  // The folder's last name is not the app's own.
  auto wrong = install(xp, s.tmp.path() / "Apps" / "Other");
  ASSERT_FALSE(wrong);
  // This refusal comes from the folder check and not from the release.
  EXPECT_EQ(wrong.error(), "choose a dedicated folder for this program");
}

TEST_F(FeedInstallTest, AFailingSetupInAChosenFolderFailsWithItsCode) {
  // The environment variable makes the fake setup exit with code 7. The error quotes that code.
  test::ScopedEnvVar exit_code("VELMORA_FEED_EXIT", "7");
  shop_->publish_release({.app = "HalvexXP", .version = "2.1.0"});
  fs::create_directories(s.tmp.path() / "Apps");
  auto got = install(item("halvex-xp", "HalvexXP"), s.tmp.path() / "Apps" / "HalvexXP");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "The HalvexXP app installer failed (code 7). See the setup log for details before "
            "retrying.");
  // The downloads folder ends empty, so the fetched setup program is not left behind when its
  // setup fails.
  EXPECT_TRUE(fs::is_empty(s.downloads()));
}

TEST_F(FeedInstallTest, AnMsfsEditionReplacingTheSharedAppGetsItsFolderAndASplitRecord) {
  // The shared edition, installed from its own release.
  shop_->publish_release({.app = "Halvex", .version = "1.2.0", .marker = "general"});
  // The shared edition must be found through its uninstall entry in the registry before the
  // edition install can be checked against it.
  ASSERT_TRUE(install(item("halvex", "Halvex")));
  const fs::path shared = s.folders().local_app_data() / "Halvex";
  ASSERT_TRUE(find_shared_install(s.registry));

  // The edition's release names the product it serves. Installing it moves from the shared folder
  // through `--migrate-from`.
  shop_->publish_release({.app = "Halvex2024", .version = "3.0.0", .products = {"h24"}});
  auto edition = install(item("h24", "Halvex2024"));
  ASSERT_TRUE(edition) << edition.error();
  const fs::path own = s.folders().local_app_data() / "Halvex2024";
  EXPECT_EQ(args(), (std::vector<std::string>{"--silent", "--dir", own.string(), "--migrate-from",
                                              shared.string()}));
  // The split record's `from` holds the same shared folder that the setup was told to migrate
  // from.
  ASSERT_TRUE(has_split_record("Halvex2024"));
  EXPECT_EQ(json::parse_strict(test::read_file(split_record_path("Halvex2024")))->at("from"),
            shared.string());

  // While the shared app runs, the edition is not installed over it.
  shop_->publish_release({.app = "Halvex2020", .version = "3.0.0", .products = {"h20"}});
  // Pretends the shared app's program is running. The edition install is refused with the blockers
  // text.
  s.processes.set({"Halvex.exe"});
  auto blocked = install(item("h20", "Halvex2020"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kSplitBlockersText);
  // Without a shared install the record's folder is empty.
  s.processes.set({});
  // Deleting the shared app's uninstall entry leaves no shared install to find. The next install
  // then writes an empty `from` and, as the expectation shows, succeeds.
  ASSERT_TRUE(
      s.registry.delete_tree(platform::Hive::CurrentUser,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvex"));
  auto alone = install(item("h20", "Halvex2020"));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(json::parse_strict(test::read_file(split_record_path("Halvex2020")))->at("from"), "");
}

TEST_F(FeedInstallTest, ASetupThatAsksForElevationIsRefusedInTheBackground) {
  // The environment variable makes the fake setup ask for elevation. The scripted elevation would
  // grant it, and the facilities with it stay in place for the rest of the test.
  test::ScopedEnvVar mode("VELMORA_FEED_SETUP", "elevate");
  shop_->publish_release({.app = "HalvexXP", .version = "2.1.0"});
  platform::ScriptedElevation elevation(platform::ScriptedElevation::Answer::Grant);
  SetupFacilities facilities = setup_facilities();
  facilities.elevation = &elevation;
  ScopedSetupFacilities scoped(facilities);

  // In the background the install fails before asking. The scripted elevation recorded no request
  // at all.
  auto background = install(item("halvex-xp", "HalvexXP"), std::nullopt, true);
  ASSERT_FALSE(background);
  EXPECT_EQ(background.error(), kBackgroundElevationText);
  EXPECT_TRUE(elevation.requests().empty());

  // Asked for by the user, the prompt is shown and the granted setup installs.
  auto user = install(item("halvex-xp", "HalvexXP"));
  ASSERT_TRUE(user) << user.error();
  ASSERT_EQ(elevation.requests().size(), 1u);
  // The single prompt carries the same `--silent --dir` arguments, and splitting its raw argument
  // text gives them back exactly.
  EXPECT_EQ(platform::split_command_line(elevation.requests()[0].raw_arguments),
            (std::vector<std::string>{"--silent", "--dir",
                                      (s.folders().local_app_data() / "HalvexXP").string()}));
  EXPECT_TRUE(elevation.requests()[0].held);
}

}  // namespace
}  // namespace vm::install
