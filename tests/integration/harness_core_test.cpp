// The program's start-up and core commands, driven through the real harness process.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/harness_client.hpp"
#include "support/log_messages.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// Fixture giving each test its own temporary directory and user folders. tmp is declared before
// folders, so it is built first and folders can take its path; swapping the two members would make
// folders read an unbuilt tmp.
class HarnessCoreTest : public ::testing::Test {
 protected:
  // Builds fresh options on each call from the folders' environment plus a fixed COMPUTERNAME,
  // which app_info reports back as pc_name "TEST-PC-42".
  HarnessOptions options() const {
    HarnessOptions o;
    o.env = folders.env();
    o.env.emplace_back("COMPUTERNAME", "TEST-PC-42");
    return o;
  }

  // The log's messages, each with its seconds checked and cut off.
  std::vector<std::string> log_messages() const {
    return vm::test::log_messages(folders.log_file());
  }

  // Records a non-fatal failure when ok is not false, then returns the error field. An answer
  // without one gives a null Json, so callers can still compare the result against strings or
  // objects.
  static Json error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.contains("error") ? answer["error"] : Json();
  }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

// The first of the two lines every start appends to the log, compared whole after log_messages has
// cut the seconds off.
const std::string kMarkerLine =
    "INFO  DRX_LEGACY_MIGRATION_V1: account-confirmed migration available on explicit handoff";
const std::string kStartingLine = "INFO  Velmora Manager 0.2.41 starting";

TEST_F(HarnessCoreTest, AppInfoOnAFirstStart) {
  HarnessClient h(options());
  const Json info = h.call_ok("app_info");
  // first_run is true because the fresh temporary folders hold no settings file yet.
  const Json expected = {
      {"platform", "windows"},
      {"version", "0.2.41"},
      {"shop_url", vm::build::kShopOrigin},
      {"data_dir", folders.data_dir().string()},
      {"log_file", folders.log_file().string()},
      {"pc_name", "TEST-PC-42"},
      {"first_run", true},
  };
  EXPECT_EQ(info.dump(), expected.dump());  // keys in this order
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessCoreTest, AppInfoReportsTheShopOriginItWasGiven) {
  HarnessOptions o = options();
  o.harness_args = {"--shop-origin", "https://127.0.0.1:8443"};
  HarnessClient h(o);
  EXPECT_EQ(h.call_ok("app_info")["shop_url"], "https://127.0.0.1:8443");
}

TEST_F(HarnessCoreTest, TheLogStartsWithTheTwoFirstLinesAtEveryStart) {
  // Two processes run one after the other on the same folders. Each must exit with 0 before the
  // next starts, so the log ends up holding exactly four lines.
  for (int start = 1; start <= 2; ++start) {
    HarnessClient h(options());
    h.call_ok("app_info");
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }
  // Appended, never replaced.
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{kMarkerLine, kStartingLine, kMarkerLine, kStartingLine}));
}

TEST_F(HarnessCoreTest, UnknownCommandsAreRefusedByName) {
  HarnessClient h(options());
  // Each name differs from a known command by letter case or a trailing space, or is empty. The
  // error embeds the name as given, so "" yields "Command  not found" with two spaces.
  for (const std::string name : {"no_such", "install_products", "App_Info", "app_info ", ""}) {
    const Json answer = h.call(name);
    EXPECT_EQ(error_of(answer), "Command " + name + " not found") << answer.dump();
  }
  // Nothing was opened, emitted or logged on the way.
  for (const Json& line : h.lines()) EXPECT_TRUE(line.contains("id")) << line.dump();
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{kMarkerLine, kStartingLine}));
}

