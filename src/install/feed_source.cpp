/*
 * Holds the release feed's address rule. check_feed_url accepts only https addresses on the
 * allowed host whose path names a .json file. check_feed_source applies that rule to a shop
 * install source, after checking its kind and app name. allowed_feed_host is the one spelling of
 * the host that both checks use.
 */
#include "install/feed_source.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/config.hpp"
#include "install/app_names.hpp"
#include "install/fixed_values.hpp"
#include "install/sims.hpp"

namespace vm::install {

std::string_view allowed_feed_host() {
  static_assert(kDownloadHostOrigin.substr(8) == kAllowedDownloadHost);
  return kAllowedDownloadHost;
}

std::expected<std::pair<std::string, std::string>, std::string> check_feed_url(
    std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return std::unexpected("the release feed must be https");
  const std::string_view rest = address.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Compared ignoring case; a host with a port or a user part, such as "host:443", does not match.
  if (ascii_lower(host) != ascii_lower(allowed_feed_host())) {
    return std::unexpected(fmt::format(
        "the shop named a release feed on {}, which the Manager does not fetch from", host));
  }
  if (!path.ends_with(".json") || path.find_first_of("?#") != std::string_view::npos ||
      path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) {
    return std::unexpected("the release feed address is not a manifest");
  }
  // The origin uses the program's spelling of the host, not the caller's.
  return std::pair{fmt::format("{}{}", kScheme, allowed_feed_host()), std::string(path)};
}

std::expected<void, std::string> check_feed_source(const shop::InstallSource& source) {
  if (source.kind != "feed") {
    return std::unexpected(fmt::format(
        "the shop named an install source of a kind this Manager does not know ({})", source.kind));
  }
  if (!is_app_name(source.app)) {
    return std::unexpected("the shop named an app the Manager will not install");
  }
  if (auto checked = check_feed_url(source.manifest); !checked) {
    return std::unexpected(checked.error());
  }
  return {};
}

}  // namespace vm::install
