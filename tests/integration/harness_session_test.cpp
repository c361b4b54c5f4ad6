// Sign-in, the kept session and the library from end to end: the real harness process, its own
// start-up and dispatcher, against the fake shop over HTTPS on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// Substring check used to look for expected lines in the log, and to check that the token never
// shows up in the log or the session file.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every test runs the real harness process against the fake shop shared through ShopSuite. SetUp
// resets that shop first, so counts such as sign_ins().size() and requests_to(...).size() cover
// only the current test.
class HarnessSessionTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override { shop_->reset(); }

  // COMPUTERNAME is added to the harness's usual environment because the sign-in test expects the
  // shop to record it as the device name.
  HarnessOptions options() const {
    HarnessOptions o = harness_options(folders);
    o.env.emplace_back("COMPUTERNAME", "FLIGHT-DESK");
    return o;
  }
  // The kept session lives in the data folder. Tests check that the file is gone after sign-out or
  // revocation, that its mode is 0600, and that it never holds the token in readable form.
  fs::path session_file() const { return folders.data_dir() / "session.bin"; }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

TEST_F(HarnessSessionTest, SignInKeepsTheSessionAcrossStartsUntilTheShopRevokesTheToken) {
  std::string token;
  {
    // The first harness runs in an inner scope so that it has exited (close_input_and_wait returns
    // its exit status, 0 here) before a second process opens the same data folder.
    HarnessClient h(options());
    EXPECT_EQ(h.call_ok("session_state")["signed_in"], false);
    // With no sign-in started, the poll already has its full shape: status "none", no email and a
    // retry_in of 0.
    EXPECT_EQ(h.call_ok("sign_in_poll").dump(), R"({"status":"none","email":null,"retry_in":0})");

    const Json started = h.call_ok("sign_in_start", {{"via", "signin"}, {"email", nullptr}});
    const std::string user_code = started["user_code"];
    // The verify URL is the shop's /device page with the user code and the "via" passed to
    // sign_in_start; the harness also prints an "opened" line for the same address.
    const std::string address = shop_->origin() + "/device?code=" + user_code + "&via=signin";
    EXPECT_EQ(started["verify_url"], address);
    const auto opened = h.wait_for_line(HarnessClient::opened());
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["opened"], address);
    ASSERT_EQ(shop_->sign_ins().size(), 1u);
    EXPECT_EQ(shop_->sign_ins()[0].device_name, "FLIGHT-DESK");

    // Until the shop approves the code, a poll answers "pending" and asks for another try in 5
    // seconds, and session_state shows the sign_in_start answer unchanged under "pending".
    const Json waiting = h.call_ok("sign_in_poll");
    EXPECT_EQ(waiting["status"], "pending");
    EXPECT_EQ(waiting["retry_in"], 5);
    const Json view = h.call_ok("session_state");
    EXPECT_EQ(view["signed_in"], false);
    EXPECT_EQ(view["pending"].dump(), started.dump());

    ASSERT_TRUE(shop_->approve_pending(user_code));
    const Json done = h.call_ok("sign_in_poll");
    EXPECT_EQ(done.dump(),
              R"({"status":"ok","email":")" + shop_->default_email() + R"(","retry_in":0})");
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }

  // A new start on the same data folder is signed in.
  HarnessClient h(options());
  const Json view = h.call_ok("session_state");
  // The whole object is compared so that key order counts too. "since" is copied from the answer
  // because it is set at sign-in time.
  EXPECT_EQ(view.dump(), R"({"signed_in":true,"email":")" + shop_->default_email() +
                             R"(","name":"Mara Ellison","avatar":")" + shop_->origin() +
                             R"(/images/avatar-mara.png","since":)" + view["since"].dump() +
                             R"(,"pending":null})");

  const Json library = h.call_ok("library");
  EXPECT_EQ(library["source"], "live");
  EXPECT_EQ(library["items"].size(), 5u);
  const auto sent = shop_->requests_to("/api/desktop/library");
  ASSERT_EQ(sent.size(), 1u);
  // The token is taken from the shop's side of the library request, because the harness never
  // shows it on its own output.
  EXPECT_EQ(sent[0].param("platform"), "windows");
  ASSERT_TRUE(sent[0].bearer());
  token = *sent[0].bearer();
  EXPECT_FALSE(token.empty());
  // The token is kept protected and never logged.
  EXPECT_FALSE(contains(vm::test::read_file(session_file()), token));
  // 0600 means only the owner can read and write the session file.
  EXPECT_EQ(vm::test::mode_of(session_file()), 0600u);

  const Json refreshed = h.call_ok("session_refresh");
  EXPECT_EQ(refreshed["signed_in"], true);
  EXPECT_EQ(shop_->requests_to("/api/desktop/account").at(0).bearer(), token);

  // Once the shop revokes the token, the next library call fails as signed-out and deletes the
  // session file. Later calls get a different message because no session exists any more.
  shop_->revoke_token(token);
  const Json refused = h.call("library");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"].dump(),
            R"({"kind":"signed-out","message":"this PC was signed out; sign in again"})");
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(h.call_ok("session_state")["signed_in"], false);
  EXPECT_EQ(h.call("library")["error"].dump(),
            R"({"kind":"signed-out","message":"sign in to see your library"})");
  EXPECT_EQ(h.close_input_and_wait(), 0);

  const std::string log = vm::test::read_file(folders.log_file());
  EXPECT_TRUE(contains(log, "INFO  sign-in started\n")) << log;
  EXPECT_TRUE(contains(log, "INFO  signed in\n")) << log;
  EXPECT_TRUE(contains(log, "INFO  opened " + shop_->origin() + "/device\n")) << log;
  EXPECT_FALSE(contains(log, token));
}

