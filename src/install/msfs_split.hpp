#pragma once
// The split of the shared MSFS edition "Halvex" into the editions "Halvex2020" and "Halvex2024":
// each edition's split record, the programs that must be closed first, the test that an edition's
// own install is genuine, and the clean-up that retires the shared app once every owned edition
// stands on its own.
//
// The retirement removes the shared app's shortcuts, renames its executable and uninstall script
// to "<name>.pre-split", drops the Manager's records of it and deletes its Apps-and-features
// entry. Its folder stays in place as the recovery copy. Nothing is undone when a step fails: the
// next call starts again from the beginning and finds the earlier work done (the shortcuts gone, a
// renamed file skipped), until the shared entry is gone, which ends every later call. Split
// records are never deleted.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

// The shared app being retired.
inline constexpr std::string_view kSharedApp = "Halvex";
// The shared app's files the retirement renames, in this order, and the suffix they get.
inline constexpr std::string_view kSharedUninstallScript = "uninstall.ps1";
inline constexpr std::string_view kSharedExe = "Halvex.exe";
inline constexpr std::string_view kPreSplitSuffix = ".pre-split";
// The shared app's shortcut in the user's Programs folder and on the desktop.
inline constexpr std::string_view kSharedShortcut = "Halvex.lnk";

inline constexpr std::string_view kSplitNotRegisteredText =
    "The independent installation was not registered.";
inline constexpr std::string_view kSplitNotVerifiedText =
    "The independent app and its edition could not be verified.";
inline constexpr std::string_view kSharedFolderUnverifiedText =
    "The shared recovery folder could not be verified.";
inline constexpr std::string_view kShortcutsNotRetiredText =
    "Could not retire the shared shortcuts; the recovery copy is kept.";

// True for "Halvex2020" and "Halvex2024" only.
bool is_msfs_edition(std::string_view app);

// "{data folder}/msfs-split-{app}.json".
std::filesystem::path split_record_path(std::string_view app);

// The record can be read and holds an object with "at" an integer from 1 to 2^63-1 and "from" a
// text.
bool has_split_record(std::string_view app);

// The app is an MSFS edition, "{app}.exe" is a file in the folder and the folder's edition marker
// names this edition.
bool is_edition_install(std::string_view app, const std::filesystem::path& folder);

// Writes {"at": now, "from": shared_folder} for an MSFS edition whose own entry exists and whose
// install verifies (nothing for another app); nothing or the error text.
std::expected<void, std::string> write_split_record(const platform::Registry& registry,
                                                    std::string_view app,
                                                    std::string_view shared_folder);
std::expected<void, std::string> write_split_record(App& app, std::string_view app_name,
                                                    std::string_view shared_folder);

// An MSFS edition while the shared app has an entry, and one of "Halvex", "CorvaneManager",
// "FlightSimulator" and "FlightSimulator2024" runs (one look at the process list).
bool split_blockers_running(const platform::Registry& registry,
                            const platform::ProcessTable& processes, std::string_view app);
bool split_blockers_running(App& app, std::string_view app_name);

// Deletes the shared app's Apps-and-features key with everything below it; a missing key is an
// error too. The error is the registry's text.
std::expected<void, std::string> delete_shared_uninstall_key(platform::Registry& registry);

// The clean-up after the split of the shared edition, over the items of the user's library;
// nothing or the error text. Stopping early (no edition owned, an edition not yet on its own, a
// program running, nothing left to retire, a move from the old manager not finished) is success.
// Runs synchronously, PowerShell run included; the caller holds `operation_lock`.
std::expected<void, std::string> msfs_split_cleanup(App& app,
                                                    const std::vector<shop::LibraryItem>& items);

}  // namespace vm::install
