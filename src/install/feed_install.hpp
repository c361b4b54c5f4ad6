#pragma once
// The install and update of a companion app from its release feed, and what the install engine
// and the uninstall ask of companion apps.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "install/app_versions.hpp"
#include "install/arp.hpp"
#include "install/feed_manifest.hpp"
#include "install/feed_source.hpp"
#include "install/install_context.hpp"
#include "install/msfs_split.hpp"
#include "install/registry.hpp"
#include "platform/free_space.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

inline constexpr std::string_view kSplitBlockersText =
    "The shared Halvex app, old Manager or simulator is open; close it and try again";
inline constexpr std::string_view kRelocationUnsupportedText =
    "This program's installer does not support safe relocation yet. Update it when a compatible "
    "release is available, then try again. No files were changed.";
inline constexpr std::string_view kParentUnavailableText =
    "The program's install drive or parent folder is unavailable. Reconnect it before installing "
    "or updating.";
inline constexpr std::string_view kBackgroundElevationText =
    "the setup program asked for administrator rights, which the Manager does not grant in the "
    "background; install it from the Library";

// The version as a file-name part: every character other than an ASCII letter, digit or "."
// becomes "-".
std::string file_safe_version(std::string_view version);

// Each argument as a PowerShell single-quoted literal (quotes doubled), joined by ",".
std::string powershell_arg_list(const std::vector<std::string>& arguments);

// The arguments as the tail of a Windows command line, quoted so that a Windows program splits
// it back into exactly these arguments.
std::string windows_command_tail(const std::vector<std::string>& arguments);

// The bytes available on the volume of the nearest existing folder on the path (the path itself
// first, then its parents); none when no folder exists or the volume cannot tell.
std::optional<std::uint64_t> free_space_near(const platform::FreeSpace& free_space,
                                             const std::filesystem::path& path);

// The text naming the path's drive in messages: its first component ("/" for an absolute path
// here), or "this drive" when that is empty.
std::string drive_label(const std::filesystem::path& path);

// Nothing when there is room for the download (`size` + 64 MiB near the downloads folder) and for
// the setup's work (4 x `size` + 256 MiB near the target), else the refusal text. Free space that
// cannot be determined never refuses.
std::expected<void, std::string> check_disk_space(const platform::FreeSpace& free_space,
                                                  std::uint64_t size,
                                                  const std::filesystem::path& target,
                                                  std::string_view display_name);

// The shared edition's install that the MSFS edition `app` is to replace: none for another app,
// an edition with a split record or its own Apps-and-features entry, or no shared install; with
// `marker_required`, none also when the shared folder's "install-config.json" has no edition
// marker.
std::optional<InstalledApp> shared_install_to_split(const platform::Registry& registry,
                                                    std::string_view app, bool marker_required);
std::optional<InstalledApp> shared_install_to_split(App& app, std::string_view app_name,
                                                    bool marker_required);

// Installs or updates the companion app; the record (not stored) or the error text.
std::expected<InstalledProduct, std::string> install_from_feed(
    const std::optional<std::filesystem::path>& folder, const InstallContext& ctx,
    const shop::LibraryItem& item, const shop::InstallSource& source, bool background);

// The cached library's item for the slug with its release-feed source, when the item installs as
// a companion app (no shop download, an install source). Reads only the cache. Fails with kind
// "invalid": "that product is not in your library" (no cached library, or not in it) or "the
// Manager does not install that product as an app".
std::expected<std::pair<shop::LibraryItem, shop::InstallSource>, CommandError> library_app_item(
    const AppState& state, std::string_view slug);

}  // namespace vm::install
