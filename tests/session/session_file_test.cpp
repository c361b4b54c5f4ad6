// "session.bin": its exact plain text, its protection, what a load does with a file it cannot
// use, and the session's view, token gate, picture filter and sign-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "platform/data_protection.hpp"
#include "session/session_fixture.hpp"
#include "session/session_state.hpp"
#include "shop/library.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::SessionEnvTest;

// True when `part` occurs anywhere in `text`.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Fixture that reads and writes session.bin's protected contents directly, without save_session or
// load_session, so tests can inspect or plant exact plain text.
class SessionFileTest : public SessionEnvTest {
 protected:
  // The plain text inside "session.bin", opened with the user's key and the file's entropy.
  std::string plain_text_of_file() const {
    // Opening needs the same user key and kSessionEntropy as the program; on failure the error is
    // reported and "" returned, so the caller's comparison fails too.
    auto plain = platform::DataProtection::for_current_user().unprotect(
        test::read_file(session_file()), kSessionEntropy);
    EXPECT_TRUE(plain) << plain.error();
    return plain.value_or("");
  }
  // Writes "session.bin" as the program would, around any plain text.
  void write_plain_text(std::string_view plain) const {
    // A failed ASSERT here returns only from this helper; the calling test goes on.
    auto blob = platform::DataProtection::for_current_user().protect(plain, kSessionEntropy);
    ASSERT_TRUE(blob) << blob.error();
    test::write_file(session_file(), *blob);
  }
};

// A save must decrypt to compact JSON in the order token, email, name, avatar, since; the stored
// bytes show neither token nor mailbox, the file is owner-only, the temporary sibling is gone, and
// loading gives back the same session.
TEST_F(SessionFileTest, TheFileIsTheProtectedCompactTextInKeyOrderAndNeverHoldsTheToken) {
  Session session = sample_session();
  // The quote and newline check that the writer escapes them.
  session.name = "Mara \"M\" Ellison\n";
  ASSERT_TRUE(save_session(session));

  EXPECT_EQ(plain_text_of_file(),
            R"({"token":"tok-a1b2c3d4e5f6","email":"mara.ellison@example.com",)"
            R"("name":"Mara \"M\" Ellison\n","avatar":null,"since":1718035200})");
  const std::string bytes = test::read_file(session_file());
  // Searched in the protected bytes: neither the token nor the mailbox may appear as plain text.
  EXPECT_FALSE(contains(bytes, "tok-a1b2c3d4e5f6"));
  EXPECT_FALSE(contains(bytes, "mara.ellison"));
  // 0600 lets only the owner read and write the file.
  EXPECT_EQ(test::mode_of(session_file()), 0600u);
  // The temporary sibling written during a save must not remain after a save succeeds.
  EXPECT_FALSE(fs::exists(folders().data_dir() / "session.bin.tmp"));
  // The key lives outside the data folder.
  EXPECT_TRUE(fs::exists(folders().config_home() / "velmora-protect" / "key"));
  EXPECT_EQ(load_session(), session);

  // Absent name and avatar are written as null; a negative time stays an integer.
  Session bare{.token = "t", .email = "e", .name = {}, .avatar = {}, .since = -5};
  ASSERT_TRUE(save_session(bare));
  EXPECT_EQ(plain_text_of_file(),
            R"({"token":"t","email":"e","name":null,"avatar":null,"since":-5})");
  EXPECT_EQ(load_session(), bare);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// Plain text loads only as one object with string token, string email, integer since, and name and
