#pragma once
// A companion app's record in "installed.json" follows its per-user Apps-and-features entry; and
// the small helpers the keeper, the plan and the shop pipeline share about companion apps.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "install/arp.hpp"
#include "install/feed_cache.hpp"
#include "shop/library.hpp"

namespace vm::install {

inline constexpr std::string_view kBackgroundLogTarget = "velmora_manager_lib::install::background";

// Writes, refreshes or drops the slug's record of kind "app" to match the entry (or its absence).
// Records of other kinds are left alone; a failed write is dropped (the log line is written all
// the same).
void reconcile_app_record(std::string_view slug, const std::optional<InstalledApp>& entry,
                          const shop::InstallSource& source);

// The download's `app` when it passes `is_app_name`.
std::optional<std::string> download_app_name(const shop::DownloadRef& download);

// The app a library item's download names when the keeper keeps it as a shop app: the item has a
// download, `download_app_name` gives a name and the download's `quiet_args` are not blank.
std::optional<std::string> shop_app_of_item(const shop::LibraryItem& item);

// The feed answer cached for the slug when it was stored at most `max_age` ago.
std::optional<FeedCacheEntry> cached_feed_answer(
    const Guarded<std::map<std::string, FeedCacheEntry>>& feed_cache, std::string_view slug,
    std::chrono::seconds max_age);

}  // namespace vm::install
