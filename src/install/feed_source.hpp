#pragma once
// The release feed's address rule and the check every companion-app install source passes before
// anything is fetched, looked up or started for it.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shop/library.hpp"

namespace vm::install {

// The one host release manifests and companion setup programs are fetched from.
std::string_view allowed_feed_host();

// The manifest address split into the program's own origin ("https://" and the allowed host as the
// program spells it) and the path, or the refusal text.
std::expected<std::pair<std::string, std::string>, std::string> check_feed_url(
    std::string_view address);

// Nothing when the source may be used, else the refusal text: a kind other than "feed", an app
// name that breaks `is_app_name`, or a manifest address that breaks `check_feed_url`.
std::expected<void, std::string> check_feed_source(const shop::InstallSource& source);

}  // namespace vm::install
