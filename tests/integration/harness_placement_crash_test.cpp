// A zip update killed at every step of its placement, and the next start that finishes it: the
// real harness process installs version 1 of a package (two top-level folders) from the fake
// shop, then a second harness installs version 2 (the same two folders changed, and a third one)
// and ends itself with SIGKILL right after step N of the placement. Fresh starts, themselves
// killed at every step of the recovery until one gets through, must leave exactly the old or
// exactly the new files, the record that matches them, and no working names.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/zip_fixtures.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/xplane.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;
using Tree = std::map<std::string, std::string>;

constexpr const char* kSlug = "ridgeline-pa28";
constexpr int kKilled = 128 + SIGKILL;
constexpr int kMostSteps = 60;  // far above what one placement or recovery takes

struct Package {
  std::vector<zipfx::Item> items;
  vm::fake_shop::DownloadInfo info;
  Tree tree;  // the Aircraft folder once it is installed, beside the unrelated item
};

class PlacementCrashTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override {
    shop_->reset();
    old_ = make_package("kit-1.zip", {{"Alpha/a.txt", "alpha 1"},
                                      {"Alpha/sub/b.txt", "alpha b 1"},
                                      {"Bravo/c.txt", "bravo 1"},
                                      {"Bravo/gone.txt", "only in 1"}});
    new_ = make_package("kit-2.zip", {{"Alpha/a.txt", "alpha 2"},
                                      {"Alpha/sub/b.txt", "alpha b 2"},
                                      {"Alpha/sub/new.txt", "new in 2"},
                                      {"Bravo/c.txt", "bravo 2"},
                                      {"Charlie/d.txt", "charlie 2"}});
  }

  Package make_package(const std::string& name, std::vector<zipfx::Item> items) {
    Package p;
    p.items = std::move(items);
    const fs::path zip = tmp / name;
    zipfx::write_zip(zip, p.items);
    p.info = shop_->register_download(name, {.bytes = vm::test::read_file(zip)});
    p.tree[kUnrelated] = "not ours";
    for (const zipfx::Item& item : p.items) p.tree[item.name] = item.data;
    return p;
  }

  void offer(const Package& p) {
    shop_->set_library(shop_->default_email(), Json::array({{{"product", kSlug},
                                                             {"entitlement_id", "ent_1"},
                                                             {"purchased_at", 1730419200},
                                                             {"download",
                                                              {{"url", p.info.url},
                                                               {"sha256", p.info.sha256},
                                                               {"size", p.info.size},
                                                               {"kind", "zip"}}}}}));
  }

  // A user with X-Plane 12 and version 1 installed by a harness that ends normally.
  void with_old_version_installed(const vm::test::UserFolders& folders, const fs::path& xplane) {
    vm::test::detect_xplane12(folders, xplane);
    vm::test::write_file(xplane / "Aircraft" / kUnrelated, "not ours");
    offer(old_);
    HarnessClient h(harness_options(folders));
    sign_in(h);
    h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }

  // Starts a harness; with `kill_at`, it ends itself after that many placement steps.
  static HarnessOptions options_for(const vm::test::UserFolders& folders, int kill_at) {
    HarnessOptions o = harness_options(folders);
    if (kill_at > 0) {
      o.harness_args.push_back("--kill-at-placement-step");
      o.harness_args.push_back(std::to_string(kill_at));
    }
    return o;
  }

  static Tree tree_of(const fs::path& dir) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) {
        tree[fs::relative(e.path(), dir).generic_string()] = vm::test::read_file(e.path());
      }
    }
    return tree;
  }

  static std::vector<std::string> working_names(const fs::path& aircraft, const fs::path& data) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(aircraft)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".velmora-")) out.push_back(name);
    }
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("placement-")) out.push_back(name);
    }
    return out;
  }

  static constexpr const char* kUnrelated = "Other Aircraft/keep.txt";
  vm::test::TempDir tmp;
  Package old_;
  Package new_;
};

TEST_F(PlacementCrashTest, EveryInterruptedUpdateEndsAsTheOldOrTheNewVersionAfterTheNextStart) {
  int old_outcomes = 0;
  int new_outcomes = 0;
  bool completed = false;
  for (int n = 1; n <= kMostSteps && !completed; ++n) {
    SCOPED_TRACE("killed after placement step " + std::to_string(n));
    vm::test::TempDir user;
    const vm::test::UserFolders folders(user.path());
    const fs::path xplane = user / "X-Plane 12";
    const fs::path aircraft = xplane / "Aircraft";
    with_old_version_installed(folders, xplane);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(tree_of(aircraft), old_.tree);

    // The update, killed after step n (or complete, once n is past the last step).
    offer(new_);
    {
      HarnessClient h(options_for(folders, n));
      h.send("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
      const int code = h.close_input_and_wait();
      if (code == 0) {
        completed = true;
      } else {
        ASSERT_EQ(code, kKilled) << h.stderr_text();
      }
    }

    // Fresh starts, each killed after one step more of the recovery, until one gets through.
    bool recovered = false;
    for (int m = 1; m <= kMostSteps && !recovered; ++m) {
      HarnessClient h(options_for(folders, m));
      const int code = h.close_input_and_wait();
      if (code == 0) {
        recovered = true;
      } else {
        ASSERT_EQ(code, kKilled) << "recovery step " << m << "\n" << h.stderr_text();
      }
    }
    ASSERT_TRUE(recovered);

    // The plain start after that: what is installed and what the record says agree.
    HarnessClient h(options_for(folders, 0));
    const Json records = h.call_ok("installed_products");
    ASSERT_EQ(h.close_input_and_wait(), 0);
    ASSERT_EQ(records.size(), 1u) << records.dump();
    const Json& record = records[0];
    const Tree now = tree_of(aircraft);
    EXPECT_EQ(working_names(aircraft, folders.data_dir()), std::vector<std::string>{});
    if (record["sha256"] == old_.info.sha256) {
      ++old_outcomes;
      EXPECT_EQ(now, old_.tree);
      EXPECT_EQ(record["placed"], Json::array({"Alpha", "Bravo"}));
      EXPECT_EQ(new_outcomes, 0) << "once the new version was kept, a later stop must keep it";
    } else {
      ++new_outcomes;
      EXPECT_EQ(record["sha256"], new_.info.sha256);
      EXPECT_EQ(now, new_.tree);
      EXPECT_EQ(record["placed"], Json::array({"Alpha", "Bravo", "Charlie"}));
    }
    EXPECT_EQ(record["target"], aircraft.string());
  }
  EXPECT_TRUE(completed) << "the update never got through all its steps";
  // Stops before the point of no return give the old version, stops after it the new one.
  EXPECT_GE(old_outcomes, 5);
  EXPECT_GE(new_outcomes, 5);
}

}  // namespace
