// Device-code sign-in and the session refresh: the e-mail rule and the approval address, then the
// start, poll, cancel and refresh against the fake shop over HTTPS.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "session/device_sign_in.hpp"
#include "session/session_fixture.hpp"
#include "session/session_state.hpp"
#include "shop/library.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::ShopSessionTest;

constexpr std::int64_t kNow = 1'750'000'000;

// True when `part` occurs anywhere in `text`. The tests use it to check that an error names its
// cause and that a token stays out of the logs and the saved file.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The e-mail as `sign_in_start` judges it: none (no e-mail), accepted, or refused.
enum class Judged { none, accepted, refused };
Judged judge(const std::optional<std::string>& email) {
  const auto trimmed = trimmed_email(email);
  if (!trimmed) return Judged::none;
  return is_acceptable_email(*trimmed) ? Judged::accepted : Judged::refused;
}

TEST(EmailRule, TrimsTheEndsAndRefusesBlanksControlsAndMisplacedAtSigns) {
  // The domain's 12 bytes are subtracted in the length cases, so that for example 242 'a's plus
  // the domain make exactly 254 bytes.
  const std::string domain = "@example.com";
  // A no-break space, written as its two UTF-8 bytes. The cases show it is trimmed at the ends
  // like ASCII white space, but refused inside the address.
  const std::string nbsp = "\xc2\xa0";
  struct Case {
    std::optional<std::string> email;
    Judged judged;
  };
  // The rows run in groups: blank forms that count as no e-mail, accepted forms (trimmed ends,
  // '+', '.', '_' and non-ASCII letters), the byte limit, white space and control bytes inside,
  // exactly one at sign with text on both sides, and bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {std::nullopt, Judged::none},
      {"", Judged::none},
      {"   ", Judged::none},
      {" \t" + nbsp + "\n", Judged::none},
      {"mara@example.com", Judged::accepted},
      {"  mara@example.com\t", Judged::accepted},
      {nbsp + "mara@example.com" + nbsp, Judged::accepted},
      {"m+x.y_z@example.com", Judged::accepted},
      {"ünï@exämple.com", Judged::accepted},
      // 254 bytes in UTF-8 are accepted, 255 refused (also when a character is two bytes).
      {std::string(254 - domain.size(), 'a') + domain, Judged::accepted},
      {std::string(255 - domain.size(), 'a') + domain, Judged::refused},
      {std::string(252 - domain.size(), 'a') + "é" + domain, Judged::accepted},
      {std::string(253 - domain.size(), 'a') + "é" + domain, Judged::refused},
      // white space inside
      {"ma ra@example.com", Judged::refused},
      {"mara@exa\tmple.com", Judged::refused},
      {"mara" + nbsp + "@example.com", Judged::refused},
      {"mara@example\xe2\x80\x83.com", Judged::refused},  // em space
      // control characters
      {std::string("mara@exa\x01mple.com"), Judged::refused},
      {"mara@exa\x7fmple.com", Judged::refused},
      {"mara@exa\xc2\x9fmple.com", Judged::refused},
      // the at sign
      {"mara.example.com", Judged::refused},
      {"ma@ra@example.com", Judged::refused},
      {"@example.com", Judged::refused},
      {"mara@", Judged::refused},
      {" @mara ", Judged::refused},
      {"@", Judged::refused},
      // not UTF-8
      {"mara@exa\xffmple.com", Judged::refused},
  };
  // Each failing row prints its input, or "(none)" for the absent one, so the row can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.email), c.judged) << (c.email ? *c.email : "(none)");
  }
}

