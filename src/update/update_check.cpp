/*
 * Checks the update feed, downloads and installs an offered release, decides whether a migration
 * holds updates back, and turns facility errors into user texts. Each state change goes through
 * change_update_state, or in the check through change_update_state_unless, so once a caller sets
 * `abandoned` the check stops publishing. check_for_update returns the offer together with the
 * updater that found it, and download_and_install_update downloads and installs through that same
 * updater. The install holds `operation_lock` for its whole run. It raises `exiting_for_update`
 * just before handing over to the updater and lowers it again if the install answers a failure.
 */
#include "update/update_check.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/ascii.hpp"
#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "lib/app.hpp"
#include "lib/run.hpp"
#include "migration/handoff.hpp"
#include "migration/journal.hpp"
#include "session/session_state.hpp"
#include "update/update_state.hpp"

namespace vm {
namespace {

// Whether the window should come forward at the next start although that start is a login start:
// the window is there, visible and not minimised, and this process was started at login.
bool window_shown_at_login_start(App& app) {
  // Only a login start can need the marker, so any other start answers false without going to the
  // main thread.
  if (!has_autostart_flag(app.args())) return false;
  // The promise is shared so the queued closure keeps its own reference to it. The calling thread
  // then blocks in get until the main thread has looked at the window.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> shown = answer->get_future();
  app.shell().run_on_main([&app, answer] {
    platform::WindowShell& shell = app.shell();
    bool yes = false;
    if (shell.has_main_window()) {
      const auto visible = shell.is_visible();
      const auto minimized = shell.is_minimized();
      // Both queries answer optionals. An unknown visibility counts as hidden and an unknown
      // minimised state counts as not minimised. Example: visible true and minimized empty gives
      // true.
      yes = visible && *visible && !(minimized && *minimized);
    }
    answer->set_value(yes);
  });
  return shown.get();
}

}  // namespace

std::string update_error_text(std::string_view error) {
  // Matching uses an ASCII-lowered copy, so "Signature" or "DNS" also match, but the answer keeps
  // the original text. The signature words are tested first: "network signature mismatch" gives
  // the signature text, not the server text.
  const std::string lowered = ascii_lower(error);
  const auto has = [&lowered](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  };
  if (has("signature") || has("minisign")) return std::string(kSignatureText);
  if (has("dns") || has("connect") || has("timed out") || has("network")) {
    return "could not reach the update server: " + std::string(error);
  }
  return std::string(error);
}

// No journal, or a completed one, means no hold. A legacy migration launch holds whatever the
// account. Otherwise the hold needs a non-zero `started`, a signed-in email and a guided account
// equal to that email, compared byte for byte.
bool migration_holds_updates(App& app) {
  // No sign-in becomes the empty string, which the later test turns into no hold.
  const std::string email = signed_in_email(app.state()).value_or(std::string());
  const auto journal = load_journal();
  if (!journal) return false;
  if (journal->complete) return false;
  if (legacy_migration_launch()) return true;
  if (journal->started == 0 || email.empty() || !journal->guided_account) return false;
  return *journal->guided_account == email;
}

std::expected<std::optional<OfferedUpdate>, std::string> check_for_update(
    App& app, const std::atomic<bool>* abandoned) {
  // Every write in the check goes through this wrapper, so setting `abandoned` silences the rest
  // of the check.
  const auto write = [&](const std::function<void(UpdateState&)>& change) {
    change_update_state_unless(app, abandoned, change);
  };

  // The hold is tested before "checking" is published, so a held check publishes only idle with
  // the hold text and clears `holding`.
  if (migration_holds_updates(app)) {
    write([](UpdateState& s) {
      s.status = "idle";
      s.holding = false;
      s.message = std::string(kCheckHoldText);
    });
    return std::nullopt;
  }

  write([](UpdateState& s) {
    s.status = "checking";
    s.message = std::nullopt;
  });
  // Taken once before the feed is asked, so every outcome below records the same time.
  const auto checked_at = static_cast<std::int64_t>(unix_now());

  // The updater stays null when preparation fails. It is kept so the offer can be downloaded and
  // installed by the same instance.
  std::shared_ptr<platform::Updater> updater;
  std::expected<std::optional<platform::UpdateOffer>, std::string> found;
  if (auto prepared = app.prepare_updater(); prepared) {
    updater = *prepared;
    found = updater->check(abandoned);
  } else {
    found = std::unexpected(prepared.error());
  }

  if (!found) {
    // An abandoned check returns the raw error, with no log line and no user text.
    if (abandoned != nullptr && abandoned->load()) return std::unexpected(found.error());
    log::warn(kUpdateLogTarget, "update check failed: {}", found.error());
    const std::string text = update_error_text(found.error());
    write([&](UpdateState& s) {
      s.status = "error";
      s.message = text;
      s.checked_at = checked_at;
    });
    return std::unexpected(text);
  }
  // With no offer, the old version and notes are cleared, so the record names no stale release.
  if (!*found) {
    write([&](UpdateState& s) {
      s.status = "up-to-date";
      s.version = std::nullopt;
      s.notes = std::nullopt;
      s.checked_at = checked_at;
    });
    return std::nullopt;
  }
  const platform::UpdateOffer& offer = **found;
  // The log line is dropped once abandoned, but the offer is still returned.
  if (abandoned == nullptr || !abandoned->load()) {
    log::info(kUpdateLogTarget, "update: {} is available (running {})", offer.version,
              offer.current_version);
  }
  write([&](UpdateState& s) {
    s.status = "available";
    s.version = offer.version;
    s.notes = offer.notes;
    s.checked_at = checked_at;
  });
  return OfferedUpdate{offer, updater};
}

std::expected<void, std::string> download_and_install_update(App& app,
                                                             const OfferedUpdate& update) {
  AppState& state = app.state();
  // 1. Held until this operation ends, whatever the outcome.
  OneLock::Permit operation = state.operation_lock.acquire();

  // 2. A move that began meanwhile holds the update back.
  if (migration_holds_updates(app)) {
    // A hold found here leaves version and progress as they were and answers success, so the
    // caller sees done with nothing installed.
    change_update_state(app, [](UpdateState& s) {
      s.status = "idle";
      s.message = std::string(kInstallHoldText);
    });
    return {};
  }

  // 3. The download begins.
  change_update_state(app, [&](UpdateState& s) {
    s.status = "downloading";
    s.version = update.offer.version;
    s.received = 0;
    s.total = std::nullopt;
    s.message = std::nullopt;
  });
  // The callback adds each chunk's length to `received`. `last_published` limits how often that
  // total reaches the record.
  std::uint64_t received = 0;
  std::mutex progress_mutex;
  Runtime::TimePoint last_published = app.runtime().now();

  // 4. Progress at most every 100 ms. The update lands in a file beside the program, removed
  // again on every way out but a successful install.
  auto downloaded = update.updater->download(
      update.offer, [&](std::size_t length, std::optional<std::uint64_t> declared) {
        received += length;
        std::lock_guard lock(progress_mutex);
        const Runtime::TimePoint now = app.runtime().now();
        // A chunk arriving less than 100 ms after the last publication is counted but not
        // published. Example: for chunks 40 ms and 120 ms after the start, only the second
        // publishes, and its `received` includes both lengths.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_published) <
            std::chrono::milliseconds(100)) {
          return;
        }
        last_published = now;
        change_update_state(app, [&](UpdateState& s) {
          s.received = received;
          // `total` is whatever the server declared with that chunk, possibly none.
          s.total = declared;
        });
      });

