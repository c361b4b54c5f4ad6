/*
 * Installs or updates a companion app from its release feed. `install_from_feed` checks the source
 * and fetches the manifest. It probes what is on this PC, settles the target folder and free
 * space, and downloads the setup program through `download_product_file` with a context that
 * carries no session token. It repeats the open-app checks, then runs the setup through
 * `run_feed_setup`, which holds the file and checks its digest again. Finally it polls until the
 * app's own entry confirms the version, and builds the record. The free-space, quoting and
 * shared-install helpers are declared for outside callers as well.
 */
#include "install/feed_install.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "install/download.hpp"
#include "install/edition_marker.hpp"
#include "install/install_core.hpp"
#include "install/progress.hpp"
#include "install/run.hpp"
#include "install/sims.hpp"
#include "install/uninstall.hpp"
#include "lib/app.hpp"
#include "platform/powershell.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Clamps at the maximum instead of wrapping, so a published size near UINT64_MAX still gives a
// huge need rather than a small wrapped one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The division runs only for a non-zero `a`; 0 times anything is 0 and cannot overflow.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// Whole MiB, rounded up.
std::uint64_t mib_up(std::uint64_t bytes) {
  // Example: 64 MiB + 1 byte gives 64 + 1 = 65, so a message never understates the need.
  return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
}

// Every failure is discarded; a file already gone or still in use gives the caller no error.
void delete_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// Lower-cased first, so "Setup.EXE" counts and is not renamed.
bool has_exe_extension(const fs::path& file) {
  return ascii_lower(file.extension().string()) == ".exe";
}

// Steps 29 to 33: the held, checked setup program started with the arguments and waited for.
std::expected<std::int32_t, std::string> run_feed_setup(const fs::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        std::string_view published_sha256,
                                                        bool background) {
  const SetupFacilities tools = setup_facilities();
  platform::Launcher& launcher = tools.the_launcher();
  // Held from before its digest is checked again until it has been started: a file swapped in
  // since the download's check is never run.
  auto held = launcher.hold(program);
  if (!held) {
    return std::unexpected(fmt::format("the setup program could not be started: {}", held.error()));
  }
  // On a digest mismatch the hold is released before the delete, and the mismatch text is
  // returned.
  if (auto verified = verify_held_program(**held, published_sha256); !verified) {
    held->reset();
    delete_quietly(program);
    return std::unexpected(verified.error());
  }
  platform::LaunchSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.working_dir = program.parent_path();
  spec.no_window = true;
  spec.image = held->get();
  platform::WaitResult status = setup_status_with_timeout(launcher, spec, tools.wait_limit);
  // A start refused only for lack of elevation is retried through the elevation facility with the
  // same held image. In the background no prompt is shown; the fixed refusal text is returned
  // instead.
  if (status.kind == platform::WaitResult::Kind::StartFailed &&
      status.code == platform::kErrorElevationRequired) {
    if (background) return std::unexpected(std::string(kBackgroundElevationText));
    // The elevation prompt's wait stands for the setup program's; a failed start of the prompt
    // and its wait are one operation.
    auto elevated = tools.the_elevation().start(
        platform::ElevatedStart{program, windows_command_tail(arguments), held->get()});
    if (!elevated) {
      return std::unexpected(
          fmt::format("the setup program could not be waited on: {}", elevated.error().text));
    }
    // The elevated process gets the same wait limit. Only a StartFailed result is turned into an
    // error here; every other kind goes on to `setup_wait_outcome`.
    status = setup_wait_with_timeout(**elevated, tools.wait_limit);
    if (status.kind == platform::WaitResult::Kind::StartFailed) {
      return std::unexpected(
          fmt::format("the setup program could not be waited on: {}", status.text));
    }
  }
  // The hold lasts until the wait is over and is released before the status becomes the exit code
  // or error text.
  held->reset();
  return setup_wait_outcome(status);
}

}  // namespace

// Works byte by byte: "1.2 rc/1" becomes "1.2-rc-1", and each byte of a two-byte UTF-8 character
// becomes its own "-".
std::string file_safe_version(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  for (const char c : version) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    out += keep ? c : '-';
  }
  return out;
}

