// Installing from the library end to end: the real harness process (its own start-up, dispatcher
// and runtime) signed in by device code against the fake shop over HTTPS on loopback, an X-Plane
// 12 folder detected from "x-plane_install_12.txt", real zips, the progress events on the output
// and the files in the simulator's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

constexpr const char* kSlug = "ridgeline-pa28";
constexpr const char* kPackage = "Ridgeline PA-28";

class HarnessInstallTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override {
    shop_->reset();
    // X-Plane 12 as its installer leaves it: named in x-plane_install_12.txt, Windows line ends.
    xplane = tmp / "sims" / "X-Plane 12";
    vm::test::detect_xplane12(folders, xplane);
    aircraft = xplane / "Aircraft";

    // The package: a folder with a few hundred KiB, so a throttled download takes a while.
    std::vector<zipfx::Item> items = {{std::string(kPackage) + "/", "", true}};
    for (int i = 0; i < 6; ++i) {
      items.push_back({std::string(kPackage) + "/objects/part" + std::to_string(i) + ".obj",
                       zipfx::repeated_random(30'000, 1, 7 + i), false});
    }
    items.push_back({std::string(kPackage) + "/Ridgeline_PA28.acf", zipfx::text_lines(500, 3)});
    items.push_back({std::string(kPackage) + "/liveries/N4821R/README.txt", "N4821R livery\n"});
    zip_path = tmp / "package.zip";
    zipfx::write_zip(zip_path, items);
    zip_bytes = vm::test::read_file(zip_path);
    expected_tree = unpacked_tree(items);
    info = shop_->register_download("ridgeline-pa28-3.2.0.zip", {.bytes = zip_bytes});
    set_library(info.sha256);
  }

  // The library's item, then `more` items; `size` is the shop's advisory byte count (the file's
  // own by default).
  void set_library(const std::string& sha256, std::optional<std::uint64_t> size = std::nullopt,
                   const Json& more = Json::array()) {
    Json items = Json::array({{{"product", kSlug},
                               {"entitlement_id", "ent_1"},
                               {"purchased_at", 1730419200},
                               {"download",
                                {{"url", info.url},
                                 {"sha256", sha256},
                                 {"size", size.value_or(info.size)},
                                 {"kind", "zip"}}}}});
    for (const Json& item : more) items.push_back(item);
    shop_->set_library(shop_->default_email(), std::move(items));
  }

  // The tree a correct placement leaves: every file below the package folder.
  static std::map<std::string, std::string> unpacked_tree(const std::vector<zipfx::Item>& items) {
    std::map<std::string, std::string> tree;
    for (const zipfx::Item& item : items) {
      if (item.name.ends_with("/")) continue;
      tree[item.name] = item.data;
    }
    return tree;
  }
  std::map<std::string, std::string> placed_files() const {
    std::map<std::string, std::string> tree;
    if (!fs::exists(aircraft)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(aircraft)) {
      if (e.is_regular_file()) {
        tree[fs::relative(e.path(), aircraft).generic_string()] = vm::test::read_file(e.path());
      }
    }
    return tree;
  }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path downloads() const { return folders.data_dir() / "downloads"; }
  fs::path installed_json() const { return folders.data_dir() / "installed.json"; }

  HarnessOptions options() const { return harness_options(folders); }

  static std::vector<Json> progress_of(const HarnessClient& h) {
    std::vector<Json> out;
    for (const Json& line : h.lines()) {
      if (line.is_object() && line.value("event", "") == "install-progress") {
        out.push_back(line["payload"]);
      }
    }
    return out;
  }
  static bool is_progress(const Json& line, const std::string& stage,
                          std::uint64_t min_received = 0) {
    return line.is_object() && line.value("event", "") == "install-progress" &&
           line["payload"]["stage"] == stage && line["payload"]["received"] >= min_received;
  }
  std::string log_text() const { return vm::test::read_file(folders.log_file()); }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
  fs::path xplane;
  fs::path aircraft;
  fs::path zip_path;
  std::string zip_bytes;
  std::map<std::string, std::string> expected_tree;
  vm::fake_shop::DownloadInfo info;
};

TEST_F(HarnessInstallTest, PlanInstallAndReinstallIntoTheDetectedXPlaneFolder) {
  HarnessClient h(options());
  sign_in(h);
  // The plan reads the cached library only.
  EXPECT_EQ(h.call("install_plan", {{"slug", kSlug}})["error"].dump(),
            R"({"kind":"invalid","message":"that product is not in your library"})");
  h.call_ok("library");
  const Json plan = h.call_ok("install_plan", {{"slug", kSlug}});
  EXPECT_EQ(plan.dump(), Json({{"slug", kSlug},
                               {"kind", "zip"},
                               {"size", info.size},
                               {"options", Json::array({{{"sim", "xp12"},
                                                         {"label", "X-Plane 12"},
                                                         {"folder", aircraft.string()},
                                                         {"what", "the Aircraft folder"},
                                                         {"supported", true}}})},
                               {"installing", false}})
                             .dump());

  // 1. The install, with the body trickling in so progress has something to throttle.
  shop_->throttle("/downloads/ridgeline-pa28-3.2.0.zip",
                  {.piece_bytes = 8192, .pause = 25ms, .times = 1});
  const std::size_t from = h.lines().size();
  const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  h.wait_for_line([](const Json& l) { return is_progress(l, "done"); }, 5s);

  const std::string target = aircraft.string();
  EXPECT_EQ(record["slug"], kSlug);
  EXPECT_EQ(record["version"], "3.1.0");
  EXPECT_EQ(record["kind"], "zip");
  EXPECT_EQ(record["sim"], "xp12");
  EXPECT_EQ(record["target"], target);
  EXPECT_EQ(record["placed"].dump(), Json::array({kPackage}).dump());
  EXPECT_EQ(record["uninstall"].dump(), "[]");
  EXPECT_EQ(record["path"], target + " (the Aircraft folder)");
  EXPECT_EQ(record["sha256"], info.sha256);
  EXPECT_EQ(record["app"], nullptr);
  EXPECT_EQ(record["quiet_args"], nullptr);

  // The events: "downloading" from 0 up to the size, then verifying, unpacking and done.
  std::vector<std::pair<Json, std::chrono::microseconds>> timed;
  const std::vector<Json> lines = h.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].is_object() && lines[i].value("event", "") == "install-progress") {
      timed.emplace_back(lines[i]["payload"], std::chrono::microseconds(lines[i]["at_us"]));
    }
  }
  std::vector<Json> downloading;
  std::vector<std::chrono::microseconds> sent_at;
  std::vector<std::string> later_stages;
  for (const auto& [payload, at] : timed) {
    EXPECT_EQ(payload["slug"], kSlug);
    if (payload["stage"] == "downloading") {
      EXPECT_TRUE(later_stages.empty()) << "downloading after " << later_stages.back();
      downloading.push_back(payload);
      sent_at.push_back(at);
    } else {
      later_stages.push_back(payload["stage"]);
    }
  }
  ASSERT_GE(downloading.size(), 5u) << "a trickled body gives several progress events";
  EXPECT_EQ(downloading.front().dump(), Json({{"slug", kSlug},
                                              {"stage", "downloading"},
                                              {"received", 0},
                                              {"total", info.size},
                                              {"message", nullptr}})
                                            .dump());
  EXPECT_EQ(downloading.back()["received"], info.size);
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    EXPECT_GE(downloading[i]["received"], downloading[i - 1]["received"]);
    EXPECT_EQ(downloading[i]["total"], info.size);
  }
  // Every event but the closing one leaves at least 100 ms after the one before (stamped as it
  // leaves, a little slack between the program's decision and the stamp); without the limit they
  // would come with every piece, 25 ms apart.
  for (std::size_t i = 1; i + 1 < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], 90ms) << "event " << i;
  }
  ASSERT_GE(later_stages.size(), 4u);
  EXPECT_EQ(later_stages.front(), "verifying");
  EXPECT_EQ(later_stages[1], "unpacking");
  EXPECT_EQ(later_stages.back(), "done");
  const std::vector<Json> all = progress_of(h);
  EXPECT_EQ(all.back().dump(), Json({{"slug", kSlug},
                                     {"stage", "done"},
                                     {"received", 0},
                                     {"total", nullptr},
                                     {"message", record["path"]}})
                                   .dump());

  // The files in the simulator's folder, the record, nothing left in the downloads folder.
  EXPECT_EQ(placed_files(), expected_tree);
  EXPECT_EQ(names_in(aircraft), std::vector<std::string>{kPackage});
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  const Json registry = Json::parse(vm::test::read_file(installed_json()));
  EXPECT_EQ(registry["products"].dump(), Json::array({record}).dump());
  EXPECT_EQ(h.call_ok("installed_products").dump(), Json::array({record}).dump());
  // The download carried the session's token (the shop refuses it without one).
  const auto fetched = shop_->requests_to("/downloads/ridgeline-pa28-3.2.0.zip");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].bearer());

  // 2. Installing again replaces what is there: an edited file comes back, a stray one goes.
  vm::test::write_file(aircraft / kPackage / "Ridgeline_PA28.acf", "edited");
  vm::test::write_file(aircraft / kPackage / "stray.txt", "left over");
  const Json again = h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  EXPECT_EQ(again["placed"], record["placed"]);
  EXPECT_EQ(placed_files(), expected_tree);
  EXPECT_EQ(names_in(aircraft), std::vector<std::string>{kPackage}) << "no working names left";
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_EQ(Json::parse(vm::test::read_file(installed_json()))["products"].size(), 1u);

  // 3. Opening it shows the one placed folder.
  const std::size_t before_open = h.lines().size();  // the sign-in opened its page earlier
  EXPECT_EQ(h.call_ok("open_installed", {{"slug", kSlug}}), nullptr);
  const auto opened = h.wait_for_line(HarnessClient::opened(), 5s, before_open);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], (aircraft / kPackage).string());
  EXPECT_EQ(h.call("open_installed", {{"slug", "aurora-c172"}})["error"].dump(),
            R"({"kind":"invalid","message":"not installed by the Manager"})");
  EXPECT_EQ(h.close_input_and_wait(), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find("INFO  install ridgeline-pa28: zip version 3.1.0 (" + target +
                     " (the Aircraft folder))\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  download " + info.url + ": " + std::to_string(info.size) +
                     " bytes, verified, "),
            std::string::npos);
}

