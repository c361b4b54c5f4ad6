// Uninstalling end to end through the real harness process against the fake shop: a zip product
// placed into the detected X-Plane 12 folder is removed again, item for item, while what the user
// put beside it stays, also after another X-Plane folder is found; a record whose folder is gone
// is dropped, one naming more than plain items or a folder that became a link is refused; a setup
// program that left no Apps-and-features entry hands the user to Windows' Apps and features.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "install/zip_fixtures.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/xplane.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;
using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// Each test gets fresh user folders under tmp/user and an X-Plane 12 found at tmp/sims/X-Plane 12.
// Zip products are placed into its Aircraft folder, which is kept in `aircraft`.
class HarnessUninstallTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override {
    // The shared fake shop is cleared first, so no library, downloads or reports carry over
    // between tests.
    shop_->reset();
    xplane = tmp / "sims" / "X-Plane 12";
    vm::test::detect_xplane12(folders, xplane);
    aircraft = xplane / "Aircraft";
  }

  // Extra environment pairs are appended to the harness's environment, for example to choose how
  // the fixture setup program behaves.
  HarnessOptions options(std::vector<std::pair<std::string, std::string>> more = {}) const {
    HarnessOptions o = harness_options(folders);
    for (auto& kv : more) o.env.push_back(std::move(kv));
    return o;
  }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    // With an error_code, a missing folder yields an empty list instead of throwing. Sorting makes
    // comparisons independent of directory order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Read once the harness has exited, so the log is complete.
  std::string log_text() const { return vm::test::read_file(folders.log_file()); }

  // The answer of uninstalling the zip product.
  static Json zip_outcome(bool removed) {
    // Compared through dump(), so key order, null "note" and both booleans must match exactly.
    // "removed" says whether files were actually deleted.
    return {{"slug", "ridgeline-pa28"},
            {"kind", "zip"},
            {"removed", removed},
            {"opened_windows", false},
            {"note", nullptr}};
  }
  // The user owns a package with two folders at its top level, for X-Plane 12.
  void own_a_zip() {
    // The archive holds two top-level folders, the aircraft and its manual. Both must end up as
    // the record's "placed" items.
    zipfx::write_zip(tmp / "package.zip",
                     {{"Ridgeline PA-28/", "", true},
                      {"Ridgeline PA-28/Ridgeline_PA28.acf", zipfx::text_lines(200, 1)},
                      {"Ridgeline PA-28/liveries/N4821R/README.txt", "N4821R\n"},
                      {"Ridgeline PA-28 Manual/manual.txt", "read me\n"}});
    // The fake shop serves these bytes and returns the URL, SHA-256 and size that go into the
    // library entry below.
    const auto info = shop_->register_download("ridgeline-pa28-3.2.0.zip",
                                               {.bytes = vm::test::read_file(tmp / "package.zip")});
    // The signed-in default account owns the product, and its download is marked "zip".
    shop_->set_library(shop_->default_email(), Json::array({{{"product", "ridgeline-pa28"},
                                                             {"entitlement_id", "ent_1"},
                                                             {"purchased_at", 1730419200},
                                                             {"download",
                                                              {{"url", info.url},
                                                               {"sha256", info.sha256},
                                                               {"size", info.size},
                                                               {"kind", "zip"}}}}}));
  }
  // X-Plane 12 is found in `folder` from now on, as after installing a second copy.
  void detect_xplane_in(const fs::path& folder) const {
    vm::test::detect_xplane12(folders, folder);
  }
  // "installed.json" with one zip record, as a hand could have left it.
  void record_by_hand(const fs::path& target, const std::vector<std::string>& placed) const {
    // A record written directly, not by an install. "placed" is what the uninstall will try to
    // remove from "target", and "uninstall" is empty because zip products use no uninstall
    // command.
    const Json record = {{"slug", "ridgeline-pa28"},
                         {"version", "3.2.0"},
                         {"kind", "zip"},
                         {"sim", "xp12"},
                         {"target", target.string()},
                         {"placed", placed},
                         {"uninstall", Json::array()},
                         {"path", target.string() + " (the Aircraft folder)"},
                         {"sha256", nullptr},
                         {"installed_at", 1730419200},
                         {"app", nullptr},
                         {"quiet_args", nullptr}};
    // Replaces installed.json with just this record. Each call starts the file over, so loops can
    // try one record after another.
    vm::test::write_file(folders.data_dir() / "installed.json",
                         Json({{"products", Json::array({record})}}).dump(2));
  }

  vm::test::TempDir tmp;
  // User data sits under tmp/user, beside tmp/sims, so tests can also create folders such as
  // tmp/documents outside both.
  vm::test::UserFolders folders{tmp / "user"};
  fs::path xplane;
  fs::path aircraft;
};

