#pragma once
// The application's fixed configuration: product facts, the one window, where the front end comes
// from, the page's content security policy and the updater's settings. Built once at start
// (`create_generated_context`), never read from a file and never changed while the program runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_icon.hpp"
#include "base/assets.hpp"

namespace vm {

inline constexpr std::string_view kProductName = "Velmora Manager";
// Reverse-domain identifier; also names the single-instance guard's socket.
inline constexpr std::string_view kAppIdentifier = "shop.velmora.manager";
inline constexpr std::string_view kAuthors = "Velmora";
inline constexpr std::string_view kDescription =
    "Installs and keeps current the flight-simulator add-ons bought at the Velmora shop";

// Origins the page may load images from besides its own files and the shop.
inline constexpr std::string_view kAvatarServiceOrigin = "https://www.gravatar.com";
// The one host companion apps' release feeds and the manager's second update feed live on.
inline constexpr std::string_view kDownloadHostOrigin = "https://downloads.velmora.shop";

// The front end is served by the window shell under its own scheme; the page's origin is
// "velmora://app" and the entry document "velmora://app/index.html".
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://app";
inline constexpr std::string_view kEntryUrl = "velmora://app/index.html";
// The development server that development builds load the front end from instead.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:5175";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string title{kProductName};
  int width = 1560;
  int height = 960;
  int min_width = 1120;
  int min_height = 720;
  bool centered = true;
  bool visible = false;  // created hidden; start-up shows it
  bool decorations = false;
  bool file_drop = false;
  bool resizable = true;
  Rgba background{10, 9, 17, 255};  // #0a0911
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the two-line public-key record
  std::string windows_install_mode = "quiet";
};

struct GeneratedContext {
  std::string product_name{kProductName};
  std::string version;
  std::string identifier{kAppIdentifier};
  std::string authors{kAuthors};
  std::string description{kDescription};
  WindowConfig window;
  std::string entry_url{kEntryUrl};
  // Set only in development builds: the page comes from this server instead.
  std::optional<std::string> dev_url;
  std::string content_security_policy;
  UpdaterConfig updater;
  std::span<const assets::Asset> assets;
  // The window's icon, every size; empty leaves the window without an icon of its own.
  std::span<const app_icon::Image> icon;
  // The shop the page shows pictures from, and, in demo and test builds only, the one more CA file
  // that vouches for that shop when it runs on loopback (empty: the system's CAs alone).
  std::string shop_origin;
  std::string extra_ca_file;
};

// The page's content security policy. `channel_origin` is the window shell's local command-channel
// origin; a shell whose channel needs no network origin passes an empty text and the directive
// is "connect-src ipc:" alone.
std::string content_security_policy(std::string_view shop_origin, std::string_view avatar_origin,
                                    std::string_view channel_origin);

// Builds the configuration for the shop origin (and extra CA file) built into this program, or for
// the ones given. Fails only when a built-in value does not parse.
std::expected<GeneratedContext, std::string> create_generated_context();
std::expected<GeneratedContext, std::string> create_generated_context(
    std::string_view shop_origin, std::string_view extra_ca_file = {});

// The embedded file a request of the page's origin asks for, or nullptr (answered with 404).
// Only "velmora://app/<path>" is served: "/" means "/index.html"; a query or fragment is ignored;
// a path with "." or ".." segments, empty segments, backslashes, percent-escapes or control
// characters is refused rather than normalised, so nothing can reach outside the table.
// `table` defaults to the embedded files.
const assets::Asset* asset_for_url(std::string_view url,
                                   std::span<const assets::Asset> table = assets::all());
// The same rule on an already separated path.
const assets::Asset* asset_for_path(std::string_view path,
                                    std::span<const assets::Asset> table = assets::all());

// True when `url` lies on the app's origin (or, in development builds, the development server).
bool is_app_url(std::string_view url, bool allow_dev_server);

}  // namespace vm
