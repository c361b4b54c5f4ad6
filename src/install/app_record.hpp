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

// The feed answer cached for the slug when its request began at most `max_age` before `now`
// (the runtime's clock); `kAnyAge` accepts every age.
inline constexpr std::chrono::seconds kAnyAge = std::chrono::seconds::max();
std::optional<FeedCacheEntry> cached_feed_answer(
    const Guarded<std::map<std::string, FeedCacheEntry>>& feed_cache, std::string_view slug,
    std::chrono::seconds max_age, std::chrono::steady_clock::time_point now);

// Stores the answer under the slug unless the stored one's request began strictly later.
void remember_feed_answer(Guarded<std::map<std::string, FeedCacheEntry>>& feed_cache,
                          std::string_view slug, std::string latest,
                          std::optional<std::uint64_t> size,
                          std::chrono::steady_clock::time_point fetched);

}  // namespace vm::install
