/*
 * Runs an install from the shop library from start to finish. InstallSlot::claim registers one
 * cancel flag per slug in `installs`, and the slot's destructor removes it. install_from_library
 * checks sign-in and the migration guards, gets a fresh enough library through
 * library_for_install, finds the item and hands a context to dispatch_install. dispatch_install
 * picks the shop download or the release feed pipeline, saves the result and emits the final
 * progress. Afterwards the outcome goes through install_outcome_report and, on success, the split
 * cleanup runs.
 */
#include "install/install_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "install/arp.hpp"
#include "install/download.hpp"
#include "install/feed_install.hpp"
#include "install/progress.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "migration/legacy_values.hpp"
#include "report/reports.hpp"
#include "session/session_state.hpp"
#include "shop/client/shop_error.hpp"

namespace vm::install {
namespace {

// An error ending with this text is not reported; see install_outcome_report.
constexpr std::string_view kProgramOpenSuffix = "is open; close it and try again";
constexpr std::size_t kReportDetailChars = 300;

// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    const auto cp = decode_utf8_at(text, i);
    // A byte that does not decode counts as one character, so the loop always moves forward; "aé"
    // cut at 1 keeps "a".
    i += cp ? cp->length : 1;
  }
  return std::string(text.substr(0, i));
}

// The migration guards, for a product of the migration table whose app still has a legacy
// edition on this PC.
std::expected<void, CommandError> migration_guards(App& app, std::string_view slug,
                                                   const std::string& email) {
  // Products outside the migration table, or with no legacy edition installed, pass with no
  // further checks.
  if (!migration_product(slug) || no_legacy_install(app, slug)) return {};
  if (is_exe_running(app, kOldManagerApp)) {
    return std::unexpected(command_error("io", kOldManagerRunningText));
  }
  auto journal = load_journal();
  if (!journal) return std::unexpected(command_error("io", journal.error()));
  // Confirmed only for a journal that has started and is not complete, whose guided account is the
  // signed-in address and which lists this slug; an empty address is never confirmed.
  const bool confirmed = journal->started > 0 && !journal->complete && !email.empty() &&
                         journal->guided_account == email &&
                         std::find(journal->products.begin(), journal->products.end(), slug) !=
                             journal->products.end();
  if (!confirmed) return std::unexpected(command_error("io", kMoveNotConfirmedText));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const shop::Library>, CommandError> library_for_install(
    AppState& state, const std::string& token, std::uint64_t now) {
  std::shared_ptr<const shop::Library> cached = state.library_cache.copy();
  // A fresh cached library is returned without a request, even if it was fetched under another
  // token.
  if (cached && library_is_fresh(cached->fetched_at, now)) return cached;
  auto fetched = shop::fetch_library(state, token);
  if (!fetched) return std::unexpected(shop::shop_error_to_command_error(fetched.error()));
  auto library = std::make_shared<const shop::Library>(std::move(*fetched));
  // The fetched library is cached only while the same token is still signed in, so a library
  // fetched for a session that has since ended reaches this caller but is not kept.
  state.current_session.read([&](const std::optional<Session>& session) {
    if (session && session->token == token) {
      state.library_cache.update([&](auto& cache) { cache = library; });
    }
  });
  return library;
}

std::string describe_job_failure(std::exception_ptr failure) {
  try {
    // Rethrows only to read the message; an exception not derived from std::exception gives the
    // plain text.
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return fmt::format("the background job failed: {}", e.what());
  } catch (...) {
    return "the background job failed";
  }
}

bool library_is_fresh(std::int64_t fetched_at, std::uint64_t now) {
  const std::int64_t signed_now =
      now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
  // A fetch time at or after now, as after a clock set back, counts as fresh; otherwise the
  // unsigned difference is exact even for a negative fetch time: -1 and 5 give 6, which is fresh
  // while it is at most kLibraryMaxAgeSeconds.
  if (fetched_at >= signed_now) return true;
  // No overflow: fetched_at < signed_now here.
  return static_cast<std::uint64_t>(signed_now) - static_cast<std::uint64_t>(fetched_at) <=
         static_cast<std::uint64_t>(kLibraryMaxAgeSeconds);
}

std::optional<shop::LibraryItem> find_library_item(const AppState& state, std::string_view slug) {
  // Only the cached library is searched and nothing is fetched; with no cache the answer is empty.
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  if (!library) return std::nullopt;
  for (const shop::LibraryItem& item : library->items) {
    if (item.product.slug == slug) return item;
  }
  return std::nullopt;
}

bool is_installing(const std::map<std::string, CancelFlag>& installs, std::string_view slug) {
  return installs.find(std::string(slug)) != installs.end();
}

CancelFlag end_install_slot(Guarded<std::map<std::string, CancelFlag>>& installs,
                            std::string_view slug) {
  return installs.update([&](auto& map) -> CancelFlag {
    const auto it = map.find(std::string(slug));
    // A slot already ended answers a null flag, so ending it a second time changes nothing.
    if (it == map.end()) return nullptr;
    CancelFlag flag = std::move(it->second);
    map.erase(it);
    return flag;
  });
}

std::expected<InstallSlot, CommandError> InstallSlot::claim(AppState& state,
                                                            std::string_view slug) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // try_emplace inserts only when the slug is absent, so a second claim for the same slug fails
  // instead of replacing the first flag.
  const bool registered = state.installs.update(
      [&](auto& map) { return map.try_emplace(std::string(slug), flag).second; });
  if (!registered) return std::unexpected(command_error("invalid", kAlreadyInstallingText));
  return InstallSlot(state, std::string(slug), std::move(flag));
}

