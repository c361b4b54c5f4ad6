#pragma once
// The fixed values the companion-app code shares with the companion apps' own setup programs and
// with the release feed. None of them is a setting.
#include <cstddef>
#include <string_view>

namespace vm::install {

// The one host release manifests and companion setup programs are fetched from.
inline constexpr std::string_view kAllowedDownloadHost = "downloads.velmora.shop";

// The file a companion app's setup writes into the folder it installs into.
inline constexpr std::string_view kInstallConfigFile = "install-config.json";
// The largest such file read; a setup writes a few hundred bytes there.
inline constexpr std::size_t kInstallConfigMaxBytes = 1024 * 1024;
// The general edition marker: this member with this text value says the installation is the
// edition distributed through this Manager.
inline constexpr std::string_view kMarkerDistributionKey = "distribution";
inline constexpr std::string_view kMarkerDistributionValue = "velmora-manager";
// The member naming the edition the installation belongs to: its app name, e.g. "Halvex2024".
inline constexpr std::string_view kMarkerEditionKey = "edition";
// The member naming the one product slug the installation serves.
inline constexpr std::string_view kMarkerProductKey = "product";
// The member listing the product slugs the installation serves (a list of texts).
inline constexpr std::string_view kMarkerProductsKey = "products";

}  // namespace vm::install