// avatar each a string, null or absent; anything else loads as signed out and logs nothing.
TEST_F(SessionFileTest, ThePlainTextIsReadStrictlyAndAnUnreadableOneLoadsSignedOutSilently) {
  struct Case {
    std::string plain;
    std::optional<Session> loaded;
  };
  const Session full{.token = "t", .email = "e", .name = "N", .avatar = "A", .since = 7};
  const Session bare{.token = "t", .email = "e", .name = {}, .avatar = {}, .since = 7};
  // Key order, unknown keys and surrounding whitespace are accepted; a missing since, a string or
  // fractional since, a missing email, wrong types, a repeated key, trailing text, an array and
  // empty text are refused.
  const std::vector<Case> cases = {
      {R"({"token":"t","email":"e","name":"N","avatar":"A","since":7})", full},
      {R"({"since":7,"avatar":"A","name":"N","email":"e","token":"t"})", full},
      {R"({"token":"t","email":"e","since":7})", bare},
      {R"({"token":"t","email":"e","name":null,"avatar":null,"since":7})", bare},
      {R"({"token":"t","email":"e","since":7,"extra":{"deep":[1]}})", bare},
      {" {\"token\":\"t\",\"email\":\"e\",\"since\":7} \n", bare},
      {R"({"token":"t","email":"e"})", std::nullopt},
      {R"({"token":"t","email":"e","since":"7"})", std::nullopt},
      {R"({"token":"t","email":"e","since":7.5})", std::nullopt},
      {R"({"token":"t","since":7})", std::nullopt},
      {R"({"token":1,"email":"e","since":7})", std::nullopt},
      {R"({"token":"t","email":"e","name":3,"since":7})", std::nullopt},
      {R"({"token":"t","token":"u","email":"e","since":7})", std::nullopt},
      {R"({"token":"t","email":"e","since":7}x)", std::nullopt},
      {R"(["t","e",7])", std::nullopt},
      {"", std::nullopt},
  };
  // Each pass replaces the file, so every load reads only that case's text.
  for (const Case& c : cases) {
    write_plain_text(c.plain);
    EXPECT_EQ(load_session(), c.loaded) << c.plain;
  }
  // None of these cases logs, unlike a file that fails to open.
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// Bytes that fail to open load signed out with exactly one warning, which never shows the token,
// and the file is left byte for byte.
TEST_F(SessionFileTest, AFileThatDoesNotOpenLoadsSignedOutWithAWarningAndIsLeftInPlace) {
  ASSERT_TRUE(save_session(sample_session()));
  const std::string good = test::read_file(session_file());

  std::string flipped = good;
  // Flipping bit 0x40 of the middle byte changes the contents but not the length.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  // A DataProtection rooted at another folder makes its own key, so its blob must not open with
  // the current user's key.
  auto other_key = platform::DataProtection(tmp / "another-user" / "velmora-protect")
                       .protect(session_plain_text(sample_session()), kSessionEntropy);
  // Same key but a different entropy string, which must not open either.
  auto other_entropy = platform::DataProtection::for_current_user().protect(
      session_plain_text(sample_session()), "zereva-desk-client:vault:keyed-z5");
  ASSERT_TRUE(other_key && other_entropy);

  struct Case {
    std::string what;
    std::string bytes;
  };
  // A cut, empty or unprotected file fails to open just like a foreign one; plain JSON is not read
  // as is.
  const std::vector<Case> cases = {
      {"another user's key", *other_key},
      {"other entropy", *other_entropy},
      {"a changed byte", flipped},
      {"a cut file", good.substr(0, good.size() - 1)},
      {"an empty file", ""},
      {"plain JSON", session_plain_text(sample_session())},
  };
  for (const Case& c : cases) {
    // The log is removed and reopened each pass, so each case's warning is counted on its own.
    fs::remove(folders().log_file());
    log::sink().open(folders().log_file());
    test::write_file(session_file(), c.bytes);

    EXPECT_EQ(load_session(), std::nullopt) << c.what;
    const auto lines = log_messages();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_TRUE(lines[0].starts_with("WARN  session: could not unwrap: ")) << lines[0];
    EXPECT_FALSE(contains(lines[0], "tok-")) << lines[0];
    EXPECT_EQ(test::read_file(session_file()), c.bytes) << c.what;
  }

  // The next sign-in replaces the file.
  ASSERT_TRUE(save_session(sample_session()));
  EXPECT_EQ(load_session(), sample_session());
}

// A missing file and a folder in its place both load signed out with no log line, unlike bytes
// that fail to open.
TEST_F(SessionFileTest, AMissingOrUnreadableFileLoadsSignedOutWithoutALogLine) {
  EXPECT_EQ(load_session(), std::nullopt);
  fs::create_directories(session_file());  // a folder where the file belongs cannot be read
  EXPECT_EQ(load_session(), std::nullopt);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

TEST_F(SessionFileTest, AFailedSaveKeepsThePreviousFileAndAnswersTheBareErrorText) {
  ASSERT_TRUE(save_session(sample_session()));
  const std::string before = test::read_file(session_file());

  // The temporary sibling cannot be written.
  fs::create_directories(folders().data_dir() / "session.bin.tmp");
  auto failed = save_session(sample_session("tok-other"));
  ASSERT_FALSE(failed);
  // A folder at the temporary path makes writing it fail with the system's "Is a directory" text.
  EXPECT_TRUE(contains(failed.error(), "Is a directory")) << failed.error();
  EXPECT_EQ(test::read_file(session_file()), before);
  EXPECT_EQ(load_session(), sample_session());

  // The key cannot be made: the key folder's place is taken by a file.
  fs::remove_all(folders().config_home() / "velmora-protect");
  test::write_file(folders().config_home() / "velmora-protect", "not a folder");
  auto no_key = save_session(sample_session("tok-other"));
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(contains(no_key.error(), "velmora-protect")) << no_key.error();
  EXPECT_EQ(test::read_file(session_file()), before);
}

// delete_session_file removes only session.bin, leaves the temporary sibling, and does nothing
// when the file is already gone.
TEST_F(SessionFileTest, DeletingTheFileIgnoresErrorsAndLeavesTheTemporarySibling) {
  ASSERT_TRUE(save_session(sample_session()));
  test::write_file(folders().data_dir() / "session.bin.tmp", "left over");
  delete_session_file();
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_TRUE(fs::exists(folders().data_dir() / "session.bin.tmp"));
  delete_session_file();  // already gone: nothing happens
  EXPECT_EQ(load_session(), std::nullopt);
}

// Start-up loads the saved session into current_session and begins with an empty cache; without
// the file it starts signed out.
TEST_F(SessionFileTest, StartUpBuildsTheStateWithTheSavedSession) {
  ASSERT_TRUE(save_session(sample_session()));
  auto state = build_startup_state(
      {.shop_url = "https://velmora.shop", .extra_ca_file = {}, .download_host_address = {}});
  EXPECT_EQ(state->current_session.copy(), sample_session());
  // The cache starts null even though a session was loaded, so the library is fetched only on
  // demand.
  EXPECT_FALSE(state->library_cache.copy());

  fs::remove(session_file());
  auto signed_out = build_startup_state(
      {.shop_url = "https://velmora.shop", .extra_ca_file = {}, .download_host_address = {}});
  EXPECT_EQ(signed_out->current_session.copy(), std::nullopt);
}

// An avatar is kept only when it starts with the origin plus "/" or with the avatar service's
// "/avatar/" path, compared exactly: another scheme, other letter case, a longer host or an
// embedded origin are dropped.
TEST_F(SessionFileTest, AvatarAddressesAreKeptOnlyUnderTheShopOrTheAvatarService) {
  const std::string origin = "https://velmora.shop";
  struct Case {
    std::optional<std::string> address;
    bool kept;
  };
  const std::vector<Case> cases = {
      {origin + "/images/a.png", true},
      {origin + "/", true},
      {"https://www.gravatar.com/avatar/abc?s=80", true},
      {"https://www.gravatar.com/avatar/", true},
      {origin, false},
      {origin + ".evil.example/a.png", false},
      {"http://velmora.shop/images/a.png", false},
      {"https://VELMORA.SHOP/images/a.png", false},
      {"https://www.gravatar.com/other/abc", false},
      {"https://www.gravatar.com/avatar", false},
      {"https://evil.example/" + origin + "/a.png", false},
      {"", false},
  };
  // Counts the dropped addresses, since each logs one warning.
  std::size_t dropped = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(filter_avatar_url(origin, c.address), c.kept ? c.address : std::nullopt)
        << *c.address;
    if (!c.kept) ++dropped;
  }
  // No address at all passes through without a warning, as the log count below shows.
  EXPECT_EQ(filter_avatar_url(origin, std::nullopt), std::nullopt);
  EXPECT_EQ(log_messages(),
            std::vector<std::string>(
                dropped, "WARN  session: the shop named a picture off its host, ignored"));
}

// Signed out, the view is all nulls and the token gate refuses; signed in, it shows the name
// trimmed, or the mailbox when the name is blank.
TEST_F(SessionFileTest, TheViewShowsATrimmedNameOrTheMailboxAndAnyPendingSignIn) {
  AppState state;
  EXPECT_EQ(json::dump_compact(json::Json(session_view(state))),
            R"({"signed_in":false,"email":null,"name":null,"avatar":null,"since":null,)"
            R"("pending":null})");
  EXPECT_EQ(require_signed_in(state),
            std::unexpected(command_error("signed-out", "sign in to see your library")));

  struct Case {
    std::optional<std::string> name;
    std::string email;
    std::string shown;
  };
  // Trimming also removes the multibyte spaces of the second case; without a usable name the
  // mailbox up to its first "@" is shown, the whole address when it has none, and "" when it
  // starts with "@".
  const std::vector<Case> cases = {
      {"  Mara Ellison \t", "m@example.com", "Mara Ellison"},
      {"\xc2\xa0Mara\xe3\x80\x80", "m@example.com", "Mara"},
      {"   ", "mara@example.com", "mara"},
      {std::nullopt, "mara@example.com", "mara"},
      {"", "a@b@c", "a"},
      {std::nullopt, "no-at-sign", "no-at-sign"},
      {std::nullopt, "@example.com", ""},
  };
  for (const Case& c : cases) {
    // Each case replaces the whole session through update.
    state.current_session.update([&](auto& s) {
      s = Session{.token = "t", .email = c.email, .name = c.name, .avatar = {}, .since = 1};
    });
    const SessionView view = session_view(state);
    EXPECT_TRUE(view.signed_in);
    EXPECT_EQ(view.name, c.shown) << c.email;
    // The stored name is not changed.
    EXPECT_EQ(state.current_session.copy()->name, c.name);
  }

  state.current_session.update([&](auto& s) {
    s = Session{.token = "t", .email = "m@x", .name = "M", .avatar = "https://a/b", .since = 9};
  });
  // A pending sign-in is shown with its user code, verify address and expiry only; the device code
  // and interval stay out of the view.
  state.sign_in.update([](auto& p) {
    p = PendingSignIn{.device_code = "secret-device-code",
                      .user_code = "BCDF-GHJK",
                      .verify_url = "https://velmora.shop/device?code=BCDF-GHJK",
                      .expires_at = 100,
                      .interval = 5};
  });
  const std::string shown = json::dump_compact(json::Json(session_view(state)));
  EXPECT_EQ(shown,
            R"({"signed_in":true,"email":"m@x","name":"M","avatar":"https://a/b","since":9,)"
            R"("pending":{"user_code":"BCDF-GHJK",)"
            R"("verify_url":"https://velmora.shop/device?code=BCDF-GHJK","expires_at":100}})");
  // The device code must not appear anywhere in the view's text.
  EXPECT_FALSE(contains(shown, "secret-device-code"));
  // Signed in, the gate answers the session's token.
  EXPECT_EQ(require_signed_in(state), "t");
}

// sign_out deletes the file and clears session and cache, keeps any pending sign-in, and logs one
// "signed out" line on every call, even when already signed out.
TEST_F(SessionFileTest, SignOutDropsFileSessionAndCacheKeepsThePendingSignInAndAlwaysLogs) {
  AppState state;
  ASSERT_TRUE(save_session(sample_session()));
  state.current_session.update([](auto& s) { s = sample_session(); });
  state.library_cache.update([](auto& c) { c = std::make_shared<const shop::Library>(); });
  state.sign_in.update([](auto& p) { p = PendingSignIn{.device_code = "d", .user_code = "u"}; });

  sign_out(state);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(state.current_session.copy(), std::nullopt);
  EXPECT_EQ(state.library_cache.copy(), nullptr);
  const SessionView view = session_view(state);
  EXPECT_FALSE(view.signed_in);
  ASSERT_TRUE(view.pending);
  EXPECT_EQ(view.pending->user_code, "u");

  sign_out(state);  // signed out already: the same steps, the same line
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"INFO  signed out", "INFO  signed out"}));
}

}  // namespace
}  // namespace vm
