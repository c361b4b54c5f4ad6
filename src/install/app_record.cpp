/*
 * Keeps a companion app's installed record in step with its Apps-and-features entry and holds the
 * feed-answer cache helpers. reconcile_app_record reads the earlier record, then drops it, leaves
 * it or rewrites it. download_app_name and shop_app_of_item filter a library download down to a
 * usable app name. cached_feed_answer and remember_feed_answer read and write the guarded map
 * under its lock, keyed by slug, with each answer's request start time.
 */
#include "install/app_record.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "install/app_names.hpp"
#include "install/registry.hpp"
#include "install/run.hpp"

namespace vm::install {

void reconcile_app_record(std::string_view slug, const std::optional<InstalledApp>& entry,
                          const shop::InstallSource& source) {
  const std::optional<InstalledProduct> earlier = find_installed(slug);
  if (!entry) {
    // Without an entry, only an earlier record of kind "app" is dropped; a record of another kind,
    // or none, stays.
    if (!earlier || earlier->kind != "app") return;
    (void)remove_installed(slug);
    log::info(kBackgroundLogTarget, "{}: {} is no longer installed; record dropped", slug,
              source.name);
    return;
  }
  // Same version and same folder means nothing changed, so no write happens on repeated status
  // checks.
  if (earlier && earlier->kind == "app" && earlier->version == entry->version &&
      earlier->target == entry->dir) {
    return;
  }
  InstalledProduct record;
  record.slug = std::string(slug);
  record.version = entry->version;
  record.kind = "app";
  record.target = entry->dir;
  record.uninstall = {fmt::format("HKCU\\{}\\{}", kUninstallPath, source.app)};
  record.path = fmt::format("installed in {}", entry->dir);
  // The hash and install time carry over from an earlier record of any kind; a new record is
  // stamped with the current time.
  record.sha256 = earlier ? earlier->sha256 : std::nullopt;
  record.installed_at = earlier ? earlier->installed_at : unix_now();
  (void)upsert_installed(record);
  log::info(kBackgroundLogTarget, "{}: {} {} recorded from its Add/Remove entry", slug, source.name,
            entry->version);
}

std::optional<std::string> download_app_name(const shop::DownloadRef& download) {
  if (download.app && is_app_name(*download.app)) return download.app;
  return std::nullopt;
}

std::optional<std::string> shop_app_of_item(const shop::LibraryItem& item) {
  if (!item.download || !quiet_arguments(item.download->quiet_args)) return std::nullopt;
  return download_app_name(*item.download);
}

std::optional<FeedCacheEntry> cached_feed_answer(
    const Guarded<std::map<std::string, FeedCacheEntry>>& feed_cache, std::string_view slug,
    std::chrono::seconds max_age, std::chrono::steady_clock::time_point now) {
  return feed_cache.read([&](const auto& cache) -> std::optional<FeedCacheEntry> {
    const auto it = cache.find(std::string(slug));
    if (it == cache.end()) return std::nullopt;
    // Compared in whole seconds and their remainder, so the largest age never overflows.
    const auto elapsed = now - it->second.fetched;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // With max_age 600 s, an elapsed 600.4 s truncates to 600 and its remainder makes it too old;
    // 599.9 s truncates to 599 and passes.
    if (whole > max_age || (whole == max_age && elapsed > whole)) return std::nullopt;
    return it->second;
  });
}

void remember_feed_answer(Guarded<std::map<std::string, FeedCacheEntry>>& feed_cache,
                          std::string_view slug, std::string latest,
                          std::optional<std::uint64_t> size,
                          std::chrono::steady_clock::time_point fetched) {
  feed_cache.update([&](auto& cache) {
    auto [it, made] = cache.try_emplace(std::string(slug), FeedCacheEntry{latest, size, fetched});
    // An answer whose request began later stays.
    if (!made && it->second.fetched <= fetched) it->second = FeedCacheEntry{latest, size, fetched};
  });
}

}  // namespace vm::install
