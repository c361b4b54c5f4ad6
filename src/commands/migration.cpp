// Commands of the move from the old manager.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "install/arp.hpp"
#include "install/install_core.hpp"
#include "lib/app.hpp"
#include "migration/finish.hpp"
#include "migration/handoff.hpp"
#include "migration/legacy_values.hpp"
#include "migration/status.hpp"
#include "migration/verification.hpp"
#include "session/session_state.hpp"
#include "shop/client/requests.hpp"
#include "shop/library.hpp"

namespace vm {
namespace {

// The shop endpoint behind migration_account. The same path serves both the request for a code and
// the check of one; which it is depends only on whether the body carries "code".
constexpr std::string_view kAccountPath = "/api/desktop/auth/account";

// Answered with kind "account" by guided_step and migration_finish when the journal's guided
// account is not the signed-in e-mail. When no e-mail is known, an empty string is compared.
constexpr std::string_view kConfirmAccountText = "Confirm this account to resume your move.";
constexpr std::string_view kStepProductsChangedText =
    "Your installed products changed. Your old Manager has been kept.";
constexpr std::string_view kMoveCompleteText = "Your move is complete.";
constexpr std::string_view kCloseAppsText =
    "Finish your flight and close Halvex and the old Manager. Setup will continue automatically.";
constexpr std::string_view kCloseOldManagerText =
    "Your apps are ready. Close the old Manager to finish your move automatically.";
constexpr std::string_view kEditionInstalledText = "{} is installed. Setup continues.";
constexpr std::string_view kFinishedText = "Your move is complete. Your settings are preserved.";

// The retirement of the old manager over this program's own facilities.
std::unique_ptr<LegacyRetirement> retirement_layer(App& app) {
  // Builds a new retirement object on each call. Callers keep it alive in a unique_ptr for just
  // the one operation, which must outlast any FinishFacilities that refers to it.
  return make_legacy_retirement(app.registry(), app.processes(), app.authenticode());
}

// Runs `job` (answering a view or an error text) as a blocking job; both an abnormal end of the
// job and its error text are kind "io".
template <class F>
CommandResult view_job(App& app, F&& job) {
  std::expected<MigrationView, std::string> view;
  // Exceptions from the job or from `blocking` itself are caught here and described from
  // current_exception, so nothing escapes to the dispatcher.
  try {
    view = app.runtime().blocking(std::forward<F>(job));
  } catch (...) {
    return std::unexpected(
        command_error("io", install::describe_job_failure(std::current_exception())));
  }
  // A job that answers its own error text gets the same kind "io" as a thrown one. Only a
  // successful view is turned into JSON.
  if (!view) return std::unexpected(command_error("io", view.error()));
  return json::Json(*view);
}

CommandResult migration_view(App& app, const Args&) {
  // Takes no lock: it only reads the status.
  return view_job(app, [] { return migration_status(); });
}

CommandResult migration_request(App& app, const Args&) {
  // The flag is set before the handoff is emitted, so it stays true even when emitting fails.
  migration_requested = true;
  if (auto sent = emit_migration_handoff(app); !sent) {
    return std::unexpected(command_error("migration", sent.error()));
  }
  // Success answers JSON null.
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
  // The body always has "email"; "code" is added only when the caller gave one.
  auto answer = shop::send_shop_request(shop::shop_post_json(app.state(), kAccountPath, body));
  if (!answer) return std::unexpected(shop::shop_error_to_command_error(answer.error()));
  // The shop's answer must parse strictly. Anything else becomes a Decode shop error and goes
  // through the same mapping as a failed request.
  auto parsed = json::parse_strict(*answer);
  if (!parsed) {
    return std::unexpected(shop::shop_error_to_command_error(
        shop::ShopError(shop::ShopError::Decode{std::move(parsed.error())})));
  }
  return std::move(*parsed);
}

CommandResult migration_start(App& app, const Args&) {
  // Sign-in is checked before the lock is taken, so a signed-out call fails at once instead of
  // waiting for another operation.
  if (auto signed_in = require_signed_in(app.state()); !signed_in) {
    return std::unexpected(std::move(signed_in.error()));
  }
  // The permit lives until the function returns, and view_job returns only with the job's result,
  // so the whole start runs under operation_lock.
  const OneLock::Permit permit = app.state().operation_lock.acquire();
  return view_job(app, [&app] {
    const std::unique_ptr<LegacyRetirement> retirement = retirement_layer(app);
    return start_migration(*retirement);
  });
}

// Binds the move to the signed-in account (starting it when needed), or pauses it. Runs inline on
// its task while holding the lock, the inspection of a first start included.
CommandResult migration_guide(App& app, const Args& args) {
  const bool enabled = args.boolean("enabled");
  AppState& state = app.state();
  // Here the lock is taken before the sign-in check, so pausing and binding both wait for any
  // running operation.
  const OneLock::Permit permit = state.operation_lock.acquire();
  std::optional<std::string> account;
  // With `enabled` false, `account` stays empty, and passing an empty account is what pauses the
  // move.
  if (enabled) {
    if (auto signed_in = require_signed_in(state); !signed_in) {
      return std::unexpected(std::move(signed_in.error()));
    }
    account = signed_in_email(state);
    // Being signed in is not enough: without a known e-mail there is no account to bind, and that
    // case is kind "signed-out".
    if (!account) return std::unexpected(command_error("signed-out", "Sign in first"));
  }
  // The temporary retirement object lives to the end of this full expression, which covers the
  // call.
  auto view = set_guided_account(account, *retirement_layer(app));
  if (!view) return std::unexpected(command_error("io", view.error()));
  return json::Json(*view);
}

// The view after a step, its phase and sentence, and the editions verified at that moment.
CommandResult advance_answer(App& app, MigrationView view, std::string_view phase,
                             std::string message) {
  MigrationAdvance answer;
  // Readiness is read from the registry when the answer is built, so an edition installed in this
  // step already counts.
  answer.ready = ready_products(app.registry(), view.journal.products);
  answer.view = std::move(view);
  answer.phase = phase;
  answer.message = std::move(message);
  return json::Json(answer);
}

CommandResult advance_answer(App& app, std::string_view phase, std::string message) {
  // This overload reads the status again, so the view includes whatever the step just changed.
  auto view = migration_status();
  if (!view) return std::unexpected(command_error("io", view.error()));
  return advance_answer(app, std::move(*view), phase, std::move(message));
}

FinishFacilities finish_facilities(App& app, LegacyRetirement& retirement) {
  // The facilities keep references to the app's registry and authenticode and to `retirement`. The
  // caller keeps all of them alive until the finish returns.
  return FinishFacilities{app.registry(), app.authenticode(), retirement,
                          [&app]() -> std::expected<std::string, std::string> {
                            // The program path given to the finish is the app's signed program
                            // file when one is set, otherwise exe_path_text's answer.
                            if (const auto& stand_in = app.signed_program_file())
                              return display_path(*stand_in);
                            return exe_path_text();
                          }};
}

// One step of the guided move, with `operation_lock` held: install the next edition that is not
// ready, wait while an app or the old manager runs, or finish.
CommandResult guided_step(App& app) {
  AppState& state = app.state();
  // The token is needed later for fetch_library. A signed-out call stops here before the journal
  // is read.
  auto token = require_signed_in(state);
  if (!token) return std::unexpected(std::move(token.error()));
  auto journal = load_journal();
  if (!journal) return std::unexpected(command_error("io", journal.error()));
  if (!is_guided_account(*journal, signed_in_email(state).value_or(std::string()))) {
    return std::unexpected(command_error("account", kConfirmAccountText));
  }
  // A completed journal is answered before the product and library checks, so a finished move
  // needs no shop request.
  if (journal->complete) return advance_answer(app, "complete", std::string(kMoveCompleteText));
  // Kind "migration". migration_advance then pauses the move, and the account must resume it.
  if (!products_unchanged(*journal)) {
    return std::unexpected(command_error("migration", kStepProductsChangedText));
  }
  auto fetched = shop::fetch_library(state, *token);
  if (!fetched) return std::unexpected(shop::shop_error_to_command_error(fetched.error()));
  auto library = std::make_shared<const shop::Library>(std::move(*fetched));
  // Every journal product must be owned in the freshly fetched library. The first one that is not
  // fails the step before anything is saved or installed.
  for (const std::string& slug : journal->products) {
    if (!owns_migration_product(*library, slug)) {
      return std::unexpected(command_error("io", unconfirmed_product_message(slug)));
    }
  }
  if (auto saved = save_journal(*journal); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  // The cache gets the same shared library object this step uses.
  state.library_cache.update([&](auto& cache) { cache = library; });

  // At most one edition is installed per step. For example, with products {a, b} where a is ready,
  // this step installs b and answers "setting-up"; the next call finds both ready and goes on to
  // the finish.
  for (const std::string& slug : journal->products) {
    if (is_product_ready(app.registry(), slug)) continue;
    auto row = migration_product(slug);
    if (!row) return std::unexpected(command_error("io", row.error()));
    // Both the product's own app and the old manager must be closed before installing. Otherwise
    // the step answers "waiting" and installs nothing.
    if (install::any_exe_running(app.processes(), {row->app, kOldManagerApp})) {
      return advance_answer(app, "waiting", std::string(kCloseAppsText));
    }
    // A slot that cannot be claimed fails with its own error, unchanged.
    auto slot = install::InstallSlot::claim(state, slug);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto installed =
        install::install_from_library(app, std::move(*slot), std::nullopt, std::nullopt);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return advance_answer(app, "setting-up",
                          fmt::format(fmt::runtime(kEditionInstalledText), row->display_name));
  }
  // All editions are ready, but the finish still waits until the old manager has exited.
  if (install::is_exe_running(app, kOldManagerApp)) {
    return advance_answer(app, "waiting", std::string(kCloseOldManagerText));
  }
  const std::unique_ptr<LegacyRetirement> retirement = retirement_layer(app);
  // The finish uses the library fetched and checked in this same step.
  auto finished = finish_migration(*library, finish_facilities(app, *retirement));
  if (!finished) return std::unexpected(command_error("io", finished.error()));
  // The view comes from the finish itself rather than from a new status read.
  return advance_answer(app, std::move(*finished), "complete", std::string(kFinishedText));
}

// One guided step; any failure pauses the move, so the account must resume it.
CommandResult migration_advance(App& app, const Args&) {
  // The lock covers both the step and the pause below, so no other operation runs between a
  // failure and the pause.
  const OneLock::Permit permit = app.state().operation_lock.acquire();
  CommandResult answer = guided_step(app);
  if (answer) return answer;
  // Any failed step pauses the move by clearing the guided account. If pausing fails too, its "io"
  // error is answered instead of the step's.
  if (auto paused = set_guided_account(std::nullopt, *retirement_layer(app)); !paused) {
    return std::unexpected(command_error("io", paused.error()));
  }
  return answer;
}

// The finish on request. A failure does not pause the move.
CommandResult migration_finish(App& app, const Args&) {
  AppState& state = app.state();
  auto token = require_signed_in(state);
  if (!token) return std::unexpected(std::move(token.error()));
  // As in migration_start, sign-in is checked before the lock is taken.
  const OneLock::Permit permit = state.operation_lock.acquire();
  auto journal = load_journal();
  if (!journal) return std::unexpected(command_error("io", journal.error()));
  if (!is_guided_account(*journal, signed_in_email(state).value_or(std::string()))) {
    return std::unexpected(command_error("account", kConfirmAccountText));
  }
  // Unlike guided_step, this path does not check for changed products, ownership or a completed
  // move. It saves no journal and does not update the library cache.
  auto library = shop::fetch_library(state, *token);
  if (!library) return std::unexpected(shop::shop_error_to_command_error(library.error()));
  const std::unique_ptr<LegacyRetirement> retirement = retirement_layer(app);
  auto view = finish_migration(*library, finish_facilities(app, *retirement));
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
      {"migration_advance", RunMode::Task, migration_advance},
      {"migration_finish", RunMode::Task, migration_finish},
  };
}

}  // namespace vm
