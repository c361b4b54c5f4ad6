#pragma once
// Device-code sign-in and the session refresh.
//
// The program asks the shop for a device code, opens the shop's approval page in the browser and
// then asks the shop, one poll at a time, whether the user approved; an "ok" brings the token
// that becomes the session. A refresh asks the shop for the account behind the token, signs out
// locally when the shop no longer accepts it, and keeps e-mail, name and picture current.
//
// Time comes from a clock the caller passes, so that expiry can be tested at exact seconds.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "lib/app_state.hpp"
#include "session/session_state.hpp"

namespace vm {
class App;

// Whole Unix seconds.
using UnixClock = std::function<std::int64_t()>;
// The precise system clock (`unix_now`) as a signed count.
std::int64_t system_unix_seconds();

// The shop's answer to "/api/desktop/auth/start".
struct AuthStart {
  std::string device_code;
  std::string user_code;
  std::string verify_url;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  static AuthStart read(const json::Obj& o);
};

// The shop's answer to "/api/desktop/auth/token".
struct AuthPoll {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  static AuthPoll read(const json::Obj& o);
};

// The shop's answer to "/api/desktop/account".
struct Account {
  std::string email;
  std::string name;
  std::optional<std::string> avatar;
  static Account read(const json::Obj& o);
};

// The e-mail given to a sign-in, trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> trimmed_email(const std::optional<std::string>& email);

// The e-mail rule: at most 254 bytes, no white space or control character, exactly one "@",
// which is neither the first nor the last byte.
bool is_acceptable_email(std::string_view email);

// The shop's approval address with "intent=migration" and "via=signin"/"via=join" appended
// ("?" before the first part when the text has no "?", else "&").
std::string with_approval_parts(std::string verify_url, const std::optional<std::string>& intent,
                                const std::optional<std::string>& via);

// The address parsed as an absolute URL with the pair email = `email` (form-encoded) added to
// its query, in the parser's normal form; none when the address does not parse.
std::optional<std::string> with_email_pair(const std::string& address, std::string_view email);

// `now` + `expires_in`, held at the largest time instead of overflowing.
std::int64_t expiry_time(std::int64_t now, std::uint64_t expires_in);

struct SignInStartArgs {
  std::optional<std::string> intent{};
  std::optional<std::string> via{};
  std::optional<std::string> email{};
};

// Starts a sign-in: checks the e-mail, asks the shop for a device code, opens the approval page
// and stores the pending sign-in (replacing any). Answers {user_code, verify_url, expires_at}.
std::expected<json::Json, CommandError> sign_in_start(App& app, const SignInStartArgs& args,
                                                      const UnixClock& clock);

// The answer of a poll: {status, email, retry_in}.
struct PollAnswer {
  std::string status;
  std::optional<std::string> email;
  std::uint64_t retry_in = 0;
  bool operator==(const PollAnswer&) const = default;
};
void to_json(json::Json& j, const PollAnswer& answer);

// One poll of the pending sign-in. It forgets the pending sign-in only when the one it polled is
// still the one stored (a newer start made meanwhile is kept).
std::expected<PollAnswer, CommandError> sign_in_poll(AppState& state, const UnixClock& clock);

// Forgets the pending sign-in; nothing is sent.
void sign_in_cancel(AppState& state);

// Asks the shop for the account behind the token and answers the view; shop failures are logged
// only.
SessionView session_refresh(AppState& state);

}  // namespace vm