// `with_approval_parts` appends only the values it recognises, and matches them case by case. An
// intent of "migration" and a via of "join" or "signin" are kept. "Migration", "JOIN", "other" and
// an empty via are dropped.
TEST(ApprovalAddress, AddsIntentAndViaPartsAndTheFormEncodedEmail) {
  struct Case {
    std::string url;
    std::optional<std::string> intent;
    std::optional<std::string> via;
    std::string out;
  };
  const std::string base = "https://velmora.shop/device";
  // The pairs go after an existing query with '&' and otherwise start one with '?'. An address
  // whose fragment already holds a '?' gets "&via=signin" at its very end.
  const std::vector<Case> cases = {
      {base, std::nullopt, std::nullopt, base},
      {base, "migration", "join", base + "?intent=migration&via=join"},
      {base + "?code=AB", "migration", "join", base + "?code=AB&intent=migration&via=join"},
      {base + "#frag?x", std::nullopt, "signin", base + "#frag?x&via=signin"},
      {base, "Migration", "JOIN", base},
      {base, "other", "signin", base + "?via=signin"},
      {base, "migration", "", base + "?intent=migration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_approval_parts(c.url, c.intent, c.via), c.out) << c.url;
  }

  EXPECT_EQ(with_email_pair(base, "m+x@example.com"), base + "?email=m%2Bx%40example.com");
  EXPECT_EQ(with_email_pair(base + "?code=AB&via=join", "a@b"),
            base + "?code=AB&via=join&email=a%40b");
  // Unlike `with_approval_parts`, the e-mail pair goes into the query before a fragment:
  // "?code=AB#top" becomes "?code=AB&email=a%40b#top".
  EXPECT_EQ(with_email_pair(base + "?code=AB#top", "a@b"), base + "?code=AB&email=a%40b#top");
  // A bare '?' with an empty query takes the pair without a leading '&'.
  EXPECT_EQ(with_email_pair(base + "?", "a@b"), base + "?email=a%40b");
  // A '?' inside the fragment is not taken for a query. The pair gets its own "?" placed before
  // the "#".
  EXPECT_EQ(with_email_pair(base + "#a?b", "a@b"), base + "?email=a%40b#a?b");
  // Only absolute addresses take the pair. A relative path or text that is no address gives
  // nullopt.
  EXPECT_EQ(with_email_pair("/device?code=AB", "a@b"), std::nullopt);
  EXPECT_EQ(with_email_pair("not an address", "a@b"), std::nullopt);
}

// `expiry_time` adds an unsigned lifetime to a signed Unix time. When the sum does not fit in
// int64, it holds at the largest value rather than wrapping into the past.
TEST(ExpiryTime, AddsTheLifetimeAndHoldsAtTheLargestTime) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(expiry_time(kNow, 600), kNow + 600);
  EXPECT_EQ(expiry_time(kNow, 0), kNow);
  // A lifetime of 2^64 - 1 does not fit in int64 at all, so the result is kMax.
  EXPECT_EQ(expiry_time(kNow, kHuge), kMax);
  EXPECT_EQ(expiry_time(kNow, static_cast<std::uint64_t>(kMax)), kMax);
  // From kMax - 10, a lifetime of 10 lands exactly on kMax. A lifetime of 11 would overflow, and
  // the next line shows it holds at kMax as well.
  EXPECT_EQ(expiry_time(kMax - 10, 10), kMax);
  EXPECT_EQ(expiry_time(kMax - 10, 11), kMax);
  EXPECT_EQ(expiry_time(0, static_cast<std::uint64_t>(kMax)), kMax);
  // Negative times are added normally: -10 + 5 gives -5.
  EXPECT_EQ(expiry_time(-10, 5), -5);
  // The lifetime 2^63 is one past int64's range, yet -1 + 2^63 = 2^63 - 1 is exactly kMax. The sum
  // fits even though the lifetime alone does not.
  EXPECT_EQ(expiry_time(-1, static_cast<std::uint64_t>(kMax) + 1), kMax);
  EXPECT_EQ(expiry_time(-1, kHuge), kMax);
}

class SignInTest : public ShopSessionTest {
 protected:
  // Returns a clock that always answers `t`. The lambda captures `t` by value, so the clock
  // outlives this call.
  UnixClock fixed(std::int64_t t) const {
    return [t] { return t; };
  }
  // `sign_in_start` against the fixture's app, with the time pinned to `now` (kNow unless given).
  std::expected<json::Json, CommandError> start(SignInStartArgs args = {},
                                                std::int64_t now = kNow) {
    return sign_in_start(*app, args, fixed(now));
  }
  std::expected<PollAnswer, CommandError> poll(std::int64_t now = kNow) {
    return sign_in_poll(*state, fixed(now));
  }
  // The number of requests the fake shop has recorded for `path` since it was last reset or
  // cleared.
  std::size_t requests_to(std::string_view path) { return shop().requests_to(path).size(); }
};