TEST_F(HarnessInstallTest, ACancelDuringTheDownloadEndsItAndLeavesNoPartialFile) {
  shop_->throttle("/downloads/ridgeline-pa28-3.2.0.zip", {.piece_bytes = 2048, .pause = 50ms});
  HarnessClient h(options());
  sign_in(h);
  const int id = h.send("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return is_progress(l, "downloading", 1); }, 10s));
  // Part of the file is on disk now.
  ASSERT_EQ(names_in(downloads()).size(), 1u);
  EXPECT_TRUE(names_in(downloads())[0].ends_with(".part"));

  EXPECT_EQ(h.call_ok("install_cancel", {{"slug", kSlug}}), nullptr);
  const Json answer = h.wait_for_answer(id, 10s);
  EXPECT_EQ(answer["error"].dump(), R"({"kind":"cancelled","message":"cancelled"})");
  EXPECT_EQ(progress_of(h).back().dump(), Json({{"slug", kSlug},
                                                {"stage", "cancelled"},
                                                {"received", 0},
                                                {"total", nullptr},
                                                {"message", nullptr}})
                                              .dump());
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(aircraft));
  EXPECT_EQ(h.call_ok("installed_products").dump(), "[]");
  // Cancelling what does not run changes nothing and logs nothing.
  EXPECT_EQ(h.call_ok("install_cancel", {{"slug", kSlug}}), nullptr);
  EXPECT_EQ(h.close_input_and_wait(), 0);

  const std::string log = log_text();
  const std::string line = "INFO  install ridgeline-pa28: cancel requested\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
}