// Example: {"a", "it's"} gives 'a','it''s'; an empty list gives an empty text.
std::string powershell_arg_list(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) {
    if (!out.empty()) out += ',';
    out += '\'';
    for (const char c : argument) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  return out;
}

// Used as the command tail for the elevated start, which receives one string rather than a list.
std::string windows_command_tail(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += platform::quote_command_line_argument(argument);
  }
  return out;
}

std::optional<std::uint64_t> free_space_near(const platform::FreeSpace& free_space,
                                             const fs::path& path) {
  // Walks up one parent at a time. With only "/data" existing, "/data/new/app" checks
  // "/data/new/app", then "/data/new", then "/data". The loop ends at a root (its own parent), an
  // empty path or one with no relative part.
  fs::path at = path;
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(at, ec)) {
      auto bytes = free_space.available_bytes(at);
      // A volume that cannot tell gives none, which `check_disk_space` treats as no refusal.
      if (!bytes) return std::nullopt;
      return *bytes;
    }
    if (!at.has_relative_path() || at.parent_path() == at || at.empty()) return std::nullopt;
    at = at.parent_path();
  }
}

std::string drive_label(const fs::path& path) {
  if (path.empty()) return "this drive";
  const std::string first = display_path(*path.begin());
  return first.empty() ? std::string("this drive") : first;
}

std::expected<void, std::string> check_disk_space(const platform::FreeSpace& free_space,
                                                  std::uint64_t size, const fs::path& target,
                                                  std::string_view display_name) {
  const fs::path downloads = downloads_dir();
  // Example: a 200 MiB setup needs 264 MiB near the downloads folder and 4 × 200 + 256 = 1056 MiB
  // near the target.
  const std::uint64_t download_need = saturating_add(size, 64 * kMiB);
  // The downloads folder is checked first, so when both places are short only the download message
  // is shown.
  if (auto free = free_space_near(free_space, downloads); free && *free < download_need) {
    return std::unexpected(
        fmt::format("not enough space for the {} download: it needs about {} MB free on {}",
                    display_name, mib_up(download_need), drive_label(downloads)));
  }
  const std::uint64_t setup_need = saturating_add(saturating_mul(size, 4), 256 * kMiB);
  if (auto free = free_space_near(free_space, target); free && *free < setup_need) {
    return std::unexpected(
        fmt::format("not enough space to install {}: its setup needs about {} MB free on {}",
                    display_name, mib_up(setup_need), drive_label(target)));
  }
  return {};
}

std::optional<InstalledApp> shared_install_to_split(const platform::Registry& registry,
                                                    std::string_view app, bool marker_required) {
  // The checks run cheapest first and each returns none early. The shared install is looked up
  // only for an MSFS edition with neither a split record nor its own uninstall entry.
  if (!is_msfs_edition(app)) return std::nullopt;
  if (has_split_record(app)) return std::nullopt;
  if (read_app_uninstall_entry(registry, app)) return std::nullopt;
  auto shared = find_shared_install(registry);
  if (!shared) return std::nullopt;
  if (marker_required && !read_edition_marker(fs::path(shared->dir))) return std::nullopt;
  return shared;
}

std::optional<InstalledApp> shared_install_to_split(App& app, std::string_view app_name,
                                                    bool marker_required) {
  return shared_install_to_split(app.registry(), app_name, marker_required);
}