TEST_F(SignInTest, StartOpensTheApprovalPageStoresThePendingSignInAndAnswersItsPublicForm) {
  // Interval 4 s and lifetime 90 s. These reappear below as interval 4u and expires_at kNow + 90.
  shop().set_sign_in_timing(4, 90);
  // The PC name is taken from COMPUTERNAME while this guard lives. The start request sends it as
  // device_name.
  test::ScopedEnvVar pc("COMPUTERNAME", "DESK-7");
  auto answer = start({.intent = "migration", .via = "signin", .email = " m+x@example.com "});
  ASSERT_TRUE(answer) << answer.error().message;

  const auto sign_ins = shop().sign_ins();
  ASSERT_EQ(sign_ins.size(), 1u);
  const std::string code = sign_ins[0].user_code;
  EXPECT_EQ(sign_ins[0].device_name, "DESK-7");
  // The shop's own verify_url with its code, then intent and via, then the trimmed, form-encoded
  // e-mail last.
  const std::string address = shop().origin() + "/device?code=" + code +
                              "&intent=migration&via=signin&email=m%2Bx%40example.com";
  // The public answer holds only the user code, the address and the expiry; the device code stays
  // in the pending sign-in.
  EXPECT_EQ(json::dump_compact(*answer),
            json::dump_compact(json::Json{
                {"user_code", code}, {"verify_url", address}, {"expires_at", kNow + 90}}));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{address});

  // The request carried the PC's name only: no e-mail, no bearer.
  const auto sent = shop().requests_to("/api/desktop/auth/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_name":"DESK-7"})");
  EXPECT_FALSE(sent[0].has_authorization());

  const auto pending = state->sign_in.copy();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->verify_url, address);
  EXPECT_EQ(pending->interval, 4u);
  EXPECT_EQ(pending->expires_at, kNow + 90);
  // The log names the page without its query (the codes and the e-mail stay out).
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"INFO  opened " + shop().origin() + "/device",
                                                      "INFO  sign-in started"}));

  // A second start replaces the first.
  ASSERT_TRUE(start());
  EXPECT_NE(state->sign_in.copy()->device_code, pending->device_code);
  // The second start had no arguments, so its page has neither approval parts nor an e-mail.
  EXPECT_EQ(opener.opened().back(),
            shop().origin() + "/device?code=" + shop().sign_ins()[1].user_code);
}

TEST_F(SignInTest, StartFailuresKeepAnEarlierPendingSignIn) {
  ASSERT_TRUE(start());
  const auto earlier = state->sign_in.copy();
  ASSERT_TRUE(earlier);

  // The e-mail is refused before anything is sent, which is why the shop still counts a single
  // start request.
  auto invalid = start({.email = "ma ra@example.com"});
  EXPECT_EQ(invalid,
            std::unexpected(command_error("invalid", "Enter a valid email address to continue.")));
  EXPECT_EQ(requests_to("/api/desktop/auth/start"), 1u);  // nothing sent

  // A well-formed answer whose verify_url is on another host than the shop.
  const std::string answer_off_origin =
      R"({"device_code":"d","user_code":"U","verify_url":"https://evil.example/device",)"
      R"("expires_in":60,"interval":5})";
  shop().fail_next("/api/desktop/auth/start", 200, answer_off_origin);
  EXPECT_EQ(start(), std::unexpected(command_error("invalid", "only shop pages open from here")));

  shop().fail_next("/api/desktop/auth/start", 200,
                   R"({"device_code":"d","user_code":"U","verify_url":"::nonsense",)"
                   R"("expires_in":60,"interval":5})");
  // An e-mail is given here, and "::nonsense" is not an absolute address that can take the e-mail
  // pair. The error therefore names an invalid sign-in address rather than an off-shop page.
  EXPECT_EQ(
      start({.email = "a@b"}),
      std::unexpected(command_error("invalid", "The shop returned an invalid sign-in address.")));

  shop().fail_next("/api/desktop/auth/start", 503, R"({"error":"maintenance"})");
  EXPECT_EQ(start(), std::unexpected(command_error("shop", "the shop answered 503: maintenance")));

  // A 200 answer lacking verify_url and the timing fields cannot be read, so it gives kind "shop".
  shop().fail_next("/api/desktop/auth/start", 200, R"({"device_code":"d","user_code":"U"})");
  auto unreadable = start();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, "shop");

  // The opener's own text is carried into the "io" error.
  opener.fail_with("no browser");
  auto no_browser = start();
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error().kind, "io");
  EXPECT_TRUE(contains(no_browser.error().message, "no browser"));

  // None of the failures replaced the pending sign-in, and only the first start's page is recorded
  // as opened.
  EXPECT_EQ(state->sign_in.copy(), earlier);
  EXPECT_EQ(opener.opened().size(), 1u);
}

