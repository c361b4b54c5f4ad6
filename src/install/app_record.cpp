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
    if (!earlier || earlier->kind != "app") return;
    (void)remove_installed(slug);
    log::info(kBackgroundLogTarget, "{}: {} is no longer installed; record dropped", slug,
              source.name);
    return;
  }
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
    std::chrono::seconds max_age) {
  const auto now = std::chrono::steady_clock::now();
  return feed_cache.read([&](const auto& cache) -> std::optional<FeedCacheEntry> {
    const auto it = cache.find(std::string(slug));
    if (it == cache.end() || now - it->second.fetched > max_age) return std::nullopt;
    return it->second;
  });
}

}  // namespace vm::install