TEST_F(HarnessInstallTest, AWrongDigestIsRefusedAndLeavesNothing) {
  const std::string wrong = std::string(63, '0') + "1";
  set_library(wrong);
  HarnessClient h(options());
  sign_in(h);
  const Json answer = h.call("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  const std::string text =
      "the downloaded file did not match what the shop published, so it was discarded";
  EXPECT_EQ(answer["error"].dump(), Json({{"kind", "io"}, {"message", text}}).dump());
  EXPECT_EQ(progress_of(h).back().dump(), Json({{"slug", kSlug},
                                                {"stage", "failed"},
                                                {"received", 0},
                                                {"total", nullptr},
                                                {"message", text}})
                                              .dump());
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(aircraft));
  EXPECT_FALSE(fs::exists(installed_json()));
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_NE(log_text().find("WARN  download " + info.url + ": sha256 mismatch (expected " + wrong +
                            ", got " + info.sha256 + ")\n"),
            std::string::npos);
}

TEST_F(HarnessInstallTest, AZipLargerThanTheShopsSizeInstallsWhenItsDigestMatches) {
  // The shop's size is a third of the file's, and the body comes without a length.
  info = shop_->register_download("ridgeline-pa28-3.2.0.zip",
                                  {.bytes = zip_bytes, .content_length = false});
  const std::uint64_t advisory = zip_bytes.size() / 3;
  set_library(info.sha256, advisory);
  HarnessClient h(options());
  sign_in(h);
  const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  EXPECT_EQ(record["sha256"], info.sha256);
  EXPECT_EQ(placed_files(), expected_tree);
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_EQ(h.call_ok("installed_products").dump(), Json::array({record}).dump());

  // Progress counts the real bytes against the shop's size, the only total there is.
  std::vector<Json> downloading;
  for (const Json& p : progress_of(h)) {
    if (p["stage"] == "downloading") downloading.push_back(p);
  }
  ASSERT_FALSE(downloading.empty());
  for (const Json& p : downloading) EXPECT_EQ(p["total"], advisory);
  EXPECT_EQ(downloading.back()["received"], zip_bytes.size());
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessInstallTest, ASecondInstallOfTheSameProductIsRefusedWhileTheFirstRuns) {
  shop_->throttle("/downloads/ridgeline-pa28-3.2.0.zip",
                  {.piece_bytes = 8192, .pause = 40ms, .times = 1});
  HarnessClient h(options());
  sign_in(h);
  const int first = h.send("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return is_progress(l, "downloading"); }, 10s));

  EXPECT_EQ(h.call("install_product", {{"slug", kSlug}, {"sim", "xp12"}})["error"].dump(),
            R"({"kind":"invalid","message":"that product is already being installed"})");
  EXPECT_EQ(h.call_ok("install_plan", {{"slug", kSlug}})["installing"], true);

  // The first goes on undisturbed.
  const Json done = h.wait_for_answer(first, 30s);
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(placed_files(), expected_tree);
  EXPECT_EQ(h.call_ok("install_plan", {{"slug", kSlug}})["installing"], false);
  EXPECT_EQ(shop_->requests_to("/downloads/ridgeline-pa28-3.2.0.zip").size(), 1u);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

// The line of the answer to call `id` in the harness's output, or none while it has not come.
std::optional<std::size_t> answer_line(const HarnessClient& h, int id) {
  const std::vector<Json> lines = h.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].is_object() && lines[i].contains("id") && lines[i]["id"] == id &&
        !lines[i].contains("event")) {
      return i;
    }
  }
  return std::nullopt;
}

