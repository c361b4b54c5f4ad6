// Races that could lose a session or bring one back. Each test puts the competing steps in the
// order that used to go wrong: a shop answer is held back by the fake shop (after the request has
// arrived) while the competing step runs, or the test itself holds the session the way a refresh
// holds it while it saves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "session/device_sign_in.hpp"
#include "session/session_fixture.hpp"
#include "session/session_state.hpp"
#include "shop/library.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShopSessionTest;

constexpr std::int64_t kNow = 1'750'000'000;
const UnixClock kClock = [] { return kNow; };

class SessionRaceTest : public ShopSessionTest {
 protected:
  // Holds the next answer to `path` after its head, runs `work` on another thread, and waits
  // until the request has reached the shop. The answer follows on `release`.
  template <class F>
  auto hold_answer_and_run(const std::string& path, F work) {
    shop().stall(path, {.after_bytes = 0, .timeout = 30s, .times = 1});
    auto running = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(shop().wait_for_request(path, 10s)) << path;
    return running;
  }
  void release() { shop().release_stalls(); }

  Session other_account_session() {
    return Session{.token = shop().issue_token("nadia.okafor@example.com"),
                   .email = "nadia.okafor@example.com",
                   .name = "Nadia",
                   .avatar = std::nullopt,
                   .since = kNow};
  }
};