TEST_F(HarnessUninstallTest, AZipProductsPlacedItemsGoAndTheUsersFilesBesideThemStay) {
  own_a_zip();
  // What the user keeps beside the product.
  vm::test::write_file(aircraft / "My Own Plane" / "plane.acf", "the user's plane");
  vm::test::write_file(aircraft / "notes.txt", "the user's notes");

  HarnessClient h(options());
  sign_in(h);
  // Installing through the harness writes the record that the uninstall will read.
  const Json record = h.call_ok("install_product", {{"slug", "ridgeline-pa28"}, {"sim", "xp12"}});
  EXPECT_EQ(record["placed"].dump(),
            Json::array({"Ridgeline PA-28", "Ridgeline PA-28 Manual"}).dump());
  // The user adds a file inside the placed folder too: it goes with the folder.
  vm::test::write_file(aircraft / "Ridgeline PA-28" / "my livery.txt", "x");

  const Json outcome = h.call_ok("uninstall_product", {{"slug", "ridgeline-pa28"}});
  EXPECT_EQ(outcome.dump(), zip_outcome(true).dump());
  // Only the user's own items remain in Aircraft.
  EXPECT_EQ(names_in(aircraft), (std::vector<std::string>{"My Own Plane", "notes.txt"}));
  EXPECT_EQ(vm::test::read_file(aircraft / "My Own Plane" / "plane.acf"), "the user's plane");
  EXPECT_EQ(vm::test::read_file(aircraft / "notes.txt"), "the user's notes");
  // The record is gone, and the install plan no longer shows the product as installed.
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  EXPECT_EQ(h.call_ok("install_plan", {{"slug", "ridgeline-pa28"}})["installing"], false);
  // The removal is reported to the shop.
  const auto report = shop_->wait_for_report(10s, "remove");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload["product"]["slug"], "ridgeline-pa28");
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_NE(log_text().find("INFO  uninstall ridgeline-pa28: zip removed\n"), std::string::npos);
}

TEST_F(HarnessUninstallTest, AZipIsRemovedFromItsRecordedFolderAfterXPlaneMovedElsewhere) {
  own_a_zip();
  vm::test::write_file(aircraft / "notes.txt", "the user's notes");
  HarnessClient h(options());
  sign_in(h);
  const Json record = h.call_ok("install_product", {{"slug", "ridgeline-pa28"}, {"sim", "xp12"}});
  EXPECT_EQ(record["target"], aircraft.string());

  // A second X-Plane 12 is the one found now.
  const fs::path second = tmp / "sims" / "X-Plane 12 Beta";
  // A folder with the product's name also exists in the newly found X-Plane. It shows the
  // uninstall works from the record's "target", not from where X-Plane is found now.
  detect_xplane_in(second);
  fs::create_directories(second / "Aircraft" / "Ridgeline PA-28");
  // Confirms the harness already reports the second folder before uninstalling.
  ASSERT_EQ(h.call_ok("install_locations")[2]["folder"], second.string());

  const Json outcome = h.call_ok("uninstall_product", {{"slug", "ridgeline-pa28"}});
  EXPECT_EQ(outcome.dump(), zip_outcome(true).dump());
  EXPECT_EQ(names_in(aircraft), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(second / "Aircraft" / "Ridgeline PA-28")) << "the other X-Plane's stays";
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  EXPECT_TRUE(shop_->wait_for_report(10s, "remove"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessUninstallTest, ARecordWhoseFolderIsGoneIsDroppedWithNothingRemoved) {
  // This path is never created.
  const fs::path gone = tmp / "old disk" / "X-Plane 12" / "Aircraft";
  record_by_hand(gone, {"Ridgeline PA-28", "Ridgeline PA-28 Manual"});
  HarnessClient h(options());
  // The call still succeeds, with "removed" false, and the record is dropped.
  const Json outcome = h.call_ok("uninstall_product", {{"slug", "ridgeline-pa28"}});
  EXPECT_EQ(outcome.dump(), zip_outcome(false).dump());
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  EXPECT_EQ(h.close_input_and_wait(), 0);
  // A short wait is enough because no report is expected.
  EXPECT_FALSE(shop_->wait_for_report(500ms, "remove")) << "the Manager removed nothing";
  EXPECT_NE(log_text().find("INFO  uninstall ridgeline-pa28: " + gone.string() +
                            " no longer exists, so nothing was removed; record dropped\n"),
            std::string::npos);
}

TEST_F(HarnessUninstallTest,
       ARecordNamingMoreThanAnItemOrALinkedFolderIsRefusedWithNothingRemoved) {
  // X-Plane is found elsewhere, so only the record says where its items are.
  detect_xplane_in(tmp / "sims" / "X-Plane 12 Beta");
  // Files outside X-Plane, plus "Ridgeline PA-28" and a nested a/b inside Aircraft, all of which
  // must still be there at the end.
  const fs::path outside = tmp / "documents";
  vm::test::write_file(outside / "x", "the user's");
  vm::test::write_file(outside / "b" / "c", "the user's");
  vm::test::write_file(aircraft / "Ridgeline PA-28" / "a.acf", "a");
  vm::test::write_file(aircraft / "a" / "b", "a");
  // Only the message is compared, so this local helper ignores the error kind.
  const auto error_of = [](const Json& answer) { return answer["error"]["message"]; };

  HarnessClient h(options());
  // The bad entries are a parent step, a nested path, an empty name and an absolute path. Each
  // record pairs one bad entry with the real aircraft folder. The refusal covers the whole record,
  // so even the valid folder is left in place.
  for (const std::string& bad :
       std::vector<std::string>{"../x", "a/b", "", (outside / "x").string()}) {
    SCOPED_TRACE(bad);
    record_by_hand(aircraft, {"Ridgeline PA-28", bad});
    EXPECT_EQ(error_of(h.call("uninstall_product", {{"slug", "ridgeline-pa28"}})),
              "the install record names something the Manager will not touch (" + bad + ")");
    // The refused record is kept, so the user can still retry once it is corrected.
    EXPECT_EQ(h.call_ok("installed_products").size(), 1u) << "the record stays";
  }
  EXPECT_EQ(names_in(aircraft), (std::vector<std::string>{"Ridgeline PA-28", "a"}));
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"b", "x"}));

  // The record's folder replaced by a link to somewhere else: nothing is removed through it.
  fs::rename(aircraft, xplane / "Aircraft.moved");
  fs::create_directory_symlink(outside, aircraft);
  record_by_hand(aircraft, {"x", "b"});
  EXPECT_EQ(error_of(h.call("uninstall_product", {{"slug", "ridgeline-pa28"}})),
            "the install record's folder " + aircraft.string() +
                " is a link, and the Manager removes nothing through a link");
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(h.call_ok("installed_products").size(), 1u);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

