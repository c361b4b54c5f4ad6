// Companion apps installed and updated from the release feed end to end: the real harness signed
// in against the fake shop, whose release feed it reaches under the feed's own host name, the
// shop's companion setup program run for real (it writes its Apps-and-features entry into the
// registry emulation), and what the install leaves in "installed.json", the app's folder and the
// downloads folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::fake_shop::FakeShop;
using vm::fake_shop::FeedInfo;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;
using Clock = std::chrono::steady_clock;

class HarnessFeedTest : public vm::test::ShopSuite {
 protected:
  HarnessFeedTest() {
    shop_->reset();
    fs::create_directories(folders.local_app_data());
    fs::create_directories(tmp / "temp");
  }

  // The harness with the setup fixture writing its entry, its log in the test's TEMP folder and
  // its arguments recorded; `extra` adds environment variables, `args` harness options.
  HarnessOptions options(std::vector<std::pair<std::string, std::string>> extra = {},
                         std::vector<std::string> args = {}) const {
    HarnessOptions o = harness_options(folders);
    o.env.emplace_back("VELMORA_REG_WRITE",
                       std::string(VELMORA_SOURCE_DIR) + "/tools/fixtures/reg-write.sh");
    o.env.emplace_back("TMPDIR", (tmp / "temp").string());
    o.env.emplace_back("VELMORA_FIXTURE_DIR", fixture_dir().string());
    for (auto& e : extra) o.env.push_back(std::move(e));
    for (auto& a : args) o.harness_args.push_back(std::move(a));
    return o;
  }

  fs::path fixture_dir() const { return tmp / "fixture"; }
  fs::path app_dir() const { return folders.local_app_data() / "Halvex"; }
  fs::path downloads() const { return folders.data_dir() / "downloads"; }
  std::vector<std::string> setup_args() const {
    std::vector<std::string> out;
    const fs::path file = fixture_dir() / "feed-setup-args";
    if (!fs::exists(file)) return out;
    const std::string text = vm::test::read_file(file);
    std::string::size_type at = 0;
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', at)) {
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
  }
  static std::vector<Json> progress_of(const HarnessClient& h, std::size_t from = 0) {
    std::vector<Json> out;
    const auto lines = h.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].is_object() && lines[i].value("event", "") == "install-progress") {
        out.push_back(lines[i]["payload"]);
      }
    }
    return out;
  }
  Json installed_records() const {
    return Json::parse(vm::test::read_file(folders.data_dir() / "installed.json"))["products"];
  }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
};

