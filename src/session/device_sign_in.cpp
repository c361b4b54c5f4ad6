/*
 * Runs the device-code sign-in against the shop and keeps the signed-in account's details current.
 * sign_in_start checks an optional e-mail, posts to the shop's start endpoint, builds the approval
 * address from the returned verify_url plus optional intent, via and email pairs, opens that page
 * and stores a PendingSignIn in state.sign_in. sign_in_poll copies that record, asks the shop
 * about it with no lock held, and on approval commits through store_if_still_pending, which
 * succeeds only if the same device code is still pending. session_refresh follows the same
 * pattern: it fetches with a copied token and writes back only while that token is still the one
 * held.
 */
#include "session/device_sign_in.hpp"

#include <curl/curl.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "commands/core.hpp"
#include "lib/app.hpp"
#include "shop/client/http_client.hpp"
#include "shop/client/requests.hpp"
#include "shop/search.hpp"

namespace vm {
namespace {

// The limit counts bytes, not characters, because is_acceptable_email compares email.size(): 200
// two-byte letters make 400 bytes and fail.
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::string_view kBadEmail = "Enter a valid email address to continue.";
constexpr std::string_view kBadAddress = "The shop returned an invalid sign-in address.";

// Covers C0 controls 0x00–0x1f, DEL 0x7f and the C1 range 0x80–0x9f; it runs on decoded code
// points, so a 0x85 byte inside a valid multi-byte sequence is never taken for a control.
bool is_control(std::uint32_t cp) {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// The code comparison and the reset happen under one sign_in lock, so a start made while a poll
// was talking to the shop carries a new device code and survives the old poll's drop.
void drop_pending_if(AppState& state, const std::string& device_code) {
  state.sign_in.update([&](std::optional<PendingSignIn>& pending) {
    if (pending && pending->device_code == device_code) pending.reset();
  });
}

// Stores the approved session and ends the pending sign-in, but only while that sign-in is still
// the one polled: a cancel or a new start during the poll drops the approval (answers false).
// Both locks are held throughout, `current_session` first, so a cancel lands wholly before or
// wholly after. The error is the save's text; the pending sign-in then stays.
std::expected<bool, std::string> store_if_still_pending(AppState& state,
                                                        const std::string& device_code,
                                                        const Session& session) {
  return state.current_session.update(
      [&](std::optional<Session>& held) -> std::expected<bool, std::string> {
        return state.sign_in.update(
            [&](std::optional<PendingSignIn>& pending) -> std::expected<bool, std::string> {
              if (!pending || pending->device_code != device_code) return false;
              // The save runs before any in-memory change, so when it fails `held` and the library
              // cache are left exactly as they were.
              if (auto saved = save_session(session); !saved) {
                return std::unexpected(saved.error());
              }
              held = session;
              pending.reset();
              // The cache is emptied in the same locked step as the session switch, so nothing
              // cached before this sign-in outlives it.
              state.library_cache.update([](auto& cache) { cache.reset(); });
              return true;
            });
      });
}

}  // namespace

json::Json serialize_pending_sign_in(const PendingSignIn& pending) {
  json::Json j = json::Json::object();
  j["user_code"] = pending.user_code;
  j["verify_url"] = pending.verify_url;
  j["expires_at"] = pending.expires_at;
  return j;
}

// unix_now is unsigned; a value above the largest int64 is held at that maximum rather than
// wrapping to a negative time.
std::int64_t system_unix_seconds() {
  const std::uint64_t now = unix_now();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(now > kMax ? kMax : now);
}

AuthStart AuthStart::read(const json::Obj& o) {
  AuthStart a;
  a.device_code = o.req<std::string>("device_code");
  a.user_code = o.req<std::string>("user_code");
  a.verify_url = o.req<std::string>("verify_url");
  a.expires_in = o.req<std::uint64_t>("expires_in");
  a.interval = o.req<std::uint64_t>("interval");
  return a;
}

// Only status is required because only an approval carries the account fields; sign_in_poll itself
// rejects an "ok" that lacks token or email.
AuthPoll AuthPoll::read(const json::Obj& o) {
  AuthPoll p;
  p.status = o.req<std::string>("status");
  p.token = o.opt<std::string>("token");
  p.email = o.opt<std::string>("email");
  p.name = o.opt<std::string>("name");
  p.avatar = o.opt<std::string>("avatar");
  return p;
}

Account Account::read(const json::Obj& o) {
  Account a;
  a.email = o.req<std::string>("email");
  a.name = o.req<std::string>("name");
  a.avatar = o.opt<std::string>("avatar");
  return a;
}

std::optional<std::string> trimmed_email(const std::optional<std::string>& email) {
  if (!email) return std::nullopt;
  const std::string_view trimmed = shop::trim_white_space(*email);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_acceptable_email(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes) return false;
  std::size_t ats = 0;
  // Walks decoded code points, advancing by each one's byte length; any invalid UTF-8 sequence
  // rejects the whole address.
  for (std::size_t i = 0; i < email.size();) {
    const auto cp = decode_utf8_at(email, i);
    if (!cp) return false;
    if (is_white_space(cp->value) || is_control(cp->value)) return false;
    if (cp->value == '@') ++ats;
    i += cp->length;
  }
  // Examples: "a@b" passes; "@b", "a@" and "a@@b" fail; "a b@c" already failed on the space inside
  // the loop.
  return ats == 1 && email.front() != '@' && email.back() != '@';
}

// Example: "…/approve?c=1" with intent "migration" and via "join" becomes
// "…/approve?c=1&intent=migration&via=join"; with neither, the text comes back unchanged.
std::string with_approval_parts(std::string verify_url, const std::optional<std::string>& intent,
                                const std::optional<std::string>& via) {
  std::vector<std::string> parts;
  // Only these exact values add a part; any other intent or via is silently left off, and an empty
  // optional compares unequal to every string.
  if (intent == "migration") parts.emplace_back("intent=migration");
  if (via == "signin" || via == "join") parts.push_back("via=" + *via);
  // Only the first appended part can take "?"; every later one is joined with "&".
  char separator = verify_url.find('?') == std::string::npos ? '?' : '&';
  for (const std::string& part : parts) {
    verify_url += separator;
    verify_url += part;
    separator = '&';
  }
  return verify_url;
}

std::optional<std::string> with_email_pair(const std::string& address, std::string_view email) {
  // The address must parse as an absolute URL with a scheme and a host.
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  // libcurl serves only as a validator here; the text that is returned is built from `address`
  // itself, not from libcurl's parsed form.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  // A URL that parses but has no host returns none; owned_host then frees the text libcurl
  // allocated.
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText owned_host(host);

  // The pair goes at the end of the query, before any fragment; the rest of the address is kept
  // as the shop wrote it.
  const std::size_t fragment = address.find('#');
  // Examples: "…/a" gives "…/a?email=…"; "…/a?" gives "…/a?email=…" with no "&", since the "?" is
  // the last byte; "…/a?x=1#f" gives "…/a?x=1&email=…#f".
  std::string out = address.substr(0, fragment);
  const std::size_t query = out.find('?');
  if (query == std::string::npos) {
    out += '?';
  } else if (query + 1 < out.size()) {
    out += '&';
  }
  out += "email=" + shop::form_encode(email);
  if (fragment != std::string::npos) out += address.substr(fragment);
  return out;
}

// Example: now 1000 and expires_in 600 give 1600; now at the largest time minus 10 with expires_in
// 20 has room 10, so the result is held at the largest time.
std::int64_t expiry_time(std::int64_t now, std::uint64_t expires_in) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The seconds left before the largest time; always representable as unsigned.
  const std::uint64_t room =
      now >= 0 ? static_cast<std::uint64_t>(kMax - now)
               : static_cast<std::uint64_t>(kMax) + static_cast<std::uint64_t>(-(now + 1)) + 1;
  // For a negative now, room exceeds the int64 range: now -5 gives the largest time plus 5, all
  // held in unsigned arithmetic.
  if (expires_in > room) return kMax;
  // The unsigned sum wraps modulo 2^64 and converts back correctly: now -10 with expires_in 30
  // yields 20.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) + expires_in);
}

std::expected<json::Json, CommandError> sign_in_start(App& app, const SignInStartArgs& args,
                                                      const UnixClock& clock) {
  AppState& state = app.state();
  const std::optional<std::string> email = trimmed_email(args.email);
  // The e-mail is checked before anything is sent, so an invalid one never reaches the shop.
  if (email && !is_acceptable_email(*email)) {
    return std::unexpected(command_error("invalid", kBadEmail));
  }

  auto started = shop::fetch_shop_record<AuthStart>(shop::shop_post_json(
      state, "/api/desktop/auth/start", json::Json{{"device_name", pc_name()}}));
  if (!started) return std::unexpected(shop::shop_error_to_command_error(started.error()));

  // The approval parts go on first and the email pair last, so the email pair always ends the
  // query.
  std::string address = with_approval_parts(started->verify_url, args.intent, args.via);
  if (email) {
    auto with_email = with_email_pair(address, *email);
    if (!with_email) return std::unexpected(command_error("invalid", kBadAddress));
    address = std::move(*with_email);
  }
  // The expiry is measured from the clock after the shop has answered, not from when the request
  // left.
  const std::int64_t expires_at = expiry_time(clock(), started->expires_in);

  // What is stored is the address exactly as it is opened.
  auto opened_address = shop_page_address(state.shop_url, address);
  // The page is opened before anything is stored, so a failure here leaves any earlier pending
  // sign-in in place.
  if (!opened_address) return std::unexpected(opened_address.error());
  if (auto opened = open_shop_page(app, state.shop_url, *opened_address); !opened) {
    return std::unexpected(opened.error());
  }

  PendingSignIn pending{.device_code = std::move(started->device_code),
                        .user_code = std::move(started->user_code),
                        .verify_url = std::move(*opened_address),
                        .expires_at = expires_at,
                        .interval = started->interval};
  // The answer is built before `pending` is moved into the state.
  json::Json answer = serialize_pending_sign_in(pending);
  // Replaces any pending sign-in; a poll still running for the old one then finds a different
  // device code and neither drops nor commits it.
  state.sign_in.update([&](std::optional<PendingSignIn>& held) { held = std::move(pending); });
  log::info(log::kCommands, "sign-in started");
  return answer;
}

void to_json(json::Json& j, const PollAnswer& answer) {
  j = json::Json::object();
  j["status"] = answer.status;
  j["email"] = json::or_null(answer.email);
  j["retry_in"] = answer.retry_in;
}

std::expected<PollAnswer, CommandError> sign_in_poll(AppState& state, const UnixClock& clock) {
  // A copy, so no lock is held during the network call below.
  const std::optional<PendingSignIn> pending = state.sign_in.copy();
  if (!pending) return PollAnswer{"none", std::nullopt, 0};

  // Equal to `expires_at` still counts as valid.
  if (clock() > pending->expires_at) {
    // Example: expires_at 1600 with clock 1600 still polls; at 1601 the sign-in is dropped and
    // "expired" returned.
    drop_pending_if(state, pending->device_code);
    return PollAnswer{"expired", std::nullopt, 0};
  }

  auto answer = shop::fetch_shop_record<AuthPoll>(shop::shop_post_json(
      state, "/api/desktop/auth/token", json::Json{{"device_code", pending->device_code}}));
  // A shop or transport failure leaves the pending sign-in in place, so the caller may poll again.
  if (!answer) return std::unexpected(shop::shop_error_to_command_error(answer.error()));

  // retry_in passes on the interval the shop gave at start, not one from this answer.
  if (answer->status == "pending") return PollAnswer{"pending", std::nullopt, pending->interval};

  if (answer->status == "ok") {
    // This error also leaves the pending sign-in stored.
    if (!answer->token || !answer->email) {
      return std::unexpected(
          command_error("shop", "the shop approved the sign-in but sent no token"));
    }
    // The avatar is filtered against the shop origin, and since records the clock at commit time,
    // not at start.
    Session session{.token = std::move(*answer->token),
                    .email = std::move(*answer->email),
                    .name = std::move(answer->name),
                    .avatar = filter_avatar_url(state.shop_url, answer->avatar),
                    .since = clock()};
    auto stored = store_if_still_pending(state, pending->device_code, session);
    if (!stored) return std::unexpected(command_error("io", stored.error()));
    // False means a cancel or a newer start replaced this sign-in during the poll; the shop's
    // token is then discarded.
    if (!*stored) {
      log::info(log::kCommands, "sign-in approved after it was cancelled; not signed in");
      return PollAnswer{"none", std::nullopt, 0};
    }
    log::info(log::kCommands, "signed in");
    return PollAnswer{"ok", session.email, 0};
  }

  // Any status other than "pending" or "ok" ends this sign-in and is passed through to the caller
  // as it was received.
  drop_pending_if(state, pending->device_code);
  return PollAnswer{answer->status, std::nullopt, 0};
}

void sign_in_cancel(AppState& state) {
  // No device code is compared here, so whatever sign-in is pending goes, even one started an
  // instant earlier.
  state.sign_in.update([](std::optional<PendingSignIn>& pending) { pending.reset(); });
}

SessionView session_refresh(AppState& state) {
  // Only the token is copied out, so the account fetch below runs without holding current_session.
  const auto token = state.current_session.read([](const std::optional<Session>& s) {
    return s ? std::optional<std::string>(s->token) : std::nullopt;
  });
  // With nobody signed in, nothing is sent and the current view is returned.
  if (!token) return session_view(state);

  auto account = shop::fetch_shop_record<Account>(
      shop::with_bearer(shop::shop_get(state, "/api/desktop/account"), *token));
  if (!account) {
    if (account.error().is<shop::ShopError::SignedOut>()) {
      // Ends the session only if it still holds the token that was refused; a sign-in completed
      // during the fetch is kept.
      if (end_session_if_token(state, *token)) {
        log::info(log::kCommands,
                  "session refresh: the shop no longer honors this PC's token; signed out");
      }
    } else {
      log::warn(log::kCommands, "session refresh: {}", account.error().text());
    }
    return session_view(state);
  }

  // Filtered before taking the lock, keeping the locked section short.
  const std::optional<std::string> avatar = filter_avatar_url(state.shop_url, account->avatar);
  state.current_session.update([&](std::optional<Session>& held) {
    // The token changed during the fetch (a sign-out or a new sign-in), so this account answer is
    // dropped.
    if (!held || held->token != *token) return;
    const bool changed =
        held->email != account->email || held->name != account->name || held->avatar != avatar;
    // An unchanged account writes nothing, so a routine refresh never rewrites the file.
    if (!changed) return;
    held->email = account->email;
    held->name = account->name;
    held->avatar = avatar;
    // Saved under the lock, so the file and the record change together.
    if (auto saved = save_session(*held); !saved) {
      // The in-memory record keeps the new values even when the save fails; only the file lags
      // behind.
      log::warn(log::kCommands, "session: could not save the refreshed name: {}", saved.error());
    }
  });
  return session_view(state);
}

}  // namespace vm
