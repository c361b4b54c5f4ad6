// The account commands: the session view, device-code sign-in, refresh, sign-out and the
// library.
#include "commands/dispatcher.hpp"
#include "install/keeper.hpp"
#include "lib/app.hpp"
#include "report/reports.hpp"
#include "session/device_sign_in.hpp"
#include "session/session_state.hpp"
#include "shop/library.hpp"

namespace vm {
namespace {

CommandResult session_state(App& app, const Args&) {
  return json::Json(session_view(app.state()));
}

CommandResult sign_out_command(App& app, const Args&) {
  sign_out(app.state());
  // Sent without a bearer token: no session is left.
  report::spawn_report(app, "heartbeat");
  return nullptr;
}

CommandResult sign_in_start_command(App& app, const Args& args) {
  const SignInStartArgs start{
      .intent = args.opt_text("intent"),
      .via = args.opt_text("via"),
      .email = args.opt_text("email"),
  };
  return sign_in_start(app, start, system_unix_seconds);
}

CommandResult sign_in_poll_command(App& app, const Args&) {
  auto answer = sign_in_poll(app.state(), system_unix_seconds);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // "ok" is answered only once the new session is stored.
  if (answer->status == "ok") report::spawn_report(app, "heartbeat");
  return json::Json(*answer);
}

CommandResult sign_in_cancel_command(App& app, const Args&) {
  sign_in_cancel(app.state());
  return nullptr;
}

CommandResult session_refresh_command(App& app, const Args&) {
  return json::Json(session_refresh(app.state()));
}

CommandResult library(App& app, const Args&) {
  auto library = shop::library_command(app.state());
  if (!library) return std::unexpected(std::move(library.error()));
  // A first list of kept apps for the window, before the keeper's first pass has ended.
  install::start_seed_apps_state(app);
  return json::Json(*library);
}

}  // namespace

std::vector<CommandEntry> session_commands() {
  return {
      {"session_state", RunMode::InPlace, session_state},
      {"sign_out", RunMode::InPlace, sign_out_command},
      {"sign_in_start", RunMode::Task, sign_in_start_command},
      {"sign_in_poll", RunMode::Task, sign_in_poll_command},
      {"sign_in_cancel", RunMode::InPlace, sign_in_cancel_command},
      {"session_refresh", RunMode::Task, session_refresh_command},
      {"library", RunMode::Task, library},
  };
}

}  // namespace vm