TEST_F(HarnessFeedTest, ALibraryAppInstallsFromTheFeedAndANewerReleaseUpdatesIt) {
  const FeedInfo release =
      shop_->publish_release({.app = "Halvex", .version = "1.2.0", .products = {"halvex"}});
  // The setup program trickles out, so that the download reports its progress on the way.
  shop_->throttle(release.installer_path, {.piece_bytes = 256, .pause = 25ms});
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");

  const std::size_t from = h.lines().size();
  const Clock::time_point sent = Clock::now();
  const Json record = h.call_ok("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  const auto took = Clock::now() - sent;

  const std::string dir = app_dir().string();
  EXPECT_EQ(record,
            Json({{"slug", "halvex"},
                  {"version", "1.2.0"},
                  {"kind", "app"},
                  {"sim", nullptr},
                  {"target", dir},
                  {"placed", Json::array()},
                  {"uninstall",
                   {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvex"}},
                  {"path", "installed in " + dir},
                  {"sha256", release.sha256},
                  {"installed_at", record["installed_at"]},
                  {"app", nullptr},
                  {"quiet_args", nullptr}}));
  EXPECT_EQ(installed_records(), Json::array({record}));
  EXPECT_TRUE(fs::is_regular_file(app_dir() / "Halvex.exe"));
  EXPECT_EQ(setup_args(), (std::vector<std::string>{"--silent", "--dir", dir}));
  EXPECT_EQ(vm::test::read_file(fixture_dir() / "feed-setup-cwd"), downloads().string() + "\n");
  // The setup program is deleted once the install is confirmed; nothing else stays.
  EXPECT_TRUE(names_in(downloads()).empty());
  // Nothing but the program's own user agent went to the feed.
  for (const std::string& path : {release.manifest_path, release.installer_path}) {
    const auto requests = shop_->requests_to(path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_FALSE(requests[0].has_authorization()) << path;
    EXPECT_EQ(requests[0].header("host"), "downloads.velmora.shop") << path;
  }

  // The events: the announced download, progress at most every 100 ms, the check, the run and
  // "done" with the record's path.
  const std::vector<Json> events = progress_of(h, from);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front(), Json({{"slug", "halvex"},
                                  {"stage", "downloading"},
                                  {"received", 0},
                                  {"total", release.size},
                                  {"message", "1.2.0"}}));
  std::vector<Json> middle;
  std::size_t i = 1;
  for (; i < events.size() && events[i]["stage"] == "downloading"; ++i) middle.push_back(events[i]);
  ASSERT_GE(middle.size(), 2u);
  EXPECT_EQ(middle.back()["received"], release.size);  // the one after the body ended
  middle.pop_back();
  // Each of the others came at least 100 ms after the one before (the first after the body
  // began), all within the call.
  EXPECT_LE(static_cast<long long>(middle.size()) * 100,
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  for (const Json& e : middle) EXPECT_EQ(e["total"], release.size);
  ASSERT_EQ(events.size() - i, 3u);
  EXPECT_EQ(events[i], Json({{"slug", "halvex"},
                             {"stage", "verifying"},
                             {"received", release.size},
                             {"total", release.size},
                             {"message", nullptr}}));
  EXPECT_EQ(events[i + 1], Json({{"slug", "halvex"},
                                 {"stage", "running"},
                                 {"received", 0},
                                 {"total", nullptr},
                                 {"message", "the Halvex setup, version 1.2.0"}}));
  EXPECT_EQ(events[i + 2]["stage"], "done");
  EXPECT_EQ(events[i + 2]["message"], "installed in " + dir);

  // A newer release updates the app in its folder.
  shop_->clear_faults();
  const FeedInfo newer =
      shop_->publish_release({.app = "Halvex", .version = "1.3.0-rev.2", .products = {"halvex"}});
  const Json updated = h.call_ok("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  EXPECT_EQ(updated["version"], "1.3.0-rev.2");
  EXPECT_EQ(updated["sha256"], newer.sha256);
  EXPECT_EQ(updated["target"], dir);
  EXPECT_EQ(installed_records(), Json::array({updated}));
  EXPECT_EQ(shop_->requests_to(newer.installer_path).size(), 1u);
  EXPECT_TRUE(names_in(downloads()).empty());

  // An older release is refused before anything is downloaded.
  const FeedInfo older = shop_->publish_release({.app = "Halvex", .version = "1.3.0"});
  const Json refused = h.call("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  EXPECT_EQ(refused["error"],
            Json({{"kind", "io"},
                  {"message",
                   "Halvex 1.3.0-rev.2 on this PC is newer than the release feed's "
                   "1.3.0; nothing to install"}}));
  EXPECT_TRUE(shop_->requests_to(older.installer_path).empty());
  EXPECT_EQ(installed_records(), Json::array({updated}));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessFeedTest, AFeedThatCannotBeTrustedStartsNothingAndLeavesNothing) {
  HarnessClient h(options());
  sign_in(h);
  const std::string manifest = FakeShop::feed_manifest_path("Halvex");
  const FeedInfo release = shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a digest that does not match", [&] { shop_->break_feed_digest("Halvex"); },
       "the downloaded file did not match what the shop published, so it was discarded"},
      {"a manifest that is not there", [&] { shop_->fail_next(manifest, 404); },
       "the release server answered 404 for the manifest"},
      {"an unreadable manifest",
       [&] { shop_->set_feed_manifest_body("Halvex", R"({"version":"1.2.0","version":"1.2.1"})"); },
       "the release manifest could not be read: error decoding response body"},
      {"a setup program that is gone", [&] { shop_->fail_next(release.installer_path, 404); },
       "the download link has expired or the file is no longer available; refresh your library "
       "and try again"},
      {"a body cut short",
       [&] { shop_->stall(release.installer_path, {.after_bytes = 100, .timeout = 200ms}); },
       "download interrupted: "},
      {"a feed on another host",
       [&] {
         shop_->set_library(shop_->default_email(),
                            Json::array({{{"product", "halvex"},
                                          {"entitlement_id", "ent_h"},
                                          {"purchased_at", 1},
                                          {"install",
                                           {{"kind", "feed"},
                                            {"manifest", shop_->origin() + manifest},
                                            {"app", "Halvex"},
                                            {"name", "Halvex"}}}}}));
       },
       "the shop named a release feed on " + shop_->origin().substr(8) +
           ", which the Manager does not fetch from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh release each time: its manifest and digest as published.
    shop_->clear_faults();
    shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
    c.arrange();
    h.call_ok("library");
    const std::size_t from = h.lines().size();
    const Json answer = h.call("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "io");
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.message))
        << answer.dump();
    const std::vector<Json> events = progress_of(h, from);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stage"], "failed");
    EXPECT_EQ(events.back()["message"], answer["error"]["message"]);
    EXPECT_TRUE(names_in(downloads()).empty());
    EXPECT_FALSE(fs::exists(fixture_dir() / "feed-setup-args"));  // nothing was started
    EXPECT_FALSE(fs::exists(app_dir()));
    EXPECT_FALSE(fs::exists(folders.data_dir() / "installed.json"));
  }
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessFeedTest, ACancelledDownloadLeavesNoPartialFile) {
  const FeedInfo release = shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  // The body trickles, then stops halfway until the test lets it go.
  shop_->throttle(release.installer_path, {.piece_bytes = 100, .pause = 150ms});
  shop_->stall(release.installer_path, {.after_bytes = 300, .timeout = 30s});
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");
  const int id = h.send("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  ASSERT_TRUE(h.wait_for_line(
      [](const Json& l) {
        return l.is_object() && l.value("event", "") == "install-progress" &&
               l["payload"]["stage"] == "downloading" && l["payload"]["received"] > 0;
      },
      30s));
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{"Halvex-1.2.part"});
  h.call_ok("install_cancel", {{"slug", "halvex"}});
  shop_->release_stalls();
  const Json answer = h.wait_for_answer(id, 30s);
  EXPECT_EQ(answer["error"], Json({{"kind", "cancelled"}, {"message", "cancelled"}}));
  EXPECT_TRUE(names_in(downloads()).empty());
  EXPECT_FALSE(fs::exists(fixture_dir() / "feed-setup-args"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessFeedTest, OnlyTheAppsOwnEntryConfirmsTheInstall) {
  shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  // The setup records its folder somewhere else, and ends with an error code besides.
  HarnessClient h(options({{"VELMORA_FEED_SETUP", "elsewhere"}, {"VELMORA_FEED_EXIT", "-5"}},
                          {"--confirm-limit-ms", "1500"}));
  sign_in(h);
  h.call_ok("library");
  const Json answer = h.call("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  EXPECT_EQ(answer["error"]["message"],
            "the Halvex setup program ended (code -5) without recording version 1.2.0; it writes "
            "its own log to the TEMP folder (halvex-update.log)");
  EXPECT_TRUE(names_in(downloads()).empty());  // the setup program is deleted all the same
  // The install records nothing. The failure's usage report, sent in the background, brings the
  // app's record in line with its entry, which names the other folder: wait for it, so the check
  // doesn't race it.
  ASSERT_TRUE(shop_->wait_for_report(10s, "failed"));
  for (const Json& record :
       fs::exists(folders.data_dir() / "installed.json") ? installed_records() : Json::array()) {
    EXPECT_NE(record["target"], app_dir().string()) << record.dump();
  }
  EXPECT_TRUE(fs::exists(tmp / "temp" / "halvex-update.log"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessFeedTest, AnExitCodeOtherThanZeroStillInstallsWhenTheEntryConfirmsIt) {
  shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  HarnessClient h(options({{"VELMORA_FEED_EXIT", "3010"}}));
  sign_in(h);
  h.call_ok("library");
  const Json record = h.call_ok("install_product", {{"slug", "halvex"}, {"sim", nullptr}});
  EXPECT_EQ(record["version"], "1.2.0");
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