TEST_F(SignInTest, PollAsksTheShopUpToExpiresAtAndAnswersExpiredWithoutARequestAfterIt) {
  // With no sign-in pending, polling answers "none" and never contacts the shop.
  EXPECT_EQ(poll(), (PollAnswer{"none", std::nullopt, 0}));
  EXPECT_EQ(requests_to("/api/desktop/auth/token"), 0u);

  shop().set_sign_in_timing(3, 60);
  ASSERT_TRUE(start());
  const std::int64_t expires_at = state->sign_in.copy()->expires_at;
  ASSERT_EQ(expires_at, kNow + 60);

  // Polls at kNow and at expires_at itself still ask the shop; the expiry second is inclusive.
  // Each pending answer carries the stored interval, 3.
  EXPECT_EQ(poll(expires_at - 60), (PollAnswer{"pending", std::nullopt, 3}));
  EXPECT_EQ(poll(expires_at), (PollAnswer{"pending", std::nullopt, 3}));
  EXPECT_EQ(requests_to("/api/desktop/auth/token"), 2u);
  // The stored interval counts, not what a later answer says.
  shop().fail_next("/api/desktop/auth/token", 200, R"({"status":"pending","interval":30})");
  EXPECT_EQ(poll(), (PollAnswer{"pending", std::nullopt, 3}));

  // One second past expires_at answers "expired" with no request: the count stays at 3, from the
  // two polls above plus the one with interval 30.
  EXPECT_EQ(poll(expires_at + 1), (PollAnswer{"expired", std::nullopt, 0}));
  EXPECT_EQ(requests_to("/api/desktop/auth/token"), 3u);
  EXPECT_EQ(state->sign_in.copy(), std::nullopt);
  EXPECT_EQ(poll(), (PollAnswer{"none", std::nullopt, 0}));
  // The JSON form keeps an absent e-mail as null and always includes retry_in.
  EXPECT_EQ(json::dump_compact(json::Json(PollAnswer{"expired", std::nullopt, 0})),
            R"({"status":"expired","email":null,"retry_in":0})");
}

TEST_F(SignInTest, AnApprovedPollStoresTheSessionEmptiesTheCacheAndDropsThePendingSignIn) {
  // An empty library is put in the cache so that the test can see sign-in empty it.
  state->library_cache.update([](auto& c) { c = std::make_shared<const shop::Library>(); });
  ASSERT_TRUE(start());
  ASSERT_TRUE(shop().approve_pending());

  // Polling at kNow + 5 makes the stored session's `since` exactly kNow + 5.
  auto answer = poll(kNow + 5);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (PollAnswer{"ok", shop().default_email(), 0}));
  EXPECT_EQ(json::dump_compact(json::Json(*answer)),
            R"({"status":"ok","email":")" + shop().default_email() + R"(","retry_in":0})");

  const auto session = state->current_session.copy();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email, shop().default_email());
  EXPECT_EQ(session->name, "Mara Ellison");
  EXPECT_EQ(session->avatar, shop().origin() + "/images/avatar-mara.png");
  EXPECT_EQ(session->since, kNow + 5);
  EXPECT_EQ(load_session(), session);
  // The saved file must not hold the token as readable bytes.
  EXPECT_FALSE(contains(test::read_file(session_file()), session->token));
  EXPECT_EQ(state->library_cache.copy(), nullptr);
  EXPECT_EQ(state->sign_in.copy(), std::nullopt);

  // The token works at the shop.
  auto library = shop::fetch_library(*state, session->token);
  // A real request with the stored token proves the saved value is the one the shop issued.
  EXPECT_TRUE(library) << library.error().text();

  const auto lines = log_messages();
  EXPECT_EQ(lines.back(), "INFO  signed in");
  // No log line may contain the token.
  for (const auto& line : lines) EXPECT_FALSE(contains(line, session->token)) << line;
}

