#pragma once
// The companion apps' release-feed road as the install engine calls it: the release manifest, the
// install from the feed, the legacy-edition test of the migration guards and the clean-up after
// the per-simulator editions replace the shared one.
//
// This build does not install from the release feed yet: `fetch_release_manifest` and
// `install_from_feed` answer that plainly (after the source check), `no_legacy_install` holds the
// migration guards for every product of the migration table, `msfs_split_cleanup` has nothing
// to clean. What the uninstall asks
// of companion apps (`library_app_item`, `app_probe_job`) is complete.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "install/arp.hpp"
#include "install/install_context.hpp"
#include "install/registry.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

inline constexpr std::string_view kFeedNotSupportedText =
    "this Manager cannot install companion apps from the release feed yet";

// A companion app's release manifest.
struct Manifest {
  std::string version;
  std::string exe;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> relocation;
};

// The release manifest of the source, or the error text.
std::expected<Manifest, std::string> fetch_release_manifest(const shop::InstallSource& source,
                                                            const shop::HttpClient& client);

// Installs or updates the companion app; the record (not stored) or the error text.
std::expected<InstalledProduct, std::string> install_from_feed(
    const std::optional<std::filesystem::path>& folder, const InstallContext& ctx,
    const shop::LibraryItem& item, const shop::InstallSource& source, bool background);

// True when no legacy edition stands in the way of installing the product. True for every slug
// outside the migration product table; false inside it (the migration guards then apply).
bool no_legacy_install(App& app, std::string_view slug);

// The clean-up after the split of the shared edition; nothing or the error text.
std::expected<void, std::string> msfs_split_cleanup(App& app,
                                                    const std::vector<shop::LibraryItem>& items);

// The cached library's item for the slug with its release-feed source, when the item installs as
// a companion app (no shop download, an install source). Reads only the cache. Fails with kind
// "invalid": "that product is not in your library" (no cached library, or not in it) or "the
// Manager does not install that product as an app".
std::expected<std::pair<shop::LibraryItem, shop::InstallSource>, CommandError> library_app_item(
    const AppState& state, std::string_view slug);

// A companion app's per-user Apps-and-features entry and whether its program runs.
struct AppProbe {
  std::optional<InstalledApp> entry;
  bool running = false;
};
// Reads both as a blocking job; an abnormal end of the job is thrown to the caller.
AppProbe app_probe_job(App& app, std::string_view app_name);

}  // namespace vm::install