TEST_F(HarnessCoreTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  HarnessClient h(options());
  const std::string missing_path =
      "invalid args `path` for command `open_in_browser`: command open_in_browser missing "
      "required key path";
  // A missing key and a differently named key give the same text. A null path fails with another
  // reason after the same prefix, so only the prefix is checked below.
  EXPECT_EQ(error_of(h.call("open_in_browser")), missing_path);
  EXPECT_EQ(error_of(h.call("open_in_browser", {{"other", "/account"}})), missing_path);
  // rfind(prefix, 0) returns 0 exactly when the string starts with prefix.
  EXPECT_EQ(error_of(h.call("open_in_browser", {{"path", nullptr}}))
                .get<std::string>()
                .rfind("invalid args `path` for command `open_in_browser`: ", 0),
            0u);

  // Wrong JSON types are refused with the channel's text for that key.
  struct Case {
    std::string cmd;
    Json args;
    std::string key;
  };
  // Numbers, booleans, arrays and objects where a string is expected. Each case must give its own
  // key and command in the prefix and some reason after it.
  for (const Case& c : std::vector<Case>{
           {"open_folder", Json::parse(R"({"which":5})"), "which"},
           {"open_folder", Json::parse(R"({"which":true})"), "which"},
           {"open_folder", Json::parse(R"({"which":["data"]})"), "which"},
           {"open_in_browser", Json::parse(R"({"path":{"p":"/"}})"), "path"},
       }) {
    const Json error = error_of(h.call(c.cmd, c.args));
    ASSERT_TRUE(error.is_string()) << error.dump();
    const std::string prefix = "invalid args `" + c.key + "` for command `" + c.cmd + "`: ";
    EXPECT_EQ(error.get<std::string>().rfind(prefix, 0), 0u) << error.dump();
    EXPECT_GT(error.get<std::string>().size(), prefix.size()) << "the reason is missing";
  }
  // None of them did any work.
  EXPECT_FALSE(h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0)));
  // No settings file exists, so none of the refused calls saved anything.
  EXPECT_FALSE(fs::exists(folders.settings_file()));
}

TEST_F(HarnessCoreTest, ExtraArgumentKeysAreIgnored) {
  HarnessClient h(options());
  // Unknown keys are ignored, whatever their type. For open_folder the extra "path" of "/etc" has
  // no effect, and the data folder is what gets opened.
  EXPECT_TRUE(vm::test::answer_ok(h.call("app_info", {{"unexpected", 1}})));
  EXPECT_TRUE(vm::test::answer_ok(h.call("update_state", Json::parse(R"({"a":[1,2]})"))));
  const Json answer = h.call("open_folder", {{"which", "data"}, {"path", "/etc"}, {"x", nullptr}});
  EXPECT_TRUE(vm::test::answer_ok(answer)) << answer.dump();
  auto opened = h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], folders.data_dir().string());
}

TEST_F(HarnessCoreTest, OpenFolderKnowsOnlyDataAndLog) {
  HarnessClient h(options());
  // Any other name is unknown, letter case included.
  for (const std::string which : {"x", "Data", "LOG", "", "data "}) {
    const Json answer = h.call("open_folder", {{"which", which}});
    EXPECT_EQ(error_of(answer).dump(), R"({"kind":"invalid","message":"unknown folder"})") << which;
  }
  EXPECT_FALSE(h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0)));
}

