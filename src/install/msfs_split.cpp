/*
 * Retires the shared edition app once every owned edition runs from its own verified install.
 * msfs_split_cleanup drives the work. First it writes a split record for each owned edition whose
 * own uninstall entry points at a verified install. It stops unless every edition has a record and
 * no blocking program runs. Then it checks the shared entry, its marker or the finished migration
 * journal, and the shared folder. Only after that does it remove shortcuts, rename files, drop
 * install records and finally delete the shared uninstall key. The overloads taking a Registry or
 * ProcessTable do the work; the App overloads only pass the runtime's own.
 */
#include "install/msfs_split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "base/ascii.hpp"
#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "install/app_versions.hpp"
#include "install/download.hpp"
#include "install/edition_marker.hpp"
#include "install/registry.hpp"
#include "install/run.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "platform/powershell.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;

// symlink_status makes a link to a file count as not plain, so the rename skips it. A status error
// also gives false.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The editions among the library's release-feed apps, in library order.
std::vector<std::string> owned_editions(const std::vector<shop::LibraryItem>& items) {
  // Items without install data are skipped, and a duplicate edition appears as often as the
  // library lists it.
  std::vector<std::string> editions;
  for (const shop::LibraryItem& item : items) {
    if (item.install && is_msfs_edition(item.install->app)) editions.push_back(item.install->app);
  }
  return editions;
}

// The shared folder may be worked in: an absolute path whose own entry can be read and is no link.
std::expected<fs::path, std::string> checked_shared_folder(std::string_view text) {
  // A text that local_folder_path refuses gives the fixed unverified text. A status error, such as
  // a missing folder, gives the system's message instead.
  const std::optional<fs::path> folder = local_folder_path(text);
  if (!folder) return std::unexpected(std::string(kSharedFolderUnverifiedText));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (fs::is_symlink(status)) return std::unexpected(std::string(kSharedFolderUnverifiedText));
  return *folder;
}

// Removes the shared shortcuts through PowerShell and waits for it (at most as long as for a
// setup program; one still running then counts as failed).
std::expected<void, std::string> remove_shared_shortcuts() {
  const SetupFacilities tools = setup_facilities();
  // The child is started and then waited for with the setup wait limit; a start failure returns
  // the child's error text.
  auto child = tools.the_powershell().start(
      platform::command_script_tail(platform::shortcut_removal_script(kSharedShortcut)));
  if (!child) return std::unexpected(child.error().text);
  const platform::WaitResult result = setup_wait_with_timeout(**child, tools.wait_limit);
  // Only an exit with code 0 succeeds. A nonzero exit or a timeout ends in the fixed shortcut
  // text, while a failed start or wait passes on the wait's own text.
  switch (result.kind) {
    case platform::WaitResult::Kind::Exited:
      if (result.code == 0) return {};
      break;
    case platform::WaitResult::Kind::StartFailed:
    case platform::WaitResult::Kind::Failed:
      return std::unexpected(result.text);
    case platform::WaitResult::Kind::TimedOut:
      break;
  }
  return std::unexpected(std::string(kShortcutsNotRetiredText));
}

