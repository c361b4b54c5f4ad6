/*
 * Builds the program's fixed configuration from build-time values and decides which page URLs map
 * to embedded files. `create_generated_context` checks the built-in version, then gathers the
 * content security policy, both update feeds, the updater key, the embedded assets and the icon
 * sizes into one GeneratedContext. `split_url` cuts a URL into origin and path. `asset_for_url`
 * and `is_app_url` compare that origin against the app's own. `asset_for_path` refuses any path
 * that is not a plain run of names before it looks for an exact match in the table.
 */
#include "base/config.hpp"

#include <fmt/format.h>

#include <charconv>

#include "build_config.hpp"

namespace vm {
namespace {

// The updater's public key: Base64 of the minisign public-key file of the product's update key
// pair. Test and demo builds build in a key of their own instead (VELMORA_UPDATE_PUBLIC_KEY).
constexpr std::string_view kProductUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTZFMzExNjk5NzQzQzc3ClJXUjNQSFNaRmpGdURs"
    "ZTcrUHNaT3VyKzFxSEpqZ0hKdHpjbDNlTHJudDJ4UGIyZkYrZ3lpVGFYCg==";

// A non-empty key from the build configuration takes precedence; an empty one falls back to the
// product key above.
std::string_view update_public_key() {
  const std::string_view configured = build::kUpdatePublicKey;
  return configured.empty() ? kProductUpdatePublicKey : configured;
}

// "MAJOR.MINOR.PATCH", each a decimal number without a sign.
bool is_semantic_version(std::string_view v) {
  int parts = 0;
  while (true) {
    const std::size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// The origin and path of "scheme://host/path?query#fragment"; none when `url` is not of that form.
struct SplitUrl {
  std::string_view origin;  // "scheme://host[:port]"
  std::string_view path;    // begins with "/" (or is empty)
};

std::optional<SplitUrl> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  // A URL without "://", or with nothing before it, has no scheme and is refused.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::size_t host_start = sep + 3;
  std::size_t path_start = url.find_first_of("/?#", host_start);
  if (path_start == std::string_view::npos) path_start = url.size();
  if (path_start == host_start) return std::nullopt;
  std::string_view rest = url.substr(path_start);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return SplitUrl{url.substr(0, path_start), rest};
}

}  // namespace

std::string content_security_policy(std::string_view shop_origin, std::string_view avatar_origin,
                                    std::string_view channel_origin) {
  const std::string connect =
      channel_origin.empty() ? std::string("ipc:") : fmt::format("ipc: {}", channel_origin);
  // The shop origin is allowed for both images and media, while the avatar service is allowed only
  // for images.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; img-src 'self' data: {} {}; media-src {}; connect-src {}; "
      "object-src 'none'; base-uri 'none'; form-action 'none'",
      shop_origin, avatar_origin, shop_origin, connect);
}

std::expected<GeneratedContext, std::string> create_generated_context() {
  return create_generated_context(build::kShopOrigin, build::kExtraCaFile);
}

std::expected<GeneratedContext, std::string> create_generated_context(
    std::string_view shop_origin, std::string_view extra_ca_file) {
  GeneratedContext ctx;
  ctx.version = build::kVersion;
  // This is the only failure path: a build whose version is not MAJOR.MINOR.PATCH yields no
  // configuration at all.
  if (!is_semantic_version(ctx.version)) {
    return std::unexpected(
        fmt::format("the version \"{}\" is not a semantic version", ctx.version));
  }
#ifdef VELMORA_DEV_FRONTEND
  ctx.dev_url = std::string(kDevServerOrigin) + "/";
#endif
  // The window shell's command channel is a script-message handler inside the web view, so the
  // page needs no network origin for it.
  ctx.content_security_policy = content_security_policy(shop_origin, kAvatarServiceOrigin, "");
  // The shop's own feed is listed first and the download host's feed second.
  ctx.updater.endpoints = {std::string(shop_origin) + "/download/latest.json",
                           std::string(kDownloadHostOrigin) + "/shop-manager/latest.json"};
  ctx.updater.public_key = update_public_key();
  ctx.assets = assets::all();
  ctx.icon = app_icon::images();
  ctx.shop_origin = std::string(shop_origin);
  ctx.extra_ca_file = std::string(extra_ca_file);
  return ctx;
}

const assets::Asset* asset_for_path(std::string_view path, std::span<const assets::Asset> table) {
  // An empty path or a bare "/" becomes the entry document, and the checks below run on the
  // substituted path.
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') return nullptr;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Percent-escapes and backslashes are refused rather than decoded, so the segment check below
    // only ever sees literal names.
    if (u < 0x20 || u == 0x7f || c == '\\' || c == '%') return nullptr;
  }
  // Every segment must be a plain name: no "", ".", "..".
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // "/assets//a.js" has an empty segment and "/a/../b" has a ".." segment, so both give nullptr,
    // as does a trailing slash such as "/assets/".
    if (segment.empty() || segment == "." || segment == "..") return nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const assets::Asset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

const assets::Asset* asset_for_url(std::string_view url, std::span<const assets::Asset> table) {
  const auto split = split_url(url);
  // Only the app's own origin is served here; the development server's origin gets nullptr even in
  // development builds.
  if (!split || split->origin != kAppOrigin) return nullptr;
  return asset_for_path(split->path, table);
}

bool is_app_url(std::string_view url, bool allow_dev_server) {
  const auto split = split_url(url);
  if (!split) return false;
  if (split->origin == kAppOrigin) return true;
  // The development server counts only when the caller allows it; any other origin, or text that
  // is not a URL, gives false.
  return allow_dev_server && split->origin == kDevServerOrigin;
}

}  // namespace vm
