/*
 * Gives the rest of the program its view of the session held in AppState::current_session and the
 * only ways to replace or end it. Readers copy what they need under the current_session lock;
 * writers change the record, "session.bin" and the library cache inside one
 * current_session.update, taking sign_in or library_cache only after it.
 */
#include "session/session_state.hpp"

#include "base/log.hpp"
#include "shop/search.hpp"

namespace vm {

std::expected<std::string, CommandError> require_signed_in(const AppState& state) {
  // The token is copied out so the caller can use it after the lock is released.
  auto token = state.current_session.read([](const std::optional<Session>& s) {
    return s ? std::optional<std::string>(s->token) : std::nullopt;
  });
  if (!token) return std::unexpected(command_error("signed-out", "sign in to see your library"));
  return std::move(*token);
}

std::optional<std::string> signed_in_email(const AppState& state) {
  return state.current_session.read([](const std::optional<Session>& s) {
    return s ? std::optional<std::string>(s->email) : std::nullopt;
  });
}

void to_json(json::Json& j, const SessionView& view) {
  j = json::Json::object();
  j["signed_in"] = view.signed_in;
  j["email"] = json::or_null(view.email);
  j["name"] = json::or_null(view.name);
  j["avatar"] = json::or_null(view.avatar);
  j["since"] = json::or_null(view.since);
  // serialize_pending_sign_in leaves out the device code, so it never reaches the window.
  j["pending"] = view.pending ? serialize_pending_sign_in(*view.pending) : json::Json(nullptr);
}

std::string display_name(const Session& session) {
  if (session.name) {
    const std::string_view trimmed = shop::trim_white_space(*session.name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return session.email.substr(0, session.email.find('@'));
}

SessionView session_view(const AppState& state) {
  return state.current_session.read([&](const std::optional<Session>& session) {
    SessionView view;
    if (session) {
      view.signed_in = true;
      view.email = session->email;
      view.name = display_name(*session);
      view.avatar = session->avatar;
      view.since = session->since;
    }
    // sign_in is copied while current_session is still held, following the lock order, so both
    // parts come from one moment.
    view.pending = state.sign_in.copy();
    return view;
  });
}

void end_session_locked(AppState& state, std::optional<Session>& held) {
  // The file goes first, so the record is never cleared while a readable token stays on disk.
  delete_session_file();
  held.reset();
  state.library_cache.update([](auto& cache) { cache.reset(); });
}

bool end_session_if_token(AppState& state, std::string_view token) {
  return state.current_session.update([&](std::optional<Session>& held) {
    if (!held || held->token != token) return false;
    end_session_locked(state, held);
    return true;
  });
}

std::expected<void, std::string> store_new_session(AppState& state, const Session& session) {
  return state.current_session.update(
      [&](std::optional<Session>& held) -> std::expected<void, std::string> {
        // A failed save returns before `held` or the cache change.
        if (auto saved = save_session(session); !saved) return saved;
        held = session;
        state.library_cache.update([](auto& cache) { cache.reset(); });
        return {};
      });
}

void sign_out(AppState& state) {
  state.current_session.update(
      [&](std::optional<Session>& held) { end_session_locked(state, held); });
  log::info(log::kCommands, "signed out");
}

}  // namespace vm