TEST_F(SignInTest, OtherStatusesDropThePendingSignInAndPassTheWordOn) {
  // Every other status is passed to the caller with retry_in 0, and it ends the pending sign-in.
  for (std::string word : {"denied", "expired", "slow_down"}) {
    ASSERT_TRUE(start());
    if (word == "denied") {
      ASSERT_TRUE(shop().deny_pending());
    } else if (word == "expired") {
      ASSERT_TRUE(shop().expire_pending());
    } else {
      // slow_down is forced through a canned answer, since the fake shop has no step that produces
      // it.
      shop().fail_next("/api/desktop/auth/token", 200, R"({"status":"slow_down"})");
    }
    EXPECT_EQ(poll(), (PollAnswer{word, std::nullopt, 0})) << word;
    EXPECT_EQ(state->sign_in.copy(), std::nullopt) << word;
  }
  EXPECT_EQ(state->current_session.copy(), std::nullopt);
}

TEST_F(SignInTest, FailedPollsKeepThePendingSignInSoTheCallerCanPollAgain) {
  ASSERT_TRUE(start());
  const auto pending = state->sign_in.copy();

  // An approval missing the e-mail and one missing the token give the same shop error, and neither
  // stores a session.
  shop().fail_next("/api/desktop/auth/token", 200, R"({"status":"ok","token":"t"})");
  EXPECT_EQ(poll(), std::unexpected(
                        command_error("shop", "the shop approved the sign-in but sent no token")));
  shop().fail_next("/api/desktop/auth/token", 200, R"({"status":"ok","email":"a@b"})");
  EXPECT_EQ(poll(), std::unexpected(
                        command_error("shop", "the shop approved the sign-in but sent no token")));
  shop().fail_next("/api/desktop/auth/token", 500, R"({"error":"boom"})");
  EXPECT_EQ(poll(), std::unexpected(command_error("shop", "the shop answered 500: boom")));
  // A closed connection gives kind "network", and the pending sign-in is still the one started
  // above.
  shop().refuse("/api/desktop/auth/token");
  auto network = poll();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().kind, "network");
  EXPECT_EQ(state->sign_in.copy(), pending);

  // An approved sign-in whose session cannot be saved: kind "io", nothing stored, still pending.
  ASSERT_TRUE(shop().approve_pending());
  // A directory where the temporary session file would be written makes the save fail. The
  // operating system's text appears in the message.
  fs::create_directories(folders().data_dir() / "session.bin.tmp");
  auto unsaved = poll();
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind, "io");
  EXPECT_TRUE(contains(unsaved.error().message, "Is a directory")) << unsaved.error().message;
  EXPECT_EQ(state->current_session.copy(), std::nullopt);
  EXPECT_EQ(state->sign_in.copy(), pending);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SignInTest, AnAvatarOffTheShopIsDroppedFromTheNewSession) {
  ASSERT_TRUE(start());
  // The avatar points off the shop's host, and the name carries spaces at both ends.
  shop().fail_next("/api/desktop/auth/token", 200,
                   R"({"status":"ok","token":"tok-x","email":"a@b","name":" A ",)"
                   R"("avatar":"https://evil.example/a.png"})");
  ASSERT_TRUE(poll());
  const auto session = state->current_session.copy();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->avatar, std::nullopt);
  EXPECT_EQ(session->name, " A ");  // stored as sent
  // The view trims the name for display, while the stored record keeps it untrimmed.
  EXPECT_EQ(session_view(*state).name, "A");
  const auto lines = log_messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN  session: the shop named a picture off its host, ignored"),
            lines.end());
}

TEST_F(SignInTest, CancelForgetsThePendingSignInWithoutAskingTheShop) {
  ASSERT_TRUE(start());
  const std::size_t before = shop().requests().size();
  // Cancelling twice is harmless, and neither cancel sends a request. A poll afterwards answers
  // "none".
  sign_in_cancel(*state);
  EXPECT_EQ(state->sign_in.copy(), std::nullopt);
  sign_in_cancel(*state);
  EXPECT_EQ(shop().requests().size(), before);
  EXPECT_EQ(poll(), (PollAnswer{"none", std::nullopt, 0}));
}

class RefreshTest : public ShopSessionTest {};