// The download is a setup program, and no sim is chosen for it.
TEST_F(HarnessUninstallTest, ASetupProgramWithoutAnEntryLeavesTheUninstallToWindows) {
  // The fixture setup program installs nothing and writes no entry.
  shop_->set_library(
      shop_->default_email(),
      Json::array({{{"product", "kestrel-bay-airports"},
                    {"entitlement_id", "ent_2"},
                    {"purchased_at", 1744070400},
                    {"download",
                     {{"url", shop_->origin() + "/downloads/kestrel-bay-setup-2.0.1.exe"},
                      {"sha256", ""},
                      {"size", 0},
                      {"kind", "installer"}}}}}));
  // The environment value tells the fixture setup program to install nothing.
  HarnessClient h(options({{"VELMORA_FIXTURE_SETUP", "nothing"}}));
  sign_in(h);
  const Json record =
      h.call_ok("install_product", {{"slug", "kestrel-bay-airports"}, {"sim", nullptr}});
  // The record carries no uninstall command and no quiet arguments, which leaves nothing for the
  // Manager to run.
  EXPECT_EQ(record["uninstall"].dump(), "[]");
  EXPECT_EQ(record["quiet_args"], nullptr);

  // Marks how many output lines exist now, so the search for the opened URI only looks at lines
  // written after this call.
  const std::size_t before = h.lines().size();
  const Json outcome = h.call_ok("uninstall_product", {{"slug", "kestrel-bay-airports"}});
  EXPECT_EQ(outcome.dump(), Json({{"slug", "kestrel-bay-airports"},
                                  {"kind", "installer"},
                                  {"removed", false},
                                  {"opened_windows", true},
                                  {"note", nullptr}})
                                .dump());
  // The harness reports the URI it opened, and it must be Windows' Apps and features page.
  const auto opened = h.wait_for_line(HarnessClient::opened(), 5s, before);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], "ms-settings:appsfeatures");
  // The record is dropped even though the Manager removed nothing itself.
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  EXPECT_EQ(h.close_input_and_wait(), 0);
  // No "remove" report is sent when the Manager removed nothing.
  EXPECT_FALSE(shop_->wait_for_report(500ms, "remove")) << "nothing was removed by the Manager";
}

}  // namespace