// A refresh saves "session.bin" while it holds the session. A sign-out at that moment must not
// delete the file first and empty the session afterwards, or the refresh's save brings the token
// back at the next start.
TEST_F(SessionRaceTest, SignOutDuringARefreshSaveLeavesNoTokenOnDisk) {
  sign_in_directly();
  std::thread signing_out;
  state->current_session.update([&](std::optional<Session>& held) {
    // Held as the refresh holds it; the user signs out now.
    signing_out = std::thread([&] { sign_out(*state); });
    // The sign-out gets ample time to run ahead; it must wait for the session instead.
    for (int i = 0; i < 30 && fs::exists(session_file()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(session_file())) << "the file went before the session did";
    // The refresh's save with the changed name.
    held->name = "Renamed";
    ASSERT_TRUE(save_session(*held));
  });
  signing_out.join();

  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(state->current_session.copy(), std::nullopt);
  EXPECT_EQ(load_session(), std::nullopt);
}

// The other way round: a sign-in completes while the session is being ended. Its file and its
// record change together, so the next start sees what this run sees.
TEST_F(SessionRaceTest, ASignInCompletingDuringASignOutKeepsFileAndSessionTogether) {
  const Session arriving = other_account_session();
  std::thread signing_in;
  state->current_session.update([&](std::optional<Session>& held) {
    signing_in = std::thread([&] { EXPECT_TRUE(store_new_session(*state, arriving)); });
    for (int i = 0; i < 30 && !fs::exists(session_file()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(session_file())) << "the file was written before the session changed";
    // A sign-out holding the session at this moment.
    end_session_locked(*state, held);
  });
  signing_in.join();

  EXPECT_EQ(state->current_session.copy(), arriving);
  EXPECT_EQ(load_session(), arriving);
}

// The same race through the real refresh: the account answer arrives after the sign-out and
// changes nothing.
TEST_F(SessionRaceTest, ARefreshAnswerAfterSignOutSavesNothing) {
  sign_in_directly();
  auto refreshing =
      hold_answer_and_run("/api/desktop/account", [&] { return session_refresh(*state); });
  sign_out(*state);
  release();
  EXPECT_FALSE(refreshing.get().signed_in);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(state->current_session.copy(), std::nullopt);
}

// The shop refuses the token a library request carried, but another account signed in while the
// request was under way: the new session stays, with its file.
TEST_F(SessionRaceTest, ALibraryAnswerOf401EndsOnlyTheSessionThatSentTheToken) {
  const Session first = sign_in_directly();
  shop().revoke_token(first.token);
  auto fetching =
      hold_answer_and_run("/api/desktop/library", [&] { return shop::library_command(*state); });
  const Session second = other_account_session();
  ASSERT_TRUE(store_new_session(*state, second));
  release();

  EXPECT_EQ(fetching.get(),
            std::unexpected(command_error("signed-out", "this PC was signed out; sign in again")));
  EXPECT_EQ(state->current_session.copy(), second);
  EXPECT_EQ(load_session(), second);

  // And the refresh's own check: a 401 for the old token leaves the new session alone.
  auto refreshing =
      hold_answer_and_run("/api/desktop/account", [&] { return session_refresh(*state); });
  shop().revoke_token(second.token);
  const Session third = other_account_session();
  ASSERT_TRUE(store_new_session(*state, third));
  release();
  EXPECT_TRUE(refreshing.get().signed_in);
  EXPECT_EQ(state->current_session.copy(), third);
}

// A library fetched for one account is not cached once another account has signed in.
TEST_F(SessionRaceTest, ALibraryFetchedForAnEndedSessionIsNotCached) {
  sign_in_directly();
  auto fetching =
      hold_answer_and_run("/api/desktop/library", [&] { return shop::library_command(*state); });
  ASSERT_TRUE(store_new_session(*state, other_account_session()));
  release();
  EXPECT_TRUE(fetching.get());
  EXPECT_EQ(state->library_cache.copy(), nullptr);
}

// A poll's answer arrives after the user cancelled the sign-in or started a newer one: the
// pending sign-in stays as they left it, and an approval of the old one signs nobody in.
TEST_F(SessionRaceTest, APollAnswerAfterACancelOrRestartLeavesThePendingSignInAlone) {
  struct Case {
    std::string outcome;  // what the shop answers for the polled sign-in
    bool restart;         // a newer sign-in is started; else the sign-in is cancelled
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"denied", true, "denied"},
      {"ok", true, "none"},
      {"denied", false, "denied"},
      {"ok", false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + (c.restart ? " after a restart" : " after a cancel"));
    ASSERT_TRUE(sign_in_start(*app, {}, kClock));
    const std::string user_code = state->sign_in.copy()->user_code;
    ASSERT_TRUE(c.outcome == "ok" ? shop().approve_pending(user_code)
                                  : shop().deny_pending(user_code));
    auto polling = hold_answer_and_run("/api/desktop/auth/token",
                                       [&] { return sign_in_poll(*state, kClock); });
    if (c.restart) {
      ASSERT_TRUE(sign_in_start(*app, {}, kClock));
    } else {
      sign_in_cancel(*state);
    }
    const auto left = state->sign_in.copy();
    release();

    auto answer = polling.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.answered);
    EXPECT_EQ(answer->email, std::nullopt);
    EXPECT_EQ(state->sign_in.copy(), left);
    EXPECT_EQ(state->current_session.copy(), std::nullopt);
    EXPECT_FALSE(fs::exists(session_file()));
    sign_in_cancel(*state);
    shop().clear_requests();
  }
}

// A shop that names an enormous lifetime gives the largest time, not a time in the past.
TEST_F(SessionRaceTest, AnEnormousLifetimeSaturatesInsteadOfExpiringAtOnce) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::string lifetime : {"18446744073709551615", "9223372036854775807"}) {
    shop().fail_next("/api/desktop/auth/start", 200,
                     R"({"device_code":"d","user_code":"U","verify_url":")" + shop().origin() +
                         R"(/device?code=U","expires_in":)" + lifetime + R"(,"interval":5})");
    auto started = sign_in_start(*app, {}, kClock);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ((*started)["expires_at"], kMax) << lifetime;

    shop().fail_next("/api/desktop/auth/token", 200, R"({"status":"pending"})");
    auto answer = sign_in_poll(*state, kClock);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, "pending") << lifetime;
  }
}

}  // namespace
}  // namespace vm