  // 5. A failed download or signature.
  if (!downloaded) {
    const std::string text = update_error_text(downloaded.error());
    change_update_state(app, [&](UpdateState& s) {
      s.status = "error";
      s.message = text;
    });
    return std::unexpected(text);
  }

  // 6.-7.
  change_update_state(app, [&](UpdateState& s) {
    s.status = "installing";
    // After a complete download the received count is both progress and total, so the record shows
    // it finished whatever had been declared.
    s.received = received;
    s.total = received;
  });
  log::info(kUpdateLogTarget, "update: installing {}", update.offer.version);
  // Raised before the install hands over, and lowered again only if the install answers a failure.
  state.exiting_for_update.exchange(true);

  // 8. The marker that brings the window forward at the next start.
  if (window_shown_at_login_start(app)) {
    std::error_code ec;
    // Errors creating the directory and writing the file are ignored. The marker is written as an
    // empty file.
    std::filesystem::create_directories(data_dir(), ec);
    (void)files::write_direct(show_next_start_path(), "");
  }

  // 9. The facility installs and ends the program; one that returns leaves the ending to the
  // shell.
  auto installed = update.updater->install(update.offer, *downloaded);
  if (installed) {
    // A successful install that returns ends the program through the shell with code 0.
    app.shell().exit(0);
    return {};
  }

  // 10.
  state.exiting_for_update.exchange(false);
  // The failure text is published and answered in the same way as a failed download.
  const std::string text = update_error_text(installed.error());
  change_update_state(app, [&](UpdateState& s) {
    s.status = "error";
    s.message = text;
  });
  return std::unexpected(text);
}

}  // namespace vm
