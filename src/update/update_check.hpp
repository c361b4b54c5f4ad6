#pragma once
// The manager's own update: the check of the update feed, the download with progress, the
// install (which ends the program), the migration hold and the user texts of failures. Callers
// hold `update_lock` for the whole check and install; the install also waits for
// `operation_lock` (always after `update_lock`).
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater.hpp"

namespace vm {
class App;

inline constexpr std::string_view kUpdateLogTarget = "velmora_manager_lib::update";

inline constexpr std::string_view kCheckHoldText =
    "Manager updates resume after migration finishes or is paused and Manager is reopened.";
inline constexpr std::string_view kInstallHoldText =
    "Finish or pause migration before updating Manager.";
inline constexpr std::string_view kSignatureText =
    "the update's signature did not verify, so it was not installed";

// A release the feed offers, with the facility that found it (the download and the install go
// through the same one).
struct OfferedUpdate {
  platform::UpdateOffer offer;
  std::shared_ptr<platform::Updater> updater;
};

// The user text of a facility's error: the signature text when the error speaks of "signature"
// or "minisign", "could not reach the update server: " + the text when it speaks of "dns",
// "connect", "timed out" or "network" (ASCII letter case ignored), else the text unchanged.
std::string update_error_text(std::string_view error);

// Whether a move from the old manager holds updates back.
bool migration_holds_updates(App& app);

// None (nothing newer, or a migration hold), the offered update, or a failure's user text. Every
// step is published. With `abandoned` set (by the caller, under the update state's mutex) the
// check writes nothing more and its requests stop.
std::expected<std::optional<OfferedUpdate>, std::string> check_for_update(
    App& app, const std::atomic<bool>* abandoned = nullptr);

// Downloads, verifies and installs the offered update. A successful install ends the program and
// does not return; done (nothing installed) when a migration hold is found; else the failure's
// user text.
std::expected<void, std::string> download_and_install_update(App& app, const OfferedUpdate& update);

}  // namespace vm