// "uninstall.ps1", then "Halvex.exe", each renamed to "<name>.pre-split" where it is a file.
std::expected<void, std::string> rename_shared_files(const fs::path& folder) {
  // The script is renamed before the executable, and the first failed rename stops the loop. A
  // second run skips both, because after renaming neither name is a plain file.
  for (const std::string_view name : {kSharedUninstallScript, kSharedExe}) {
    const fs::path file = folder / name;
    if (!is_plain_file(file)) continue;
    std::error_code ec;
    fs::rename(file, folder / fmt::format("{}{}", name, kPreSplitSuffix), ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

// Drops every record of kind "app" whose uninstall list names the shared app's key (ASCII letter
// case ignored).
std::expected<void, std::string> drop_shared_records() {
  // The key is lowercased once and each uninstall entry is lowercased before an exact comparison.
  const std::string key = ascii_lower(fmt::format("HKCU\\{}\\{}", kUninstallPath, kSharedApp));
  // The list is loaded once and each match is removed by slug. The first failed removal stops the
  // loop, and later matches wait for the next call.
  for (const InstalledProduct& record : load_installed()) {
    if (record.kind != "app") continue;
    const bool names_key = std::ranges::any_of(
        record.uninstall, [&](const std::string& entry) { return ascii_lower(entry) == key; });
    if (!names_key) continue;
    if (auto removed = remove_installed(record.slug); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

}  // namespace

// Exact, case-sensitive comparison.
bool is_msfs_edition(std::string_view app) {
  return app == "Halvex2020" || app == "Halvex2024";
}

fs::path split_record_path(std::string_view app) {
  return data_dir() / fmt::format("msfs-split-{}.json", app);
}

bool has_split_record(std::string_view app) {
  const auto text = files::read_file(split_record_path(app));
  if (!text) return false;
  const auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return false;
  const auto at = parsed->find("at");
  const auto from = parsed->find("from");
  if (at == parsed->end() || from == parsed->end() || !from->is_string()) return false;
  // Non-negative integers take the unsigned branch and are capped at the int64 maximum, while
  // negatives take the signed branch. For example "at": 0 or -5 fails, and a float such as 1.5
  // matches neither branch.
  if (at->is_number_unsigned()) {
    const auto n = at->get<std::uint64_t>();
    return n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (at->is_number_integer()) return at->get<std::int64_t>() >= 1;
  return false;
}

bool is_edition_install(std::string_view app, const fs::path& folder) {
  if (!is_msfs_edition(app)) return false;
  const auto marker = read_edition_marker(folder);
  std::error_code ec;
  // A missing executable fails even when the marker names the edition; an error while checking
  // counts as missing.
  if (!fs::is_regular_file(app_exe_path(folder, app), ec)) return false;
  return marker && marker->names_edition(app);
}

std::expected<void, std::string> write_split_record(const platform::Registry& registry,
                                                    std::string_view app,
                                                    std::string_view shared_folder) {
  // For any other app this succeeds without writing anything.
  if (!is_msfs_edition(app)) return {};
  const auto entry = read_app_uninstall_entry(registry, app);
  if (!entry) return std::unexpected(std::string(kSplitNotRegisteredText));
  if (!is_edition_install(app, fs::path(entry->dir))) {
    return std::unexpected(std::string(kSplitNotVerifiedText));
  }
  json::Json record = json::Json::object();
  // unix_now is stored, so has_split_record's "at >= 1" holds for any real clock.
  record["at"] = unix_now();
  record["from"] = std::string(shared_folder);
  return files::write_atomic(split_record_path(app), json::dump_compact(record),
                             files::TempName::ReplaceExtension);
}

std::expected<void, std::string> write_split_record(App& app, std::string_view app_name,
                                                    std::string_view shared_folder) {
  return write_split_record(app.registry(), app_name, shared_folder);
}

bool split_blockers_running(const platform::Registry& registry,
                            const platform::ProcessTable& processes, std::string_view app) {
  if (!is_msfs_edition(app)) return false;
  // Without a shared entry there is nothing to retire, so nothing blocks.
  if (!read_app_uninstall_entry(registry, kSharedApp)) return false;
  return any_exe_running(processes,
                         {kSharedApp, "CorvaneManager", "FlightSimulator", "FlightSimulator2024"});
}

bool split_blockers_running(App& app, std::string_view app_name) {
  return split_blockers_running(app.registry(), app.processes(), app_name);
}

std::expected<void, std::string> delete_shared_uninstall_key(platform::Registry& registry) {
  // The whole tree under the current user's uninstall path is deleted.
  auto deleted = registry.delete_tree(platform::Hive::CurrentUser,
                                      fmt::format("{}\\{}", kUninstallPath, kSharedApp));
  if (!deleted) return std::unexpected(deleted.error().message);
  return {};
}

std::expected<void, std::string> msfs_split_cleanup(App& app,
                                                    const std::vector<shop::LibraryItem>& items) {
  const std::vector<std::string> editions = owned_editions(items);
  // With no owned edition the call succeeds and touches nothing.
  if (editions.empty()) return {};

  // This first loop records editions that have become independent since the last call. An edition
  // whose own install does not verify is skipped, not an error. When no shared install is found,
  // the record's "from" is empty.
  for (const std::string& edition : editions) {
    if (has_split_record(edition)) continue;
    const std::optional<InstalledApp> entry = read_app_uninstall_entry(app, edition);
    if (!entry || !is_edition_install(edition, fs::path(entry->dir))) continue;
    const std::optional<InstalledApp> shared = find_shared_install(app);
    if (auto written = write_split_record(app, edition, shared ? shared->dir : ""); !written) {
      return written;
    }
  }
  // Any edition still without a record, or any blocking program running, ends the call as success,
  // and a later call tries again.
  for (const std::string& edition : editions) {
    if (!has_split_record(edition) || split_blockers_running(app, edition)) return {};
  }

  // Once the shared entry is gone every later call stops here, which ends the retirement.
  const std::optional<InstalledApp> shared = read_app_uninstall_entry(app, kSharedApp);
  if (!shared) return {};
  // A shared folder without an edition marker goes on only after the migration journal reports
  // complete. A journal that cannot be read is an error.
  if (!read_edition_marker(fs::path(shared->dir))) {
    const auto journal = load_journal();
    if (!journal) return std::unexpected(journal.error());
    if (!journal->complete) return {};
  }
  // The folder is checked before any change, so a refusal leaves shortcuts, files, records and key
  // all in place.
  const auto folder = checked_shared_folder(shared->dir);
  if (!folder) return std::unexpected(folder.error());

  // Shortcuts, files, records and key are retired in this order, and each step returns its error
  // at once.
  if (auto removed = remove_shared_shortcuts(); !removed) return removed;
  if (auto renamed = rename_shared_files(*folder); !renamed) return renamed;
  // The records go before the key: while the key stands, the next call comes this far again, so
  // a record that could not be dropped now is dropped then.
  if (auto dropped = drop_shared_records(); !dropped) return dropped;
  if (auto deleted = delete_shared_uninstall_key(app.registry()); !deleted) return deleted;
  // The log names the kept folder, because the folder stays as the recovery copy.
  log::info(kInstallLogTarget, "MSFS split cleanup: the shared {} app was retired; {} is kept",
            kSharedApp, shared->dir);
  return {};
}

}  // namespace vm::install