// Without a session, refresh answers the signed-out view and never calls the shop.
TEST_F(RefreshTest, SignedOutAnswersTheViewWithoutARequest) {
  const SessionView view = session_refresh(*state);
  EXPECT_FALSE(view.signed_in);
  EXPECT_TRUE(shop().requests().empty());
}

TEST_F(RefreshTest, UnchangedAccountWritesNothingAndAChangedOneIsSaved) {
  Session session = sign_in_directly();
  // Make the stored record match what the shop says.
  session.name = "Mara Ellison";
  session.avatar = shop().origin() + "/images/avatar-mara.png";
  ASSERT_TRUE(save_session(session));
  state->current_session.update([&](auto& s) { s = session; });
  const std::string bytes = test::read_file(session_file());

  SessionView view = session_refresh(*state);
  EXPECT_TRUE(view.signed_in);
  EXPECT_EQ(test::read_file(session_file()), bytes);  // a new save would have a new nonce
  const auto sent = shop().requests_to("/api/desktop/account");
  ASSERT_EQ(sent.size(), 1u);
  // The refresh authenticates with the stored token as its bearer.
  EXPECT_EQ(sent[0].bearer(), session.token);

  // A new name and an avatar on another host: both change and the file is saved again.
  shop().set_account(
      {.email = session.email, .name = "Mara E.", .avatar = "https://elsewhere.example/p.png"});
  view = session_refresh(*state);
  EXPECT_EQ(view.name, "Mara E.");
  // An avatar on another host is dropped, just as at sign-in.
  EXPECT_EQ(view.avatar, std::nullopt);
  Session expected = session;
  expected.name = "Mara E.";
  expected.avatar = std::nullopt;
  EXPECT_EQ(state->current_session.copy(), expected);
  EXPECT_EQ(load_session(), expected);  // token and since unchanged

  // A stored name that is absent always differs.
  state->current_session.update([](auto& s) { s->name.reset(); });
  // With the stored name removed, even an unchanged name from the shop counts as a change and is
  // saved.
  shop().set_account({.email = session.email, .name = "Mara E.", .avatar = std::nullopt});
  EXPECT_EQ(session_refresh(*state).name, "Mara E.");
  EXPECT_EQ(load_session()->name, "Mara E.");
}

TEST_F(RefreshTest, ARefusedTokenSignsOutLocallyAndOtherFailuresOnlyLog) {
  const Session session = sign_in_directly();
  state->library_cache.update([](auto& c) { c = std::make_shared<const shop::Library>(); });

  // A 500 answer and a refused connection are only logged: the session, its file and the cache
  // stay.
  shop().fail_next("/api/desktop/account", 500, R"({"error":"down"})");
  EXPECT_TRUE(session_refresh(*state).signed_in);
  shop().refuse("/api/desktop/account");
  EXPECT_TRUE(session_refresh(*state).signed_in);
  EXPECT_EQ(state->current_session.copy(), session);

  // Only a revoked token signs out. The file is deleted and the library cache emptied.
  shop().revoke_token(session.token);
  const SessionView view = session_refresh(*state);
  EXPECT_FALSE(view.signed_in);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(state->library_cache.copy(), nullptr);

  const auto lines = log_messages();
  // Three log lines, one for each of the three refreshes that failed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARN  session refresh: the shop answered 500: down");
  EXPECT_TRUE(lines[1].starts_with("WARN  session refresh: could not reach the shop: "))
      << lines[1];
  EXPECT_EQ(lines[2],
            "INFO  session refresh: the shop no longer honors this PC's token; signed out");
}

TEST_F(RefreshTest, ASaveThatFailsIsLoggedAndTheNewValuesStayInMemory) {
  const Session session = sign_in_directly();
  // The blocked temporary file makes the refresh's save fail. Memory then holds the shop's name,
  // while the file keeps "Someone", the name the direct sign-in saved.
  fs::create_directories(folders().data_dir() / "session.bin.tmp");
  const SessionView view = session_refresh(*state);
  EXPECT_EQ(view.name, "Mara Ellison");
  EXPECT_EQ(load_session()->name, "Someone");
  const auto lines = log_messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN  session: could not save the refreshed name: "))
      << lines[0];
}

}  // namespace
}  // namespace vm
