#pragma once
// Install folders of the simulators: the folder the user chose ("saved", kept in `locations` of
// the settings) or else the one found on this PC ("detected"), the place a zip product goes inside
// it, and the checks of a folder chosen with the folder picker. Nothing is cached: every lookup
// reads the settings and the simulators' files again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/settings.hpp"
#include "commands/command_error.hpp"
#include "install/sims.hpp"

namespace vm::platform {
class FolderPicker;
}
namespace vm::shop {
struct Product;
}

namespace vm::install {

enum class FolderSource { Saved, Detected };
// "saved" or "detected".
std::string_view source_word(FolderSource source);

struct ResolvedFolder {
  std::filesystem::path folder;
  FolderSource source = FolderSource::Detected;
  bool operator==(const ResolvedFolder&) const = default;
};

// The saved folder when it still is a folder, else the detected one, else none (also for any id
// outside `supported_sims`).
std::optional<ResolvedFolder> resolve_sim_folder(std::string_view id, const Settings& settings,
                                                 const SimEnv& env);
// The same with the settings file and the system's folders read now.
std::optional<ResolvedFolder> resolve_sim_folder(std::string_view id);

// One simulator's folder as the window shows it.
struct SimLocation {
  std::string sim;
  std::string label;
  std::optional<std::string> folder;
  std::string source;  // "saved", "detected" or "none"
  bool operator==(const SimLocation&) const = default;
};
void to_json(json::Json& j, const SimLocation& l);

SimLocation install_location_of(std::string_view id);
// The three simulators' locations, in `supported_sims` order.
json::Json install_locations_job();

// Where a zip product of a simulator goes, and how that place is named for people.
struct InstallTarget {
  std::filesystem::path folder;
  std::string what;
  bool operator==(const InstallTarget&) const = default;
};

// The place inside a resolved simulator folder for a product kind (no checks of the id).
InstallTarget install_target_in(std::string_view id, std::string_view kind,
                                const std::filesystem::path& sim_folder);
// Checks the product's simulators, the id and the folder; the error is the text for the user.
std::expected<InstallTarget, std::string> resolve_install_target(const shop::Product& product,
                                                                 std::string_view id);

// "Choose the {} folder the Manager installs into".
std::string pick_dialog_title(std::string_view id);
// A last path component that names a Community folder itself: "community..." (ASCII letter case
// ignored), at least 9 bytes.
bool is_community_folder_name(std::string_view last_component);
// The folder to save for a folder chosen in the dialog, or the refusal text.
std::expected<std::filesystem::path, std::string> check_picked_folder(
    std::string_view id, const std::filesystem::path& chosen);
// The dialog and the checks: the folder to save, none when the dialog was dismissed, or a failure
// (kind "invalid" for a refused folder, "io" when no dialog could be shown). Blocks.
std::expected<std::optional<std::filesystem::path>, CommandError> pick_sim_folder_job(
    platform::FolderPicker& picker, std::string_view id);

// Sets or removes `locations[id]` in "settings.json" (one load-modify-save).
std::expected<void, std::string> save_sim_location(std::string_view id,
                                                   const std::filesystem::path& folder);
std::expected<void, std::string> clear_sim_location(std::string_view id);

}  // namespace vm::install