InstallSlot::InstallSlot(AppState& state, std::string slug, CancelFlag flag)
    : state_(&state), slug_(std::move(slug)), flag_(std::move(flag)) {}

InstallSlot::InstallSlot(InstallSlot&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      slug_(std::move(other.slug_)),
      flag_(std::move(other.flag_)) {}

InstallSlot::~InstallSlot() {
  // Removes the slug from `installs`, which lets the next claim for it succeed.
  if (state_ != nullptr) end_install_slot(state_->installs, slug_);
}

std::optional<InstallReport> install_outcome_report(
    std::string_view slug, const std::optional<std::string>& earlier_version,
    const std::expected<InstalledProduct, std::string>& result) {
  if (result) {
    // Success reports "update" when a version was installed before, else "install".
    return InstallReport{earlier_version ? "update" : "install", std::string(slug), result->version,
                         std::nullopt};
  }
  const std::string& error = result.error();
  // Cancellations and the program-open refusal are not reported; other failures carry the earlier
  // version and at most 300 code points of the error.
  if (error == "cancelled" || error.ends_with(kProgramOpenSuffix)) return std::nullopt;
  return InstallReport{"failed", std::string(slug), earlier_version,
                       first_chars(error, kReportDetailChars)};
}

void report_install_outcome(App& app, std::string_view slug,
                            const std::optional<std::string>& earlier_version,
                            const std::expected<InstalledProduct, std::string>& result) {
  std::optional<InstallReport> decided = install_outcome_report(slug, earlier_version, result);
  if (!decided) return;
  report::spawn_report(app, std::move(decided->event),
                       report::ReportProduct{std::move(decided->slug), std::move(decided->version),
                                             std::move(decided->detail)});
}

std::expected<InstalledProduct, std::string> dispatch_install(
    const std::optional<std::string>& sim, const std::optional<std::filesystem::path>& folder,
    const InstallContext& ctx, const shop::LibraryItem& item, bool background) {
  // A chosen folder is refused for background installs and for shop downloads, so it only ever
  // reaches a foreground feed install.
  if (folder && (background || item.download)) {
    return std::unexpected(std::string(kNoProgramFoldersText));
  }
  const std::string& slug = item.product.slug;

  std::expected<InstalledProduct, std::string> result;
  // A shop download wins when the item offers both.
  if (item.download) {
    result = install_shop_download(sim, ctx, item, *item.download);
  } else if (item.install) {
    result = install_from_feed(folder, ctx, item, *item.install, background);
  } else {
    result = std::unexpected(std::string(kNoCompatibleFileText));
  }

  if (result) {
    // A failure to save the installed record turns the whole install into a failure and gets the
    // failed progress below.
    if (auto saved = upsert_installed(*result); !saved) {
      result = std::unexpected(saved.error());
    } else {
      emit_install_progress(
          ctx.app, InstallProgress{slug, std::string(kStageDone), 0, std::nullopt, result->path});
      return result;
    }
  }
  // Reached only on failure: "cancelled" gets its own stage, and any other error becomes the
  // failed stage's text.
  if (result.error() == "cancelled") {
    emit_install_progress(ctx.app, InstallProgress{slug, std::string(kStageCancelled), 0,
                                                   std::nullopt, std::nullopt});
  } else {
    emit_install_progress(
        ctx.app, InstallProgress{slug, std::string(kStageFailed), 0, std::nullopt, result.error()});
  }
  return result;
}

std::expected<InstalledProduct, CommandError> install_from_library(
    App& app, InstallSlot slot, const std::optional<std::string>& sim,
    const std::optional<std::filesystem::path>& folder) {
  AppState& state = app.state();
  const std::string slug = slot.slug();

  // Cancelled while it waited for its turn: nothing is fetched.
  if (slot.cancelled()) {
    // The slot is still ended by its destructor on this return.
    log::info(log::kCommands, "install {}: cancelled before it started", slug);
    emit_install_progress(
        app, InstallProgress{slug, std::string(kStageCancelled), 0, std::nullopt, std::nullopt});
    return std::unexpected(command_error("cancelled", "cancelled"));
  }

  // 1-2: the user and their e-mail address.
  auto token = require_signed_in(state);
  if (!token) return std::unexpected(std::move(token.error()));
  // An unknown address becomes empty, which the migration guards never confirm.
  const std::string email = signed_in_email(state).value_or(std::string());

  // 3: the migration guards.
  if (auto guarded = migration_guards(app, slug, email); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }

  // 4-5: the library and the item.
  auto library = library_for_install(state, *token, unix_now());
  if (!library) return std::unexpected(std::move(library.error()));
  std::optional<shop::LibraryItem> item;
  for (const shop::LibraryItem& candidate : (*library)->items) {
    if (candidate.product.slug == slug) {
      item = candidate;
      break;
    }
  }
  if (!item) return std::unexpected(command_error("invalid", kNotInLibraryText));

  if (!state.download_client) {
    return std::unexpected(command_error("io", "the Manager has no download client"));
  }

  // 7-9: the earlier version, the pipeline, the slot ends.
  const std::optional<InstalledProduct> earlier = find_installed(slug);
  const std::optional<std::string> earlier_version =
      earlier ? std::optional(earlier->version) : std::nullopt;
  std::expected<InstalledProduct, std::string> result;
  {
    // Moved into this block so the slot ends as soon as the pipeline returns, before the report
    // and the cleanup; from then on another install of the slug can be claimed.
    const InstallSlot running = std::move(slot);
    const InstallContext ctx{app, *state.download_client, state.shop_url, *token, running.flag()};
    // Never a background install on this path.
    result = dispatch_install(sim, folder, ctx, *item, false);
  }

  // 10: the usage report.
  report_install_outcome(app, slug, earlier_version, result);

  // 11-12.
  if (!result) {
    if (result.error() == "cancelled")
      return std::unexpected(command_error("cancelled", "cancelled"));
    return std::unexpected(command_error("io", result.error()));
  }
  // The cleanup runs on the current cached library and only after a success; its failure is only
  // logged and the install still succeeds.
  if (const std::shared_ptr<const shop::Library> cached = state.library_cache.copy()) {
    if (auto cleaned = msfs_split_cleanup(app, cached->items); !cleaned) {
      log::warn(log::kCommands, "MSFS split cleanup: {}", cleaned.error());
    }
  }
  return std::move(*result);
}

}  // namespace vm::install
