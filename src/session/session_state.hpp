#pragma once
// The session inside the application state: the token gate, the view the window reads, and the
// ways a session ends.
//
// Lock order: `current_session` first, then `sign_in` or `library_cache`. Whoever changes the
// session also changes "session.bin" while holding `current_session`, so the file and the record
// always change together: a save that races an end of the session can never bring a token back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "lib/app_state.hpp"
#include "session/session.hpp"
#include "session/sign_in.hpp"

namespace vm {

// A copy of the signed-in user's token, or kind "signed-out" "sign in to see your library".
std::expected<std::string, CommandError> require_signed_in(const AppState& state);

// The signed-in user's e-mail address; none when nobody is signed in.
std::optional<std::string> signed_in_email(const AppState& state);

struct SessionView {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> name;  // the trimmed name, else the e-mail before its first "@"
  std::optional<std::string> avatar;
  std::optional<std::int64_t> since;
  std::optional<PendingSignIn> pending;  // shown as {user_code, verify_url, expires_at}

  bool operator==(const SessionView&) const = default;
};

// {signed_in, email, name, avatar, since, pending}, none as null.
void to_json(json::Json& j, const SessionView& view);

// The name the window shows for a session.
std::string display_name(const Session& session);

// The view of the session and of a pending sign-in, copied under both locks.
SessionView session_view(const AppState& state);

// Ends the session that `held` (the locked value of `current_session`) holds: deletes
// "session.bin", empties the record and then `library_cache`. Call only from inside
// `current_session.update`.
void end_session_locked(AppState& state, std::optional<Session>& held);

// Ends the session only when it still holds `token` (the one a refused request carried). Answers
// whether it did.
bool end_session_if_token(AppState& state, std::string_view token);

// Stores a completed sign-in: saves "session.bin" and, only when that worked, replaces the session
// and empties `library_cache`, all under `current_session`. The error is the save's text.
std::expected<void, std::string> store_new_session(AppState& state, const Session& session);

// The local sign-out: the file, the session and the cache go; the pending sign-in stays; nothing
// is sent to the shop. Logs "signed out".
void sign_out(AppState& state);

}  // namespace vm