std::expected<InstalledProduct, std::string> install_from_feed(
    const std::optional<fs::path>& folder, const InstallContext& ctx, const shop::LibraryItem& item,
    const shop::InstallSource& source, bool background) {
  App& app = ctx.app;
  const std::string& slug = item.product.slug;
  const std::string& name = source.name;
  const std::string& app_name = source.app;

  // 1-2: the source and the manifest.
  if (auto checked = check_feed_source(source); !checked) return std::unexpected(checked.error());
  // The origin is kept to build the installer address from the manifest's exe name.
  auto fetched = fetch_release_manifest(source.manifest, ctx.download_client);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const std::string origin = std::move(fetched->first);
  const Manifest manifest = std::move(fetched->second);

  // 3-7: what is on this PC now.
  AppProbe probe;
  try {
    // A throwing probe job becomes error text instead of propagating.
    probe = app_probe_job(app, app_name);
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }
  // Only a feed version older than the installed one stops here; an equal version is installed
  // again.
  if (probe.entry &&
      compare_versions(manifest.version, probe.entry->version) == std::strong_ordering::less) {
    return std::unexpected(
        fmt::format("{} {} on this PC is newer than the release feed's {}; nothing to install",
                    name, probe.entry->version, manifest.version));
  }
  if (probe.running)
    return std::unexpected(fmt::format("{} is open; close it and try again", name));
  // Looked up without requiring a marker. When found, its folder becomes "--migrate-from" and is
  // written into the split record.
  const std::optional<InstalledApp> shared = shared_install_to_split(app, app_name, false);
  if (split_blockers_running(app, app_name))
    return std::unexpected(std::string(kSplitBlockersText));

  // 8-11: where it goes, whether there is room, and where the setup program lies.
  fs::path target;
  if (folder) {
    if (auto accepted = check_app_folder(*folder, app_name); !accepted) {
      return std::unexpected(accepted.error());
    }
    // Moving an existing install to a newly chosen folder needs the manifest's relocation support.
    if (probe.entry && !manifest.relocation) {
      return std::unexpected(std::string(kRelocationUnsupportedText));
    }
    target = *folder;
  } else {
    target = probe.entry ? fs::path(probe.entry->dir) : default_app_folder(app_name);
  }
  {
    std::error_code ec;
    // The target itself may not exist yet, but its parent must already be a directory.
    if (!target.has_parent_path() || !fs::is_directory(target.parent_path(), ec)) {
      return std::unexpected(std::string(kParentUnavailableText));
    }
  }
  if (auto room = check_disk_space(app.free_space(), manifest.size, target, name); !room) {
    return std::unexpected(room.error());
  }
  auto url = installer_url(origin, manifest.exe, manifest.version);
  if (!url) return std::unexpected(url.error());

  // 12-21: the download, with no credential at all.
  emit_install_progress(app, InstallProgress{slug, std::string(kStageDownloading), 0, manifest.size,
                                             manifest.version});
  const InstallContext feed_ctx{app, ctx.download_client, ctx.shop_url, std::nullopt, ctx.cancel};
  const shop::DownloadRef download{*url,        manifest.sha256, manifest.size,
                                   "installer", std::nullopt,    std::nullopt};
  // `replace_extension` treats the text after the stem's last dot as an extension, so a stem
  // ending "-1.4.2" gives a part file ending "-1.4.part".
  const fs::path stem =
      downloads_dir() / fmt::format("{}-{}", app_name, file_safe_version(manifest.version));
  fs::path part = stem;
  part.replace_extension("part");
  auto file = download_product_file(feed_ctx, slug, download, stem, "exe", part);
  if (!file) return std::unexpected(file.error());

  // 22: verified; the setup program carries the extension "exe".
  emit_install_progress(app, InstallProgress{slug, std::string(kStageVerifying), file->bytes,
                                             file->bytes, std::nullopt});
  fs::path setup = file->path;
  // The final name may come from the disposition header, so "x.zip" is renamed to "x.exe". A
  // failed rename aborts and leaves the downloaded file in place.
  if (!has_exe_extension(setup)) {
    fs::path renamed = setup;
    renamed.replace_extension("exe");
    std::error_code ec;
    fs::rename(setup, renamed, ec);
    if (ec)
      return std::unexpected(fmt::format("could not name the setup program: {}", ec.message()));
    setup = std::move(renamed);
  }

  // 23-27: the arguments, and the checks repeated now that the download is done.
  std::vector<std::string> arguments = {"--silent", "--dir", display_path(target)};
  // The folder is checked again because the download took time, and the folder may have changed
  // meanwhile.
  if (folder) {
    if (auto accepted = check_app_folder(*folder, app_name); !accepted) {
      return std::unexpected(accepted.error());
    }
    if (probe.entry) {
      arguments.push_back("--relocate-from");
      arguments.push_back(probe.entry->dir);
    }
  }
  bool running_now = false;
  try {
    // Runs on the runtime's blocking path; a throw becomes error text.
    running_now = app.runtime().blocking([&] { return is_exe_running(app, app_name); });
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }
  if (running_now) return std::unexpected(fmt::format("{} is open; close it and try again", name));
  if (shared) {
    arguments.push_back("--migrate-from");
    arguments.push_back(shared->dir);
  }
  if (split_blockers_running(app, app_name))
    return std::unexpected(std::string(kSplitBlockersText));

  // 28-33: the run.
  emit_install_progress(
      app, InstallProgress{slug, std::string(kStageRunning), 0, std::nullopt,
                           fmt::format("the {} setup, version {}", name, manifest.version)});
  log::info(kFeedLogTarget, "install {}: running {} {} (installed before: {})", slug,
            display_path(setup), fmt::join(arguments, " "),
            probe.entry ? probe.entry->version : std::string("none"));
  auto outcome = run_feed_setup(setup, arguments, manifest.sha256, background);
  if (!outcome) return std::unexpected(outcome.error());
  const std::int32_t code = *outcome;

  // 34-37: only the app's own entry decides whether it is installed.
  if (folder && code != 0) {
    delete_quietly(setup);
    return std::unexpected(fmt::format(
        "The {} installer failed (code {}). See the setup log for details before retrying.", name,
        code));
  }
  const SetupFacilities tools = setup_facilities();
  const auto ended = std::chrono::steady_clock::now();
  std::optional<InstalledApp> confirmed;
  // Polls until the entry confirms the version or `confirm_limit` has passed since the setup
  // ended. A throwing check counts as not yet confirmed, and `sleep_for` returning false ends the
  // wait early.
  for (;;) {
    try {
      confirmed = verify_app_install_job(app, app_name, manifest.version, target);
    } catch (...) {
      confirmed.reset();
    }
    if (confirmed || std::chrono::steady_clock::now() - ended >= tools.confirm_limit) break;
    if (!app.runtime().sleep_for(tools.confirm_pause)) break;
  }
  // The setup program is deleted whether or not the install was confirmed.
  delete_quietly(setup);
  if (!confirmed) {
    return std::unexpected(fmt::format(
        "the {} setup program ended (code {}) without recording version {}; it writes its own log "
        "to the TEMP folder (halvex-update.log)",
        name, code, manifest.version));
  }

  // 38-39.
  log::info(kFeedLogTarget, "install {}: {} {} is in {}", slug, name, confirmed->version,
            confirmed->dir);
  if (is_msfs_edition(app_name)) {
    // Only MSFS editions get a split record; an empty text is passed when no shared install was
    // found.
    if (auto split = write_split_record(app, app_name, shared ? shared->dir : std::string());
        !split) {
      return std::unexpected(split.error());
    }
  }
  InstalledProduct record;
  record.slug = slug;
  record.version = confirmed->version;
  record.kind = "app";
  record.target = confirmed->dir;
  record.uninstall = {fmt::format("HKCU\\{}\\{}", kUninstallPath, app_name)};
  record.path = fmt::format("installed in {}", confirmed->dir);
  // The digest is stored lower-cased, whatever case the manifest used.
  record.sha256 = ascii_lower(manifest.sha256);
  record.installed_at = unix_now();
  return record;
}

std::expected<std::pair<shop::LibraryItem, shop::InstallSource>, CommandError> library_app_item(
    const AppState& state, std::string_view slug) {
  // Works on a snapshot of the cache; no cached library falls through to "not in your library".
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  if (library) {
    for (const shop::LibraryItem& item : library->items) {
      if (item.product.slug != slug) continue;
      // The first item with the slug decides: one with a shop download or without an install
      // source is refused, not skipped.
      if (item.download || !item.install) {
        return std::unexpected(
            command_error("invalid", "the Manager does not install that product as an app"));
      }
      return std::pair(item, *item.install);
    }
  }
  return std::unexpected(command_error("invalid", "that product is not in your library"));
}

}  // namespace vm::install