// Many commands queued for the install lock behind a long install do not hold up the commands
// that take no lock, and the install can still be cancelled; then the queue drains.
TEST_F(HarnessInstallTest, CommandsWaitingBehindAnInstallLeaveTheOthersFreeToAnswer) {
  const Json setup_item = {{"product", "kestrel-bay-airports"},
                           {"entitlement_id", "ent_2"},
                           {"purchased_at", 1744070400},
                           {"download",
                            {{"url", shop_->origin() + "/downloads/kestrel-bay-setup-2.0.1.exe"},
                             {"sha256", ""},
                             {"size", 0},
                             {"kind", "installer"},
                             {"app", "KestrelBay"}}}};
  set_library(info.sha256, std::nullopt, Json::array({setup_item}));
  // The download stops after its first bytes and stays stopped until the install is cancelled.
  shop_->stall("/downloads/ridgeline-pa28-3.2.0.zip", {.after_bytes = 4096, .timeout = 85s});
  // Started as the program starts, with its start-up task and app keeper running.
  HarnessOptions o = options();
  o.harness_args.push_back("--setup");
  HarnessClient h(o);
  sign_in(h);
  const int install = h.send("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return is_progress(l, "downloading"); }, 30s));
  ASSERT_TRUE(shop_->wait_for_request("/downloads/ridgeline-pa28-3.2.0.zip", 30s));

  // More waiters than the program has command threads, on any machine.
  const unsigned count = std::max(20u, std::thread::hardware_concurrency() + 4);
  std::vector<int> waiting;
  for (unsigned i = 0; i < count; ++i) waiting.push_back(h.send("installed_products"));

  // A command task that takes no lock runs now, and so do the commands that run in place.
  const Json look = h.call("product_look", {{"slug", "kestrel-bay-airports"}});
  EXPECT_EQ(look["value"].dump(), Json({{"slug", "kestrel-bay-airports"},
                                        {"app", "KestrelBay"},
                                        {"running", false},
                                        {"exe", nullptr}})
                                      .dump())
      << look.dump();
  EXPECT_EQ(h.call_ok("app_info")["shop_url"], shop_->origin());
  // The install still runs, and everyone behind it still waits.
  EXPECT_FALSE(answer_line(h, install).has_value());
  for (int id : waiting) EXPECT_FALSE(answer_line(h, id).has_value()) << "call " << id;

  EXPECT_EQ(h.call_ok("install_cancel", {{"slug", kSlug}}), nullptr);
  EXPECT_EQ(h.wait_for_answer(install, 30s)["error"].dump(),
            R"({"kind":"cancelled","message":"cancelled"})");
  // The install's last word went out while it still held the lock: everyone behind it answers
  // after that line.
  std::size_t cancelled_line = 0;
  const std::vector<Json> lines = h.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_progress(lines[i], "cancelled")) cancelled_line = i;
  }
  ASSERT_GT(cancelled_line, 0u);
  for (int id : waiting) {
    const Json answer = h.wait_for_answer(id, 30s);
    EXPECT_EQ(answer["value"].dump(), "[]") << answer.dump();
    EXPECT_GT(*answer_line(h, id), cancelled_line) << "call " << id;
  }
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessInstallTest, OtherKindsOfProductsPlanWithoutSimulatorsAndInstallOrSayWhy) {
  // The fixture library: a setup program, a release-feed app, an item with neither, and a zip for
  // Microsoft Flight Simulator, which has no folder on this PC.
  shop_->reset();
  HarnessClient h(options());
  sign_in(h);
  const Json library = h.call_ok("library");
  std::uint64_t setup_size = 0;
  for (const Json& item : library["items"]) {
    if (item["product"]["slug"] == "kestrel-bay-airports") setup_size = item["download"]["size"];
  }
  ASSERT_GT(setup_size, 0u);
  auto plan = [&](const std::string& slug) { return h.call_ok("install_plan", {{"slug", slug}}); };
  EXPECT_EQ(plan("kestrel-bay-airports").dump(),
            R"({"slug":"kestrel-bay-airports","kind":"installer","size":)" +
                std::to_string(setup_size) + R"(,"options":[],"installing":false})");
  // A release-feed app's size is its manifest's.
  const vm::fake_shop::FeedInfo halvex =
      shop_->publish_release({.app = "Halvex", .version = "1.2.0"});
  EXPECT_EQ(plan("halvex").dump(), R"({"slug":"halvex","kind":"app","size":)" +
                                       std::to_string(halvex.size) +
                                       R"(,"options":[],"installing":false})");
  EXPECT_EQ(plan("stormfront-weather").dump(),
            R"({"slug":"stormfront-weather","kind":null,"size":null,"options":[],)"
            R"("installing":false})");
  EXPECT_EQ(
      plan("aurora-c172")["options"].dump(),
      R"([{"sim":"msfs2024","label":"MSFS 2024","folder":null,"what":null,"supported":true},)"
      R"({"sim":"msfs2020","label":"MSFS 2020","folder":null,"what":null,"supported":true}])");

  auto error_of = [&](const std::string& cmd, const Json& args) {
    const Json answer = h.call(cmd, args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer["error"].dump();
  };
  // A release withdrawn from the feed installs nothing.
  shop_->withdraw_release("Halvex");
  EXPECT_EQ(error_of("install_product", {{"slug", "halvex"}, {"sim", nullptr}}),
            R"({"kind":"io","message":"the release server answered 404 for the manifest"})");
  EXPECT_EQ(error_of("install_product", {{"slug", "stormfront-weather"}}),
            R"({"kind":"io","message":"the shop has no compatible file for this product yet"})");
  EXPECT_EQ(error_of("install_product_at_location", {{"slug", "halvex"}}),
            R"({"kind":"invalid","message":"choose an install folder first"})");
  // A setup program is downloaded, verified and run (the fixture writes no Apps-and-features
  // entry here: no VELMORA_REG_WRITE).
  const Json setup =
      h.call_ok("install_product", {{"slug", "kestrel-bay-airports"}, {"sim", nullptr}});
  EXPECT_EQ(setup["kind"], "installer");
  EXPECT_EQ(setup["uninstall"].dump(), "[]");
  std::vector<std::string> stages;
  for (const Json& p : progress_of(h)) {
    if (p["slug"] == "kestrel-bay-airports") stages.push_back(p["stage"]);
  }
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages.front(), "downloading");
  EXPECT_EQ((std::vector<std::string>(stages.end() - 3, stages.end())),
            (std::vector<std::string>{"verifying", "running", "done"}));
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  // No companion app passes the source check, so the list is the registry as it is.
  EXPECT_EQ(h.call_ok("installed_products").dump(), Json::array({setup}).dump());
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
