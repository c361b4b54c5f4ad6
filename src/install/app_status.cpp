/*
 * Answers the window's questions about one companion app. app_status gathers the library item, the
 * install state, the auto-update setting and the target folder. Under operation_lock it reads the
 * uninstall entry, reconciles the record and checks the process on the blocking pool. It then
 * takes a feed answer from the cache or asks the feed, and folds everything into one JSON object.
 * pick_app_install_location checks the item and install state and runs pick_app_folder_job on the
 * blocking pool to show the folder picker and vet the pick. It stores the chosen folder in
 * state.app_folders, which app_status reads back as install_target.
 */
#include "install/app_status.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "install/app_names.hpp"
#include "install/app_record.hpp"
#include "install/app_versions.hpp"
#include "install/apps_state.hpp"
#include "install/arp.hpp"
#include "install/feed_install.hpp"
#include "install/feed_manifest.hpp"
#include "install/feed_source.hpp"
#include "install/install_core.hpp"
#include "install/uninstall.hpp"
#include "lib/app.hpp"

namespace vm::install {

namespace fs = std::filesystem;

namespace {

// Returns a copy of the slug's chosen folder, read under app_folders' lock.
std::optional<std::string> chosen_folder(AppState& state, std::string_view slug) {
  return state.app_folders.read([&](const auto& map) -> std::optional<std::string> {
    const auto it = map.find(std::string(slug));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

std::expected<json::Json, CommandError> app_status(App& app, std::string_view slug, bool ask_feed) {
  AppState& state = app.state();
  auto item = library_app_item(state, slug);
  if (!item) return std::unexpected(item.error());
  const shop::InstallSource& source = item->second;

  const bool installing =
      state.installs.read([&](const auto& map) { return is_installing(map, slug); });
  const bool auto_on = auto_update_enabled();
  const bool can_choose = app_accepts_folder(source.app);
  const std::optional<std::string> chosen = chosen_folder(state, slug);
  // Without a choice, the target is the default folder named after the app in the local
  // application-data folder.
  const std::string target = chosen ? *chosen : display_path(default_app_folder(source.app));

  // A refused source stops here, before the lock is taken or the registry is read.
  if (auto accepted = check_feed_source(source); !accepted) {
    return std::unexpected(command_error("shop", accepted.error()));
  }

  // The Apps-and-features entry, the record brought in line with it, and the process list, under
  // `operation_lock` so no install or uninstall of the app is half-way meanwhile.
  AppProbe probe;
  {
    const OneLock::Permit permit = state.operation_lock.acquire();
    try {
      probe = app.runtime().blocking([&] {
        AppProbe p;
        p.entry = read_app_uninstall_entry(app, source.app);
        reconcile_app_record(slug, p.entry, source);
        p.running = is_exe_running(app, source.app);
        return p;
      });
    } catch (...) {
      return std::unexpected(command_error("io", describe_job_failure(std::current_exception())));
    }
  }

  // now is read once and serves both to judge the cache's age and as the start time of a new
  // answer.
  const auto now = app.runtime().now();
  std::optional<FeedCacheEntry> answer =
      cached_feed_answer(state.feed_cache, slug, kFeedAnswerMaxAge, now);
  // checked is true when a fresh answer was cached or a request was made, even one that failed.
  bool checked = answer.has_value();
  if (!answer && ask_feed) {
    checked = true;
    auto fetched = fetch_release_manifest(source.manifest, *state.download_client);
    // Only a successful answer is cached; answer itself stays empty, so the lookup below picks up
    // the new one.
    if (fetched) {
      remember_feed_answer(state.feed_cache, slug, fetched->second.version, fetched->second.size,
                           now);
    } else {
      log::warn(kFeedLogTarget, "{}: the release feed did not answer: {}", slug, fetched.error());
    }
  }
  // Falls back to any cached answer however old, so a failed or skipped request still shows the
  // last known latest version.
  if (!answer) answer = cached_feed_answer(state.feed_cache, slug, kAnyAge, now);

  // Needs both an installed and a latest version, e.g. latest 1.2.0 against installed 1.1.9
  // compares greater and offers an update.
  const bool update_available =
      probe.entry && answer && compare_versions(answer->latest, probe.entry->version) > 0;
  json::Json keeper = nullptr;
  // keeper stays null when the apps state holds no entry for the slug.
  for (const AppEntry& e : copy_apps_state(state.apps).apps) {
    if (e.slug == slug) {
      keeper = app_entry_json(e);
      break;
    }
  }

  json::Json j = json::Json::object();
  j["slug"] = slug;
  j["name"] = source.name;
  if (probe.entry) {
    json::Json installed = json::Json::object();
    installed["version"] = probe.entry->version;
    installed["dir"] = probe.entry->dir;
    j["installed"] = std::move(installed);
  } else {
    j["installed"] = nullptr;
  }
  j["latest"] = answer ? json::Json(answer->latest) : json::Json(nullptr);
  // size is null without an answer, and also when the answer carries no size.
  j["size"] = answer ? json::or_null(answer->size) : json::Json(nullptr);
  j["running"] = probe.running;
  j["update_available"] = update_available;
  j["installing"] = installing;
  j["keeper"] = std::move(keeper);
  j["auto"] = auto_on;
  j["checked"] = checked;
  j["install_target"] = target;
  j["can_choose_location"] = can_choose;
  j["location_chosen"] = chosen.has_value();
  return j;
}

std::expected<std::optional<fs::path>, std::string> pick_app_folder_job(
    App& app, std::string_view app_name, std::string_view display_name) {
  return app.runtime().blocking([&]() -> std::expected<std::optional<fs::path>, std::string> {
    const std::optional<InstalledApp> entry = read_app_uninstall_entry(app, app_name);
    const fs::path current = entry ? fs::path(entry->dir) : default_app_folder(app_name);
    platform::FolderPickRequest request;
    request.title = fmt::format("Choose a parent folder for {}", display_name);
    // The picker opens in the parent of the installed or default folder, when that path has a
    // parent.
    if (!current.parent_path().empty()) request.start = current.parent_path();
    auto picked = app.folder_picker().pick_folder(request);
    if (!picked) return std::unexpected(picked.error());
    // A closed dialog is success with no folder, not an error.
    if (!*picked) return std::optional<fs::path>();
    const fs::path& chosen = **picked;
    if (!app_accepts_folder(app_name)) {
      return std::unexpected("this program does not support choosing a folder in Manager yet");
    }
    std::error_code ec;
    if (!chosen.is_absolute() || !fs::is_directory(chosen, ec)) {
      return std::unexpected("choose an existing folder on a connected drive");
    }
    if (auto links = check_no_links(chosen); !links) return std::unexpected(links.error());
    // The app always gets its own subfolder named after it, e.g. picking D:\Games for Foo gives
    // D:\Games\Foo, which check_app_folder then requires not to exist.
    const fs::path target = chosen / std::string(app_name);
    if (auto fits = check_app_folder(target, app_name); !fits) {
      return std::unexpected(fits.error());
    }
    return std::optional<fs::path>(target);
  });
}

std::expected<std::optional<fs::path>, CommandError> pick_app_install_location(
    App& app, std::string_view slug) {
  AppState& state = app.state();
  auto item = library_app_item(state, slug);
  if (!item) return std::unexpected(item.error());
  const shop::InstallSource& source = item->second;
  if (!app_accepts_folder(source.app)) {
    return std::unexpected(
        command_error("invalid", "this program does not support choosing a folder here"));
  }
  if (auto accepted = check_feed_source(source); !accepted) {
    return std::unexpected(command_error("io", accepted.error()));
  }
  if (state.installs.read([&](const auto& map) { return is_installing(map, slug); })) {
    return std::unexpected(command_error("invalid", kInstallRunsText));
  }
  std::expected<std::optional<fs::path>, std::string> picked;
  try {
    picked = pick_app_folder_job(app, source.app, source.name);
  } catch (...) {
    return std::unexpected(command_error("io", describe_job_failure(std::current_exception())));
  }
  if (!picked) return std::unexpected(command_error("io", picked.error()));
  // Only a picked folder is remembered, and in memory only; a closed dialog keeps any earlier
  // choice.
  if (*picked) {
    state.app_folders.update([&](auto& map) { map[std::string(slug)] = display_path(**picked); });
  }
  return *picked;
}

}  // namespace vm::install
