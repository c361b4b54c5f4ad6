#pragma once
// Removing a product from this PC (the command `uninstall_product`).
//
// A companion app of the release feed is removed through its own uninstaller: the command of its
// per-user Apps-and-features entry, or else the "uninstall.ps1" in its folder. Any other product
// goes by its record in "installed.json": a zip product by deleting what was placed into the
// simulator folder, a setup-program product by the uninstallers of the Apps-and-features entries
// recorded for it, and anything else by dropping the record and opening Apps and features.
//
// Removing placed items never follows a link (a link is removed, not what it points to), never
// reaches into a link that stands in place of the record's folder, and never leaves that folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "install/fs_ops.hpp"
#include "install/registry.hpp"
#include "platform/launcher.hpp"
#include "platform/registry.hpp"

namespace vm {
class App;
}

namespace vm::install {

inline constexpr std::string_view kFeedLogTarget = "velmora_manager_lib::install::feed";
inline constexpr std::string_view kAppsAndFeaturesUri = "ms-settings:appsfeatures";
inline constexpr std::string_view kNoUninstallerText =
    "the entry in Apps and features names no uninstaller";
inline constexpr std::string_view kUninstallerTimedOutText =
    "the uninstaller was still running after 25 minutes, so the Manager stopped waiting for it";

// The command's answer: {slug, kind, removed, opened_windows, note}.
struct UninstallOutcome {
  std::string slug;
  std::string kind;
  bool removed = false;
  bool opened_windows = false;
  std::optional<std::string> note;
  bool operator==(const UninstallOutcome&) const = default;
};
void to_json(json::Json& j, const UninstallOutcome& o);

// One Apps-and-features entry as read for uninstalling.
struct UninstallEntry {
  std::string key;
  std::string command;  // QuietUninstallString when present, else UninstallString; trimmed
  bool quiet = false;   // the command came from QuietUninstallString
  std::optional<std::string> display_name;
  bool hklm = false;  // the key text begins with "HKLM\"
  bool operator==(const UninstallEntry&) const = default;
};

// A program and its argument text (passed as the raw tail of its command line).
struct UninstallCommand {
  std::filesystem::path program;
  std::string arguments;
  bool operator==(const UninstallCommand&) const = default;
};

std::optional<UninstallEntry> read_uninstall_entry(const platform::Registry& registry,
                                                   std::string_view key);
// The program and arguments of an entry's command (quotes, unquoted paths with blanks, bare names
// found in the system folder, Windows Installer's /I turned into /X with /qn /norestart for an
// entry that is not quiet).
std::expected<UninstallCommand, std::string> parse_uninstall_command(const UninstallEntry& entry);
// Copies the app's "uninstall.ps1" to the temporary folder as
// "velmora-manager-uninstall-{app}.ps1" and answers the PowerShell command that runs the copy;
// none when the folder holds no such file or the copy fails.
std::optional<UninstallCommand> copy_uninstall_script(std::string_view app,
                                                      const std::filesystem::path& folder);
// Runs the uninstaller (elevated at once, or after Windows refused to start it without) and
// waits for it; the exit code or the error text.
std::expected<std::int32_t, std::string> run_uninstaller(const UninstallCommand& command,
                                                         bool elevated);
// The exit code, or the text: the time limit, "the uninstaller could not be waited on: {}", or
// "the uninstaller could not be started: {}" for one that did not start after all.
std::expected<std::int32_t, std::string> uninstaller_wait_outcome(
    const platform::WaitResult& result);
// True when the entry disappeared, false when it is still there once the wait gives up.
bool wait_uninstall_entry_gone(App& app, std::string_view key);
// What removing a zip record's items found: its folder, from which they were removed (those still
// there), or no folder at all any more.
enum class PlacedRemoval { Removed, FolderGone };
// Deletes a zip record's placed items from the record's own folder (`target`), wherever the
// simulator's folder is found now; or the error text, with nothing removed when the record names
// anything but plain items or its folder is a link.
std::expected<PlacedRemoval, std::string> remove_placed_job(const InstalledProduct& record,
                                                            FsOps& ops = real_fs_ops());
// One pass of the companion-app keeper, as a task of its own that waits its turn for
// `operation_lock`; nobody waits for it.
void post_uninstall_refresh(App& app);

// The command. Waits for `operation_lock`.
std::expected<UninstallOutcome, CommandError> uninstall_product(App& app, std::string_view slug);

}  // namespace vm::install
