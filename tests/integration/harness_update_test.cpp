// The manager's own update through `velmora-harness` against the fake shop: the feed, signed
// fixtures made by the `minisign` command with the test key pair of this build, the replacement
// of a temporary copy of the program and its restart, every signature refusal, and the launch
// check that gives up after 8 s of a clock the test moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "support/shop_suite.hpp"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

const std::string kTestSecretKey = VELMORA_UPDATE_TEST_SECRET_KEY;

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Signs `bytes` with the `minisign` command; Base64 of the signature file, as the feed carries it.
std::string sign(const fs::path& dir, std::string_view bytes, std::string_view trusted,
                 const std::string& secret_key = kTestSecretKey, bool legacy = false) {
  const fs::path file = dir / "artifact";
  write_file(file, bytes);
  fs::remove(dir / "artifact.minisig");
  run("minisign -S -s '" + secret_key + "' -m '" + file.string() + "' -t '" + std::string(trusted) +
      "'" + (legacy ? " -l" : "") + " >/dev/null");
  return vm::base64_encode(read_file(dir / "artifact.minisig"));
}

// A new "program": a script that says it was started, with which arguments, and ends with 0.
std::string new_program(std::string_view version) {
  return "#!/bin/sh\n# velmora-manager " + std::string(version) +
         "\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/restarted-with\"\n"
         "echo '{\"restarted\":true}'\nexit 0\n";
}

class HarnessUpdateTest : public ShopSuite {
 protected:
  void SetUp() override {
    if (kTestSecretKey.empty()) GTEST_SKIP() << "this build carries no test update key";
    shop_->reset();
    shop_->clear_faults();
    install_dir_ = tmp_.path() / "program";
    fs::create_directories(install_dir_);
    exe_ = install_dir_ / "velmora-manager";
    write_file(exe_, "the running program");
    fs::permissions(exe_, fs::perms(0755));
  }

  // Serves a feed offering `version` whose artifact is `bytes`, signed as given.
  void offer(std::string_view version, std::string_view bytes, const std::string& signature,
             std::string_view notes = "Faster installs") {
    const auto info = shop_->register_download(
        "velmora-manager-update", {.bytes = std::string(bytes), .require_bearer = false});
    Json doc = {{"version", version},
                {"notes", notes},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", info.url}, {"signature", signature}}}}}};
    shop_->set_update_feed(doc.dump());
  }

  HarnessOptions options(std::vector<std::string> extra = {}) {
    HarnessOptions o = harness_options(UserFolders(tmp_.path() / "home"));
    o.harness_args.insert(o.harness_args.end(), {"--updater-exe", exe_.string()});
    o.harness_args.insert(o.harness_args.end(), extra.begin(), extra.end());
    return o;
  }

  TempDir tmp_;
  fs::path install_dir_;
  fs::path exe_;
};

TEST_F(HarnessUpdateTest, NothingNewerIsUpToDateAndANewerVersionIsOfferedWithItsNotes) {
  const std::string bytes = new_program("0.2.41");
  offer("0.2.41", bytes, sign(tmp_.path(), bytes, "version:0.2.41"));
  HarnessClient h(options());
  Json state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "up-to-date");
  EXPECT_EQ(state["version"], nullptr);
  EXPECT_TRUE(state["checked_at"].is_number_integer());

  // The first endpoint fails; the second one offers the update.
  const std::string newer = new_program("0.2.42");
  offer("0.2.42", newer, sign(tmp_.path(), newer, "version:0.2.42"));
  shop_->fail_next("/download/latest.json", 404);
  state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "available");
  EXPECT_EQ(state["version"], "0.2.42");
  EXPECT_EQ(state["notes"], "Faster installs");
  EXPECT_EQ(shop_->requests_to("/shop-manager/latest.json").size(), 1u);
  EXPECT_EQ(h.call_ok("update_state"), state);
  EXPECT_EQ(read_file(exe_), "the running program") << "a check installs nothing";
}

TEST_F(HarnessUpdateTest, InstallReplacesTheProgramAndStartsItAgainWithTheSameArguments) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  HarnessOptions o = options();
  o.program_args = {"--first", "two words"};
  HarnessClient h(o);
  h.send("update_install");
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("restarted"); }))
      << "the new program did not start: " << Json(h.lines()).dump() << h.stderr_text();
  EXPECT_EQ(h.close_input_and_wait(), 0);

  EXPECT_EQ(read_file(exe_), bytes);
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_EQ(read_lines(install_dir_ / "restarted-with"),
            (std::vector<std::string>{"--first", "two words"}));
  std::vector<std::string> statuses;
  for (const Json& l : h.lines()) {
    if (l.contains("event") && l["event"] == "update-state") {
      statuses.push_back(l["payload"]["status"]);
    }
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "installing");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "downloading"), 1)
      << "a small download publishes no progress in between";
  // Nothing but the program is left in its folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install_dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"restarted-with", "velmora-manager"}));
}

