// Commands of the move from the old manager.
#include "commands/dispatcher.hpp"
#include "install/install_core.hpp"
#include "lib/app.hpp"
#include "migration/handoff.hpp"
#include "migration/status.hpp"
#include "session/session_state.hpp"
#include "shop/client/requests.hpp"

namespace vm {
namespace {

constexpr std::string_view kAccountPath = "/api/desktop/auth/account";

// Runs `job` (answering a view or an error text) as a blocking job; both an abnormal end of the
// job and its error text are kind "io".
template <class F>
CommandResult view_job(App& app, F&& job) {
  std::expected<MigrationView, std::string> view;
  try {
    view = app.runtime().blocking(std::forward<F>(job));
  } catch (...) {
    return std::unexpected(
        command_error("io", install::describe_job_failure(std::current_exception())));
  }
  if (!view) return std::unexpected(command_error("io", view.error()));
  return json::Json(*view);
}

CommandResult migration_view(App& app, const Args&) {
  return view_job(app, [] { return migration_status(); });
}

CommandResult migration_request(App& app, const Args&) {
  migration_requested = true;
  if (auto sent = emit_migration_handoff(app); !sent) {
    return std::unexpected(command_error("migration", sent.error()));
  }
  return nullptr;
}

CommandResult migration_handoff_ready(App&, const Args&) {
  if (auto written = write_handoff_ready(); !written) {
    return std::unexpected(command_error("io", written.error()));
  }
  return nullptr;
}

// Asks the shop to e-mail a code to the address, or checks the code; the shop's answer (its
// `next` step) goes to the window unchanged. The session's token is never sent with it.
CommandResult migration_account(App& app, const Args& args) {
  json::Json body = json::Json::object();
  body["email"] = args.text("email");
  if (auto code = args.opt_text("code")) body["code"] = *code;
  auto answer = shop::send_shop_request(shop::shop_post_json(app.state(), kAccountPath, body));
  if (!answer) return std::unexpected(shop::shop_error_to_command_error(answer.error()));
  auto parsed = json::parse_strict(*answer);
  if (!parsed) {
    return std::unexpected(shop::shop_error_to_command_error(
        shop::ShopError(shop::ShopError::Decode{std::move(parsed.error())})));
  }
  return std::move(*parsed);
}

CommandResult migration_start(App& app, const Args&) {
  if (auto signed_in = require_signed_in(app.state()); !signed_in) {
    return std::unexpected(std::move(signed_in.error()));
  }
  const OneLock::Permit permit = app.state().operation_lock.acquire();
  return view_job(app, [] { return start_migration(); });
}

// Binds the move to the signed-in account (starting it when needed), or pauses it. Runs inline on
// its task while holding the lock, the inspection of a first start included.
CommandResult migration_guide(App& app, const Args& args) {
  const bool enabled = args.boolean("enabled");
  AppState& state = app.state();
  const OneLock::Permit permit = state.operation_lock.acquire();
  std::optional<std::string> account;
  if (enabled) {
    if (auto signed_in = require_signed_in(state); !signed_in) {
      return std::unexpected(std::move(signed_in.error()));
    }
    account = state.current_session.read([](const std::optional<Session>& session) {
      return session ? std::optional<std::string>(session->email) : std::nullopt;
    });
    if (!account) return std::unexpected(command_error("signed-out", "Sign in first"));
  }
  auto view = set_guided_account(account);
  if (!view) return std::unexpected(command_error("io", view.error()));
  return json::Json(*view);
}

}  // namespace

std::vector<CommandEntry> migration_commands() {
  return {
      {"migration_view", RunMode::Task, migration_view},
      {"migration_handoff_ready", RunMode::InPlace, migration_handoff_ready},
      {"migration_request", RunMode::InPlace, migration_request},
      {"migration_account", RunMode::Task, migration_account},
      {"migration_start", RunMode::Task, migration_start},
      {"migration_guide", RunMode::Task, migration_guide},
  };
}

}  // namespace vm
