/*
 * Starts installed programs and reports on them. app_launch handles a companion app: it refuses
 * while that app installs, takes operation_lock, drops the migration journal's proof for the slug,
 * checks the feed source, reads the Apps-and-features entry on the blocking pool and starts
 * "{app}.exe" from the entry's folder. product_launch goes through product_app_probe, which takes
 * the app name from the library item's download and asks installed_app_exe_job for the first
 * record entry folder holding the executable and whether it runs. Both paths end in start_program,
 * which leaves the child to a detached reaping thread.
 */
#include "install/app_launch.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "install/app_record.hpp"
#include "install/app_status.hpp"
#include "install/app_versions.hpp"
#include "install/arp.hpp"
#include "install/feed_install.hpp"
#include "install/feed_source.hpp"
#include "install/install_core.hpp"
#include "install/registry.hpp"
#include "install/uninstall.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "platform/launcher.hpp"

namespace vm::install {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// While a move from the old manager is under way, launching an edition it handles takes that
// edition's proof away: the user may have changed it since it was verified.
std::expected<void, CommandError> forget_launched_edition(std::string_view slug) {
  // A slug with no migration product is left alone, and no journal is loaded.
  if (!migration_product(slug)) return {};
  auto journal = load_journal();
  if (!journal) return std::unexpected(command_error("io", journal.error()));
  // A finished move, or a slug not in verified (erase returns 0), needs no write.
  if (journal->complete || journal->verified.erase(std::string(slug)) == 0) return {};
  if (auto saved = save_journal(*journal); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> start_program(const fs::path& exe) {
  platform::LaunchSpec spec;
  spec.program = exe;
  // The program's own folder is the working folder, so relative paths it opens resolve beside the
  // executable.
  spec.working_dir = exe.parent_path();
  auto child = platform::system_launcher().start(spec);
  if (!child) return std::unexpected(child.error().text);
  // Nobody waits for the program; this thread only collects its end so it leaves no zombie.
  std::thread([process = std::move(*child)] { (void)process->wait_until(std::nullopt); }).detach();
  return {};
}

std::expected<void, CommandError> app_launch(App& app, std::string_view slug) {
  AppState& state = app.state();
  // This check runs before operation_lock is acquired, so a running install is refused without
  // waiting for the lock.
  if (state.installs.read([&](const auto& map) { return is_installing(map, slug); })) {
    return std::unexpected(command_error("invalid", kInstallRunsText));
  }
  // The permit lives to the end of the function, covering the journal write, the registry read and
  // the start.
  const OneLock::Permit permit = state.operation_lock.acquire();
  if (auto forgotten = forget_launched_edition(slug); !forgotten) {
    return std::unexpected(forgotten.error());
  }
  auto item = library_app_item(state, slug);
  if (!item) return std::unexpected(item.error());
  const shop::InstallSource& source = item->second;
  if (auto accepted = check_feed_source(source); !accepted) {
    return std::unexpected(command_error("shop", accepted.error()));
  }
  std::optional<InstalledApp> entry;
  // Any exception from the blocking job becomes an io error through describe_job_failure.
  try {
    entry = app.runtime().blocking([&] { return read_app_uninstall_entry(app, source.app); });
  } catch (...) {
    return std::unexpected(command_error("io", describe_job_failure(std::current_exception())));
  }
  if (!entry) {
    return std::unexpected(
        command_error("invalid", fmt::format("{} is not installed on this PC", source.name)));
  }
  // The executable is "{app}.exe" in the entry's recorded folder, e.g. folder C:\Apps\Foo and app
  // Foo give C:\Apps\Foo\Foo.exe.
  const fs::path exe = app_exe_path(fs::path(entry->dir), source.app);
  // An entry whose executable is gone is an io error naming the path, not "not installed".
  if (!is_file(exe)) {
    return std::unexpected(command_error(
        "io", fmt::format("{} is recorded as installed, but {} is missing; install it again",
                          source.name, display_path(exe))));
  }
  if (auto started = start_program(exe); !started) {
    return std::unexpected(command_error(
        "io", fmt::format("{} could not be opened: {}", source.name, started.error())));
  }
  log::info(kFeedLogTarget, "opened {}", display_path(exe));
  return {};
}

InstalledExe installed_app_exe_job(App& app, std::string_view slug, std::string_view app_name) {
  return app.runtime().blocking([&] {
    InstalledExe out;
    // Without a record, exe stays empty, but running is still checked.
    if (const std::optional<InstalledProduct> record = find_installed(slug)) {
      // Entries are tried in record order; the first with a known folder holding the executable
      // wins, and the ones after it are not looked at.
      for (const std::string& key : record->uninstall) {
        const auto folder = entry_install_location(app.registry(), key);
        if (!folder) continue;
        const fs::path candidate = app_exe_path(*folder, app_name);
        if (is_file(candidate)) {
          out.exe = candidate;
          break;
        }
      }
    }
    out.running = is_exe_running(app, app_name);
    return out;
  });
}

std::expected<ProductLook, CommandError> product_app_probe(App& app, std::string_view slug) {
  const std::optional<shop::LibraryItem> item = find_library_item(app.state(), slug);
  if (!item)
    return std::unexpected(command_error("invalid", "that product is not in your library"));
  std::optional<std::string> name;
  // An item without a download, or whose app fails is_app_name, gives no name and is refused.
  if (item->download) name = download_app_name(*item->download);
  if (!name)
    return std::unexpected(command_error("invalid", "the shop names no app for this product"));
  InstalledExe found;
  try {
    found = installed_app_exe_job(app, slug, *name);
  } catch (...) {
    return std::unexpected(command_error("io", describe_job_failure(std::current_exception())));
  }
  // A missing executable is not an error here: exe stays empty and the probe still succeeds;
  // product_launch turns that into its own refusal.
  return ProductLook{std::string(slug), *name, found.running, found.exe};
}

std::expected<void, CommandError> product_launch(App& app, std::string_view slug) {
  auto look = product_app_probe(app, slug);
  if (!look) return std::unexpected(look.error());
  if (!look->exe) {
    return std::unexpected(command_error(
        "invalid",
        fmt::format("{} is not installed on this PC, or its folder is gone; install it again",
                    look->app)));
  }
  if (auto started = start_program(*look->exe); !started) {
    return std::unexpected(
        command_error("io", fmt::format("{} could not be opened: {}", look->app, started.error())));
  }
  log::info(kFeedLogTarget, "opened {}", display_path(*look->exe));
  return {};
}

}  // namespace vm::install