TEST_F(HarnessUpdateTest, EverySignatureFaultIsRefusedAndNothingIsReplaced) {
  const std::string bytes = new_program("0.2.42");
  const fs::path other_key = tmp_.path() / "other";
  fs::create_directories(other_key);
  run("cd '" + other_key.string() + "' && minisign -G -W -p o.pub -s o.key >/dev/null");
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* what;
    std::string served;
    std::string signature;
  };
  const Case cases[] = {
      {"a flipped byte", flipped, sign(tmp_.path(), bytes, "version:0.2.42")},
      {"another key", bytes,
       sign(tmp_.path(), bytes, "version:0.2.42", (other_key / "o.key").string())},
      {"bad Base64", bytes, "not*base64!"},
      {"an older signed build", bytes, sign(tmp_.path(), bytes, "version:0.2.40")},
      {"a comment naming another version", bytes,
       sign(tmp_.path(), bytes, "timestamp:1 version:0.2.43")},
      {"no version in the comment (legacy form)", bytes,
       sign(tmp_.path(), bytes, "file:velmora-manager", kTestSecretKey, true)},
  };
  HarnessClient h(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    offer("0.2.42", c.served, c.signature);
    const Json answer = h.call("update_install");
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "io");
    EXPECT_EQ(answer["error"]["message"],
              "the update's signature did not verify, so it was not installed");
    const Json state = h.call_ok("update_state");
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["holding"], false);
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_), fs::directory_iterator()), 1);
  }

  // The legacy form itself verifies when the comment names the version.
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42", kTestSecretKey, true));
  h.send("update_install");
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("restarted"); }));
  EXPECT_EQ(read_file(exe_), bytes);
}

TEST_F(HarnessUpdateTest, AFolderThatCannotBeWrittenPointsToThePackageManager) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  // Root writes through any mode bits; /sys refuses a new file even to root.
  if (::geteuid() == 0) {
    exe_ = "/sys/velmora-manager";
  } else {
    fs::permissions(install_dir_, fs::perms(0555));
  }
  HarnessClient h(options());
  const Json answer = h.call("update_install");
  if (::geteuid() != 0) fs::permissions(install_dir_, fs::perms(0755));
  ASSERT_FALSE(answer_ok(answer));
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("package manager"),
            std::string::npos)
      << answer.dump();
  if (::geteuid() != 0) {
    EXPECT_EQ(read_file(install_dir_ / "velmora-manager"), "the running program");
  }
  const Json state = h.call_ok("update_state");
  EXPECT_EQ(state["status"], "error");
  EXPECT_EQ(state["holding"], false);
}

TEST_F(HarnessUpdateTest, ALaunchCheckStalledPast8SecondsOpensTheGateWithTheTimeoutState) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  shop_->stall("/download/latest.json", {.timeout = std::chrono::seconds(60)});
  HarnessClient h(options({"--setup", "--manual-clock"}));
  ASSERT_TRUE(shop_->wait_for_request("/download/latest.json", std::chrono::seconds(30)));

  // While the launch step runs, a user's check answers the current state without a second one.
  const Json during = h.call_ok("update_check");
  EXPECT_EQ(during["status"], "checking");
  EXPECT_EQ(during["holding"], true);

  // 8 s of the program's clock pass (the launch step and the window watchdog wait on it).
  h.send_line(R"({"control":"clock","wait_sleepers":2,"advance_ms":8000})");
  auto opened = h.wait_for_line([](const Json& l) {
    return l.contains("event") && l["event"] == "update-state" && l["payload"]["holding"] == false;
  });
  ASSERT_TRUE(opened);
  const Json& s = (*opened)["payload"];
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["message"],
            "the update server did not answer in time; the Manager asks again when it next opens");
  EXPECT_EQ(s["checked_at"], nullptr);
  ASSERT_TRUE(shop_->wait_for_report(std::chrono::seconds(30), "start"));
  shop_->release_stalls();

  // Six hours later: a re-check that only publishes what it finds, then the "heartbeat".
  shop_->clear_faults();
  // Only once the start-up task sleeps its six hours: the window watchdog's and the keeper's
  // shorter sleeps may come first.
  h.send_line(
      R"({"control":"clock","wait_sleepers":1,"sleeping_at_least_ms":21600000,"advance_ms":21600000})");
  ASSERT_TRUE(shop_->wait_for_report(std::chrono::seconds(30), "heartbeat"));
  const Json after = h.call_ok("update_state");
  EXPECT_EQ(after["status"], "available");
  EXPECT_EQ(after["holding"], false);
  EXPECT_EQ(read_file(exe_), "the running program") << "the periodic check never installs";
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
}  // namespace vm::test
