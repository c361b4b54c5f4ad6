#pragma once
// What the window's app row asks of a companion app: its status (installed and latest version,
// running, installing, the keeper's word, where a new install would go) and the choice of
// another install folder through the folder picker.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"

namespace vm {
class App;
}

namespace vm::install {

// The refusal while an install or uninstall of the app runs.
inline constexpr std::string_view kInstallRunsText =
    "wait for this program's installation to finish";

// How long a release-feed answer serves `app_status` without asking the feed again.
inline constexpr std::chrono::seconds kFeedAnswerMaxAge{600};

// `app_status`: the `AppStatus` object. Without `ask_feed` no request is made.
std::expected<json::Json, CommandError> app_status(App& app, std::string_view slug, bool ask_feed);

// The install folder chosen in the dialog once it passed the checks, none when the dialog was
// closed without a choice, or the refusal text. Runs on the blocking pool.
std::expected<std::optional<std::filesystem::path>, std::string> pick_app_folder_job(
    App& app, std::string_view app_name, std::string_view display_name);

// `pick_app_install_location`: the chosen install folder (remembered for the slug in memory), or
// none when the dialog was closed.
std::expected<std::optional<std::filesystem::path>, CommandError> pick_app_install_location(
    App& app, std::string_view slug);

}  // namespace vm::install