TEST_F(HarnessCoreTest, OpenFolderCreatesTheDataFolderButNeverTheLog) {
  // The data folder's place is taken at start, so start-up cannot create it for the log.
  vm::test::write_file(folders.data_dir(), "x");
  HarnessClient h(options());
  const Json answer = h.call("open_folder", {{"which", "data"}});
  const Json error = error_of(answer);
  EXPECT_EQ(error["kind"], "io") << answer.dump();
  EXPECT_NE(error["message"].get<std::string>().find("Not a directory"), std::string::npos)
      << answer.dump();
  EXPECT_FALSE(h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0)));

  // With the place free, "data" creates the folder and its parents, then opens it.
  fs::remove_all(folders.local_app_data() / "Velmora");
  // A successful open_folder answers with a null result.
  EXPECT_EQ(h.call_ok("open_folder", {{"which", "data"}}), nullptr);
  EXPECT_TRUE(fs::is_directory(folders.data_dir()));
  auto opened = h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], folders.data_dir().string());

  // "log" opens the log file's path and creates nothing.
  fs::remove_all(folders.local_app_data() / "Velmora");
  EXPECT_EQ(h.call_ok("open_folder", {{"which", "log"}}), nullptr);
  EXPECT_TRUE(h.wait_for_line(
      [&](const Json& l) {
        return l.contains("opened") && l["opened"] == folders.log_file().string();
      },
      std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(folders.local_app_data() / "Velmora"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessCoreTest, SetupDoneEndsTheFirstStart) {
  {
    HarnessClient h(options());
    ASSERT_EQ(h.call_ok("app_info")["first_run"], true);
    // first_run flips within the same process. setup_done: true is saved to settings.json, which
    // is read back after the process has exited.
    EXPECT_EQ(h.call_ok("setup_done"), nullptr);
    EXPECT_EQ(h.call_ok("app_info")["first_run"], false);
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }
  const Json settings = Json::parse(vm::test::read_file(folders.settings_file()));
  EXPECT_EQ(settings["setup_done"], true);
  const std::vector<std::string> log = log_messages();
  // The two start lines plus the setup message.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "INFO  first-start setup done");

  // It stays done at the next start.
  HarnessClient again(options());
  EXPECT_EQ(again.call_ok("app_info")["first_run"], false);
}

TEST_F(HarnessCoreTest, SetupDoneThatCannotSaveAnswersIoAndStaysPending) {
  // The file stands where the data folder must be created to save settings, so setup_done fails
  // with an io error.
  vm::test::write_file(folders.data_dir(), "a file where the data folder belongs");
  HarnessClient h(options());
  const Json answer = h.call("setup_done");
  const Json error = error_of(answer);
  EXPECT_EQ(error["kind"], "io") << answer.dump();
  EXPECT_NE(error["message"].get<std::string>().find("Not a directory"), std::string::npos)
      << answer.dump();
  // After the failed save, first_run is still true and the file still holds its original text.
  EXPECT_EQ(h.call_ok("app_info")["first_run"], true);
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(vm::test::read_file(folders.data_dir()), "a file where the data folder belongs");
}

TEST_F(HarnessCoreTest, OpenInBrowserOpensTheWholeAddressAndLogsItWithoutTheQuery) {
  HarnessClient h(options());
  const std::string origin = vm::build::kShopOrigin;
  // The browser gets the path with its query and fragment appended to the shop origin. The log
  // keeps only the part before '?' or '#', so this call logs origin + "/account".
  EXPECT_EQ(h.call_ok("open_in_browser", {{"path", "/account?code=1#x"}}), nullptr);
  auto opened = h.wait_for_line(HarnessClient::opened(), std::chrono::milliseconds(0));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], origin + "/account?code=1#x");

  // Refused addresses open nothing and log nothing.
  for (const std::string& path :
       std::vector<std::string>{"", "https://evil.example/x", origin + ".evil.com/x",
                                origin + "?code=2", "javascript:alert(1)"}) {
    const Json answer = h.call("open_in_browser", {{"path", path}});
    EXPECT_EQ(error_of(answer).dump(),
              R"({"kind":"invalid","message":"only shop pages open from here"})")
        << path;
  }
  // A full address on the shop origin is accepted as well as a bare path.
  EXPECT_EQ(h.call_ok("open_in_browser", {{"path", origin + "/library#top"}}), nullptr);

  // Only the two accepted calls produced opened lines, and they appear in call order.
  std::vector<std::string> opened_targets;
  for (const Json& line : h.lines()) {
    if (line.contains("opened")) opened_targets.push_back(line["opened"]);
  }
  EXPECT_EQ(opened_targets,
            (std::vector<std::string>{origin + "/account?code=1#x", origin + "/library#top"}));
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{kMarkerLine, kStartingLine,
                                                      "INFO  opened " + origin + "/account",
                                                      "INFO  opened " + origin + "/library"}));
}