// sign_out ends the session but keeps a sign-in that is still in progress. That pending verify URL
// carries the intent and the email, trimmed, with '@' percent-encoded as %40.
TEST_F(HarnessSessionTest, SignOutForgetsTheSessionButKeepsASignInUnderWay) {
  {
    HarnessClient h(options());
    h.call_ok("sign_in_start");
    ASSERT_TRUE(shop_->approve_pending());
    EXPECT_EQ(h.call_ok("sign_in_poll")["status"], "ok");
    h.call_ok("sign_in_start", {{"intent", "migration"}, {"email", "  nadia.okafor@example.com "}});
    EXPECT_EQ(h.call_ok("sign_out"), nullptr);
    const Json view = h.call_ok("session_state");
    EXPECT_EQ(view["signed_in"], false);
    EXPECT_TRUE(contains(view["pending"]["verify_url"].get<std::string>(),
                         "&intent=migration&email=nadia.okafor%40example.com"))
        << view.dump();
    EXPECT_FALSE(fs::exists(session_file()));

    // An address with a doubled '@' is rejected as invalid before any sign-in starts.
    const Json bad = h.call("sign_in_start", {{"email", "nadia@@example.com"}});
    EXPECT_EQ(bad["error"].dump(),
              R"({"kind":"invalid","message":"Enter a valid email address to continue."})");
    EXPECT_EQ(h.call_ok("sign_in_cancel"), nullptr);
    EXPECT_EQ(h.call_ok("session_state")["pending"], nullptr);
    EXPECT_EQ(h.close_input_and_wait(), 0);
  }
  // The sign-out was saved: a fresh start on the same folders begins signed out.
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("session_state")["signed_in"], false);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessSessionTest, AFileThatDoesNotOpenStartsSignedOutWithAWarningAndStaysInPlace) {
  // The file holds a first byte of 1 followed by 60 'x' characters, which does not unwrap. The
  // harness must start signed out, log a warning, and leave the file where it is.
  vm::test::write_file(session_file(), std::string("\x01", 1) + std::string(60, 'x'));
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("session_state")["signed_in"], false);
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_TRUE(
      contains(vm::test::read_file(folders.log_file()), "WARN  session: could not unwrap: "));
}

}  // namespace