TEST_F(HarnessCoreTest, StateAtStart) {
  HarnessClient h(options());
  // Defaults before anything has run: status idle, current version 0.2.41, seq 0, and an empty
  // apps list.
  EXPECT_EQ(h.call_ok("update_state").dump(),
            R"({"status":"idle","current":"0.2.41","version":null,"notes":null,"received":0,)"
            R"("total":null,"message":null,"checked_at":null,"holding":true,"seq":0})");
  EXPECT_EQ(h.call_ok("apps_state").dump(),
            R"({"enabled":true,"checked_at":null,"busy":false,"apps":[]})");
}

TEST_F(HarnessCoreTest, SettingsAreCopiedOnceAtStart) {
  // Written before start, so auto_update false shows up as enabled false.
  vm::test::write_file(folders.settings_file(), R"({"auto_update":false})");
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("apps_state")["enabled"], false);
  // A change on disk after start does not reach the copy.
  vm::test::write_file(folders.settings_file(), R"({"auto_update":true})");
  EXPECT_EQ(h.call_ok("apps_state")["enabled"], false);
}

TEST_F(HarnessCoreTest, AMigrationStartWritesTheHandoffFileWithItsNonce) {
  // The nonce given after --migration-nonce appears unchanged in the handoff file under the data
  // folder.
  const std::string nonce = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdefABCD";
  HarnessOptions o = options();
  o.program_args = {"--legacy-migration", "--migration-nonce", nonce};
  HarnessClient h(o);
  EXPECT_EQ(h.call_ok("migration_handoff_ready"), nullptr);
  // Exact text with no whitespace, nonce before ready.
  EXPECT_EQ(vm::test::read_file(folders.data_dir() / "legacy-handoff-ready.json"),
            "{\"nonce\":\"" + nonce + "\",\"ready\":true}");
}

TEST_F(HarnessCoreTest, WithoutANonceTheHandoffWritesNoFile) {
  HarnessOptions o = options();
  // A value unlike the nonce above still gets an ok answer, but no handoff file is written.
  o.program_args = {"--legacy-migration", "--migration-nonce", "not-a-nonce"};
  HarnessClient h(o);
  EXPECT_EQ(h.call_ok("migration_handoff_ready"), nullptr);
  EXPECT_FALSE(fs::exists(folders.data_dir() / "legacy-handoff-ready.json"));
}

TEST_F(HarnessCoreTest, ExitsZeroAfterItsInputEndsWithEveryCallAnswered) {
  HarnessClient h(options());
  // Seven commands, one of them unknown, each sent five times without waiting for answers, giving
  // 35 calls.
  const std::vector<std::string> cmds = {"app_info",   "update_state", "no_such",    "apps_state",
                                         "setup_done", "app_info",     "open_folder"};
  // Kept as a set, so a reused id would show up as a size mismatch below.
  std::set<int> ids;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& cmd : cmds) ids.insert(h.send(cmd));
  }
  // The exit code is checked only after closing input. It must be 0 even with all 35 calls still
  // queued.
  EXPECT_EQ(h.close_input_and_wait(), 0);

  // A multiset keeps duplicates, so equal sizes show that no call was answered twice. The set
  // comparison catches missing or unknown ids.
  std::multiset<int> answered;
  for (const Json& line : h.lines()) {
    if (line.contains("id") && line.contains("ok")) answered.insert(line["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), ids.size()) << "one answer per call";
  EXPECT_EQ(std::set<int>(answered.begin(), answered.end()), ids);
  // No call, including the unknown command, wrote anything to stderr.
  EXPECT_EQ(h.stderr_text(), "");
}

}  // namespace
