/*
 * Removes an installed product for the `uninstall_product` command, choosing the way by what the
 * library and the install record say. The command holds `operation_lock` and claims the slug's
 * slot in `installs`, so an install of the same product cannot run alongside. It then either runs
 * a companion app's own uninstaller (`uninstall_app`) or goes by the record
 * (`uninstall_recorded`). By the record, a zip product has its placed items deleted through a
 * descriptor of the record's folder, and a setup-program product has each recorded
 * Apps-and-features uninstaller run and waited out; any other record is dropped and Apps and
 * features opened. Errors travel as text until `uninstall_product` maps "cancelled" and everything
 * else to command errors.
 */
#include "install/uninstall.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "install/app_names.hpp"
#include "install/app_record.hpp"
#include "install/arp.hpp"
#include "install/download.hpp"
#include "install/feed_install.hpp"
#include "install/feed_source.hpp"
#include "install/install_core.hpp"
#include "install/keeper.hpp"
#include "install/locations.hpp"
#include "install/placement.hpp"
#include "install/run.hpp"
#include "install/sims.hpp"
#include "install/zip_names.hpp"
#include "lib/app.hpp"
#include "platform/environment.hpp"
#include "report/reports.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Removes the slug's slot in `installs` however the command ends.
class SlotGuard {
 public:
  // The slug is kept as an owned string, so the destructor does not depend on the caller's view
  // still pointing at live text.
  SlotGuard(AppState& state, std::string_view slug) : state_(state), slug_(slug) {}
  // Runs on every way out of the enclosing block, an exception included, so a failed or cancelled
  // removal does not leave the slug looking busy to a later install.
  ~SlotGuard() { end_install_slot(state_.installs, slug_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  AppState& state_;
  std::string slug_;
};

// An owned copy of `trim_white_space`'s view, so the result outlives the text it was cut from.
std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

// The last component of a program text, with either separator.
std::string_view last_component(std::string_view text) {
  // For "C:\Tools/msiexec.exe" the cut falls on the '/' and the answer is "msiexec.exe"; text with
  // no separator is answered whole.
  const auto cut = text.find_last_of("\\/");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again: "a /I{1}
  // /I{2}" with "/I{" to "/X{" becomes "a /X{1} /X{2}".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(p, ec);
}

// The way from `base` down to `inner` as written (nothing on disk is read), or none when `inner`
// is not `base` or below it.
std::optional<fs::path> path_below(const fs::path& inner, const fs::path& base) {
  // Both paths are normalized first, so "/sim/a/../b" compares as "/sim/b". For base "/sim/" and
  // inner "/sim/Custom Scenery/x" the answer is "Custom Scenery/x", for inner "/simx/a" it is
  // none, and for inner equal to base it is an empty path.
  const fs::path normal_inner = inner.lexically_normal();
  const fs::path normal_base = base.lexically_normal();
  auto b = normal_base.begin();
  auto i = normal_inner.begin();
  for (; b != normal_base.end(); ++b) {
    if (b->empty()) continue;  // the trailing separator of a folder
    if (i == normal_inner.end() || *i != *b) return std::nullopt;
    ++i;
  }
  fs::path rest;
  for (; i != normal_inner.end(); ++i) {
    // A ".." that normalization could not fold away would climb above `base`, so such a path does
    // not count as below it.
    if (*i == "..") return std::nullopt;
    rest /= *i;
  }
  return rest;
}

// Closes a descriptor when it goes.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    // A negative descriptor is held but not closed, so a failed open can be guarded without a
    // check.
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_cancel_code(std::int32_t code) {
  // Either code is reported upward as the text "cancelled", which `uninstall_product` turns into a
  // cancelled command error.
  return code == platform::kErrorCancelled || code == kExitUserCancelled;
}

// More than any uninstall script; a larger one is not copied.
constexpr std::size_t kUninstallScriptMaxBytes = 16 * 1024 * 1024;

// Copies `from` to a new file `to`, never writing through a link or into a file someone else made
// there meanwhile: an earlier `to` is unlinked first and the copy is created exclusively. Only a
// regular file is read, and never waited on.
bool copy_fresh(const fs::path& from, const fs::path& to) {
  auto bytes = files::read_outside_file(from, kUninstallScriptMaxBytes);
  // The copy counts only when the bounded read and the exclusive write both succeed; an over-large
  // or non-regular script gives false.
  return bytes && files::write_fresh(to, *bytes).has_value();
}

// A name of `placed` the removal accepts: one plain item directly in the record's folder, as the
// unpacker places them (no separator, drive, stream, "." or "..", nor a name of dots and spaces
// that Windows would read as one of those, nor a NUL that would cut the name short).
bool is_placed_item_name(std::string_view name) {
  // Besides the placeable-name rules, `enclosed_path` must split the name into exactly one part
  // equal to the name itself; "a/b" gives two parts and is refused.
  if (!is_placeable_name(name) || name.find('\0') != std::string_view::npos) return false;
  const auto parts = enclosed_path(name);
  return parts && parts->size() == 1 && parts->front() == name;
}

// The record's folder, opened for the removal; none when it is no longer there.
//
// Where the folder lies inside the simulator's folder as the Manager finds it now, that folder is
// opened (through links, as an install places into it) and the way down from it is walked without
// following a link, so a folder on the way swapped for a link cannot lead the removal elsewhere.
// Anywhere else (another X-Plane found now, a changed setting, the simulator no longer found),
// the record's own folder is opened: the folders above it as the system finds them, the folder
// itself never through a link.
std::expected<std::optional<int>, std::string> open_record_folder(const InstalledProduct& record,
                                                                  const fs::path& target) {
  // Every unexplained OS failure below is reported with the record's folder as the user knows it.
  const auto failed = [&](int err) {
    return std::unexpected(
        fmt::format("could not open {}: {}", display_path(target), files::os_error_text(err)));
  };

  std::error_code ec;
  const std::optional<ResolvedFolder> resolved =
      record.sim ? resolve_sim_folder(*record.sim) : std::nullopt;
  // The canonical form resolves links in the simulator's folder; if that fails (for instance the
  // folder is gone), the record's own folder is opened instead.
  const fs::path base = resolved ? fs::canonical(resolved->folder, ec) : fs::path();
  if (resolved && !ec) {
    // The target is matched against the folder as resolved and then as canonical, so a record
    // written with either spelling is found below it.
    std::optional<fs::path> below = path_below(target, resolved->folder);
    if (!below) below = path_below(target, base);
    if (below) {
      auto opened = open_folder_below(base, *below);
      if (opened) return *opened;
      // A missing step on the way means the folder is gone, which is no error: the caller drops
      // the record.
      if (opened.error() == ENOENT) return std::nullopt;
      // These codes mean a step below the simulator folder is a link or not a folder, so nothing
      // is removed.
      if (opened.error() == ELOOP || opened.error() == ENOTDIR) {
        return std::unexpected(fmt::format(
            "the install record's folder {} is not inside the {} folder, so the Manager removes "
            "nothing from it",
            display_path(target), sim_display_name(*record.sim)));
      }
      return failed(opened.error());
    }
  }

  // The record's own folder: a full path of plain names (the Manager records no other).
  bool plain = target.is_absolute();
  // Only an absolute path of plain names gets here: "/sim/../etc" is refused.
  for (const fs::path& part : target) plain = plain && part != "." && part != "..";
  // A trailing separator leaves an empty filename, so "/x/y/" is treated as "/x/y".
  const fs::path folder = target.filename().empty() ? target.parent_path() : target;
  const fs::path name = folder.filename();
  // An empty name is the root itself, e.g. "/", which is never opened for removal.
  if (!plain || name.empty()) {
    return std::unexpected(fmt::format(
        "the install record's folder {} is not a full path, so the Manager removes nothing from it",
        display_path(target)));
  }
  // The folders above the record's folder are opened as the system finds them, links included.
  const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return std::nullopt;
    return failed(errno);
  }
  const FdGuard parent_dir(parent);
  // O_NOFOLLOW makes a link standing in the folder's place fail instead of being entered.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // errno is saved before `fstatat` can overwrite it, so the original failure is what gets
  // reported.
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  struct stat st {};
  // The item is looked at without following it, to say why the open failed; if that also fails the
  // saved error stands.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(fmt::format(
          "the install record's folder {} is a link, and the Manager removes nothing through a "
          "link",
          display_path(target)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format(
          "the install record's folder {} is not a folder, so the Manager removes nothing from it",
          display_path(target)));
    }
  }
  return failed(err);
}

// The "remove" usage report, as a task of its own that nobody waits for.
void report_removal(App& app, std::string_view slug) {
  // The report runs on its own and its result is not awaited, so a reporting failure cannot change
  // the command's answer.
  report::spawn_report(app, "remove",
                       report::ReportProduct{std::string(slug), std::nullopt, std::nullopt});
}

// ---- the companion-app branch -----------------------------------------------------------------

std::expected<UninstallOutcome, std::string> uninstall_app(App& app, std::string_view slug,
                                                           const shop::InstallSource& source) {
  // The feed source is checked before anything on the PC is looked at.
  if (auto checked = check_feed_source(source); !checked) return std::unexpected(checked.error());

  AppProbe probe;
  // An exception from the probe job becomes error text instead of leaving the command.
  try {
    probe = app_probe_job(app, source.app);
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }
  if (!probe.entry)
    return std::unexpected(fmt::format("{} is not installed on this PC", source.name));
  if (probe.running) {
    return std::unexpected(fmt::format("{} is open; close it before removing it", source.name));
  }
  const InstalledApp& installed = *probe.entry;

  // The per-user uninstall key named after the app; its absence sends the removal to the script in
  // the app's folder.
  const std::string key = fmt::format("HKCU\\{}\\{}", kUninstallPath, source.app);
  std::optional<UninstallCommand> command;
  if (auto entry = read_uninstall_entry(app.registry(), key)) {
    auto parsed = parse_uninstall_command(*entry);
    // A malformed registry command fails the removal instead of falling back to the script.
    if (!parsed) return std::unexpected(parsed.error());
    command = std::move(*parsed);
  } else {
    command = copy_uninstall_script(source.app, fs::path(installed.dir));
    if (!command) {
      return std::unexpected(fmt::format(
          "{} has no uninstaller in Apps and features and none in {}; delete that folder by hand",
          source.name, installed.dir));
    }
  }

  log::info(kFeedLogTarget, "uninstall {}: running {} {}", source.name,
            display_path(command->program), command->arguments);
  // Not elevated at first; `run_uninstaller` still retries elevated if Windows demands it.
  auto code = run_uninstaller(*command, false);
  if (!code) return std::unexpected(code.error());
  if (is_cancel_code(*code)) return std::unexpected("cancelled");
  // The exit code itself is not judged: success is the entry's disappearance, so a nonzero code
  // with the entry gone still counts as removed.
  if (!wait_uninstall_entry_gone(app, key)) {
    return std::unexpected(fmt::format(
        "the {} uninstaller ended (code {}) but its entry in Apps and features is still there; "
        "remove it from there",
        source.name, *code));
  }

  std::error_code ec;
  // A check that fails counts as no folder left, so the note appears only for a folder actually
  // found.
  const bool left_behind = fs::is_directory(fs::path(installed.dir), ec);
  log::info(kFeedLogTarget, "uninstall {}: {} removed from {} (code {}{})", source.name,
            installed.version, installed.dir, *code, left_behind ? ", folder left behind" : "");
  reconcile_app_record(slug, std::nullopt, source);

  // Removed, not opened in Windows, and a note only when the folder stayed behind.
  UninstallOutcome outcome{std::string(slug), "app", true, false, std::nullopt};
  if (left_behind) {
    outcome.note = fmt::format(
        "its folder {} could not be removed completely, so something in it was open; delete what "
        "is left by hand",
        installed.dir);
  }
  return outcome;
}

// ---- the registry branch ----------------------------------------------------------------------

std::expected<UninstallOutcome, std::string> uninstall_installer(App& app,
                                                                 const InstalledProduct& record) {
  const std::string& slug = record.slug;
  // Only a record naming an app that `is_app_name` accepts has its running state checked; other
  // records go straight to their uninstallers.
  if (record.app && is_app_name(*record.app)) {
    bool running = false;
    try {
      running = app.runtime().blocking([&] { return is_exe_running(app, *record.app); });
    } catch (...) {
      return std::unexpected(describe_job_failure(std::current_exception()));
    }
    if (running) {
      return std::unexpected(fmt::format("{} is open; close it before removing it", *record.app));
    }
  }

  // Extra quiet arguments from the record, or none, appended below only to entries that lack their
  // own quiet command.
  const std::optional<std::string> quiet = quiet_arguments(record.quiet_args);
  std::size_t count = 0;
  for (const std::string& key : record.uninstall) {
    const std::optional<UninstallEntry> entry = read_uninstall_entry(app.registry(), key);
    // A key already gone is skipped and not counted, so a removal interrupted earlier can be run
    // again.
    if (!entry) {
      log::info(kInstallLogTarget, "uninstall {}: {} is already gone", slug, key);
      continue;
    }
    const std::string label = entry->display_name.value_or(key);
    auto command = parse_uninstall_command(*entry);
    if (!command) return std::unexpected(command.error());
    // `trimmed` keeps an empty argument text from leaving a leading blank: "" with quiet "/S"
    // becomes "/S", "/uninstall" becomes "/uninstall /S".
    if (!entry->quiet && quiet) command->arguments = trimmed(command->arguments + " " + *quiet);
    log::info(kInstallLogTarget, "uninstall {}: running the uninstaller of {}: {} {}", slug, label,
              display_path(command->program), command->arguments);
    // Machine-wide (HKLM) entries are started elevated at once.
    auto code = run_uninstaller(*command, entry->hklm);
    // The first failure stops the loop; uninstallers already run stay run and the record stays, so
    // a later attempt skips their gone entries.
    if (!code) return std::unexpected(code.error());
    if (is_cancel_code(*code)) return std::unexpected("cancelled");
    if (!wait_uninstall_entry_gone(app, key)) {
      return std::unexpected(fmt::format(
          "the uninstaller of {} ended (code {}) but its entry in Apps and features is still there",
          label, *code));
    }
    ++count;
  }
  // The record is dropped only after every recorded entry is gone, even when none were present to
  // begin with (count 0).
  if (auto removed = remove_installed(slug); !removed) return std::unexpected(removed.error());
  log::info(kInstallLogTarget, "uninstall {}: {} uninstaller(s) ran and their entries are gone",
            slug, count);
  return UninstallOutcome{slug, "installer", true, false, std::nullopt};
}

std::expected<UninstallOutcome, std::string> uninstall_recorded(App& app, std::string_view slug) {
  // An install of the product that was interrupted is finished (or undone) first, so that the
  // record read next says what is really in place.
  std::expected<void, std::string> ready;
  try {
    ready = app.runtime().blocking([&] { return finish_placements(slug); });
  } catch (...) {
    return std::unexpected(describe_job_failure(std::current_exception()));
  }
  if (!ready) return std::unexpected(ready.error());

  // Read only after the interrupted placement is settled, so a half-finished install is not
  // mistaken for the recorded one.
  const std::optional<InstalledProduct> record = find_installed(slug);
  if (!record) return std::unexpected("that product is not recorded as installed on this PC");

  if (record->kind == "zip") {
    std::expected<PlacedRemoval, std::string> removed;
    try {
      // Runs with the real file operations on the runtime's blocking side, and an exception
      // becomes error text.
      removed = app.runtime().blocking([&] { return remove_placed_job(*record); });
    } catch (...) {
      return std::unexpected(describe_job_failure(std::current_exception()));
    }
    if (!removed) return std::unexpected(removed.error());
    // The record is dropped in both outcomes: items removed, or their folder already gone.
    if (auto dropped = remove_installed(slug); !dropped) return std::unexpected(dropped.error());
    if (*removed == PlacedRemoval::FolderGone) {
      // Nothing of it is left to remove: the record goes, and the answer says nothing was removed.
      log::info(kInstallLogTarget,
                "uninstall {}: {} no longer exists, so nothing was removed; record dropped", slug,
                *record->target);
      return UninstallOutcome{std::string(slug), "zip", false, false, std::nullopt};
    }
    log::info(kInstallLogTarget, "uninstall {}: zip removed", slug);
    return UninstallOutcome{std::string(slug), "zip", true, false, std::nullopt};
  }

  // An installer record without recorded entries has nothing to run and falls through to dropping
  // the record.
  if (record->kind == "installer" && !record->uninstall.empty()) {
    return uninstall_installer(app, *record);
  }

  if (auto dropped = remove_installed(slug); !dropped) return std::unexpected(dropped.error());
  log::info(kInstallLogTarget, "uninstall {}: {} record dropped; Windows owns the uninstall", slug,
            record->kind);
  // `removed` is false here because Windows performs the removal; `opened_windows` tells whether
  // Apps and features could be opened.
  const bool opened = app.opener().open(std::string(kAppsAndFeaturesUri)).has_value();
  return UninstallOutcome{std::string(slug), record->kind, false, opened, std::nullopt};
}

std::expected<std::int32_t, std::string> elevated_uninstaller(const SetupFacilities& tools,
                                                              const UninstallCommand& command) {
  // The elevation facility starts the program itself; its result holds a handle that is
  // dereferenced to wait on.
  auto started =
      tools.the_elevation().start(platform::ElevatedStart{command.program, command.arguments});
  if (!started) {
    return std::unexpected(
        fmt::format("the uninstaller could not be started: {}", started.error().text));
  }
  // Elevated runs share the same wait limit and the same outcome mapping as unelevated ones.
  return uninstaller_wait_outcome(setup_wait_with_timeout(**started, tools.wait_limit));
}

}  // namespace

void to_json(json::Json& j, const UninstallOutcome& o) {
  j = json::Json::object();
  j["slug"] = o.slug;
  j["kind"] = o.kind;
  j["removed"] = o.removed;
  j["opened_windows"] = o.opened_windows;
  // The note is written as null when absent, so every answer has all five fields.
  j["note"] = o.note ? json::Json(*o.note) : json::Json(nullptr);
}

std::optional<UninstallEntry> read_uninstall_entry(const platform::Registry& registry,
                                                   std::string_view key) {
  const std::optional<UninstallKey> open = open_uninstall_key(registry, key);
  if (!open) return std::nullopt;
  // A value that is missing, not a string, or only blanks counts as absent.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto value = registry.read_value(open->hive, open->path, name);
    if (!value) return std::nullopt;
    const std::optional<std::string> s = value->as_string();
    if (!s) return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
  };
  UninstallEntry entry;
  entry.key = std::string(key);
  // The quiet command is preferred; `quiet` records that, so no quiet arguments are added to it
  // later.
  if (auto quiet = text("QuietUninstallString")) {
    entry.command = std::move(*quiet);
    entry.quiet = true;
  } else if (auto plain = text("UninstallString")) {
    entry.command = std::move(*plain);
  } else {
    // An entry with neither command is treated as not there: `uninstall_installer` logs it as
    // already gone and `uninstall_app` falls back to the script.
    return std::nullopt;
  }
  entry.display_name = text("DisplayName");
  // Elevation is decided by the key text alone, from its "HKLM\" prefix.
  entry.hklm = key.size() > 4 && key.starts_with("HKLM\\");
  return entry;
}

std::expected<UninstallCommand, std::string> parse_uninstall_command(const UninstallEntry& entry) {
  const std::string_view command = trim_white_space(entry.command);
  if (command.empty()) return std::unexpected(std::string(kNoUninstallerText));

  std::string program;
  std::string arguments;
  if (command.front() == '"') {
    const std::size_t close = command.find('"', 1);
    if (close == std::string_view::npos) return std::unexpected(std::string(kNoUninstallerText));
    program = std::string(command.substr(1, close - 1));
    arguments = trimmed(command.substr(close + 1));
  } else {
    // The shortest run of pieces (up to a blank) that names an existing file is the program.
    bool found = false;
    for (std::size_t end = command.find(' ');; end = command.find(' ', end + 1)) {
      const std::string_view candidate = command.substr(0, end);
      if (is_file(fs::path(std::string(candidate)))) {
        program = std::string(candidate);
        arguments = end == std::string_view::npos ? std::string() : trimmed(command.substr(end));
        found = true;
        break;
      }
      if (end == std::string_view::npos) break;
    }
    if (!found) {
      // When no prefix names a file, the program is everything up to the first blank.
      const std::size_t first = command.find(' ');
      program = std::string(command.substr(0, first));
      arguments =
          first == std::string_view::npos ? std::string() : trimmed(command.substr(first + 1));
    }
  }

  fs::path program_path(program);
  // A bare name like "msiexec" is looked for as "msiexec.exe" in System32 under the system root,
  // and only taken if that file exists.
  if (program.find_first_of("\\/") == std::string::npos) {
    const std::string name =
        ascii_lower(program).ends_with(".exe") ? program : fmt::format("{}.exe", program);
    const fs::path in_system =
        fs::path(platform::system_root().value_or("C:\\Windows")) / "System32" / name;
    if (is_file(in_system)) program_path = in_system;
  }

  // Windows Installer commands often read "/I{…}", which would reinstall; "/I{GUID}" becomes
  // "/X{GUID}", and for an entry that is not quiet " /qn /norestart" are added unless present.
  if (ascii_lower(last_component(program_path.string())) == "msiexec.exe") {
    replace_all(arguments, "/I{", "/X{");
    replace_all(arguments, "/i{", "/X{");
    if (!entry.quiet) {
      const std::string lower = ascii_lower(arguments);
      // Any "/q" form already present, such as "/qb" or "/quiet", keeps "/qn" from being added,
      // because the test uses the lowercase text taken before appending.
      if (lower.find("/q") == std::string::npos) arguments += " /qn";
      if (lower.find("/norestart") == std::string::npos) arguments += " /norestart";
    }
  }
  return UninstallCommand{std::move(program_path), trimmed(arguments)};
}

std::optional<UninstallCommand> copy_uninstall_script(std::string_view app,
                                                      const fs::path& folder) {
  // Whether there is a script to run is the copy's to tell: it reads only a regular file.
  const fs::path script = folder / "uninstall.ps1";
  std::error_code ec;
  // Without a temporary folder there is nothing to run, which the caller reports as no
  // uninstaller.
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // One fixed name per app, so a later removal writes over an earlier copy instead of piling them
  // up.
  const fs::path copy = temp / fmt::format("velmora-manager-uninstall-{}.ps1", app);
  // The path stands between double quotes on a command line.
  if (copy.native().find('"') != std::string::npos) return std::nullopt;
  if (!copy_fresh(script, copy)) return std::nullopt;
  // The policy is bypassed for this one run so the copied script is not blocked by the machine's
  // script policy.
  return UninstallCommand{
      platform::powershell_exe_path(),
      fmt::format("-NoProfile -ExecutionPolicy Bypass -File \"{}\"", copy.string())};
}

std::expected<std::int32_t, std::string> uninstaller_wait_outcome(
    const platform::WaitResult& result) {
  using Kind = platform::WaitResult::Kind;
  switch (result.kind) {
    case Kind::Exited:
      // Any exit code is passed on, nonzero included; the callers judge success by the registry
      // entry.
      return result.code;
    case Kind::TimedOut:
      return std::unexpected(std::string(kUninstallerTimedOutText));
    case Kind::Failed:
      return std::unexpected(
          fmt::format("the uninstaller could not be waited on: {}", result.text));
    case Kind::StartFailed:
      break;
  }
  return std::unexpected(fmt::format("the uninstaller could not be started: {}", result.text));
}

std::expected<std::int32_t, std::string> run_uninstaller(const UninstallCommand& command,
                                                         bool elevated) {
  // Facilities are fetched per call, so each run uses the current launchers and limits.
  const SetupFacilities tools = setup_facilities();
  if (elevated) return elevated_uninstaller(tools, command);

  platform::WaitResult status;
  // The PowerShell command from `copy_uninstall_script` is started through the PowerShell facility
  // with its argument text.
  if (command.program == platform::powershell_exe_path()) {
    auto child = tools.the_powershell().start(command.arguments);
    // A start failure is turned into a wait result, so both ways end in the same mapping below.
    status = child ? setup_wait_with_timeout(**child, tools.wait_limit)
                   : platform::WaitResult::start_failed(child.error().code, child.error().text);
  } else {
    platform::LaunchSpec spec;
    spec.program = command.program;
    spec.raw_tail = command.arguments;
    spec.no_window = true;
    status = setup_status_with_timeout(tools.the_launcher(), spec, tools.wait_limit);
  }
  // Only a refusal for lack of elevation is retried, once and elevated; any other start failure is
  // reported.
  if (status.kind == platform::WaitResult::Kind::StartFailed &&
      status.code == platform::kErrorElevationRequired) {
    return elevated_uninstaller(tools, command);
  }
  return uninstaller_wait_outcome(status);
}

bool wait_uninstall_entry_gone(App& app, std::string_view key) {
  const SetupFacilities tools = setup_facilities();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A failing registry check is swallowed and counts as still present, so the loop keeps polling
    // until the limit.
    bool exists = true;
    try {
      exists = app.runtime().blocking([&] { return uninstall_key_exists(app.registry(), key); });
    } catch (...) {
    }
    if (!exists) return true;
    // Past `entry_gone_limit` the entry counts as still there.
    if (std::chrono::steady_clock::now() - start > tools.entry_gone_limit) return false;
    // When the runtime's sleep answers false, the wait ends as not gone.
    if (!app.runtime().sleep_for(tools.entry_gone_pause)) return false;
  }
}

std::expected<PlacedRemoval, std::string> remove_placed_job(const InstalledProduct& record,
                                                            FsOps& ops) {
  // Without a folder there is nowhere the items could be, so nothing is attempted.
  if (!record.target) return std::unexpected("the install record has no folder");
  // Every name first: a record naming anything but one plain item is refused before anything
  // is removed.
  for (const std::string& name : record.placed) {
    if (!is_placed_item_name(name)) {
      return std::unexpected(
          fmt::format("the install record names something the Manager will not touch ({})", name));
    }
  }
  const fs::path target(*record.target);
  auto opened = open_record_folder(record, target);
  if (!opened) return std::unexpected(opened.error());
  // A folder that is gone leaves nothing to remove; the caller drops the record.
  if (!*opened) return PlacedRemoval::FolderGone;
  // Closes the record's folder on every return below.
  const FdGuard target_dir(**opened);

  for (const std::string& name : record.placed) {
    const fs::path shown = target / name;
    struct stat st {};
    // Looked up relative to the opened folder, without following; an item already missing is
    // skipped, so a rerun after a partial removal can finish.
    if (::fstatat(target_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link, even one to a folder, is removed as a file: never what it points to.
    const bool folder = S_ISDIR(st.st_mode);
    // The first item that cannot be removed stops the loop; items before it are already gone.
    if (auto removed = ops.remove_in(target_dir.get(), name); !removed) {
      return std::unexpected(
          folder ? fmt::format("could not remove {}: {} (is the simulator running?)",
                               display_path(shown), removed.error())
                 : fmt::format("could not remove {}: {}", display_path(shown), removed.error()));
    }
  }
  return PlacedRemoval::Removed;
}

void post_uninstall_refresh(App& app) {
  // The task holds `app` by reference, so the App must outlive it.
  app.runtime().spawn([&app] { app_keeper_pass(app, false, PassLock::WaitTurn); });
}

std::expected<UninstallOutcome, CommandError> uninstall_product(App& app, std::string_view slug) {
  AppState& state = app.state();
  std::expected<UninstallOutcome, std::string> result;
  bool companion_app = false;
  {
    // Held for the whole removal, including the registry waits, and released when this block ends.
    const OneLock::Permit permit = state.operation_lock.acquire();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // `try_emplace` fails when the slug already has a slot, which means an install of it is
    // running.
    const bool registered = state.installs.update(
        [&](auto& map) { return map.try_emplace(std::string(slug), flag).second; });
    if (!registered) {
      return std::unexpected(command_error("invalid", "that product is being installed right now"));
    }
    // Made only after the slot was won, so a refused command never ends another command's slot.
    const SlotGuard slot(state, slug);
    // Whether the library lists the slug as an app decides the branch.
    auto item = library_app_item(state, slug);
    companion_app = item.has_value();
    result = item ? uninstall_app(app, slug, item->second) : uninstall_recorded(app, slug);
  }

  if (!result) {
    // Every branch says "cancelled" for a cancellation; any other text is an io error.
    if (result.error() == "cancelled") {
      return std::unexpected(command_error("cancelled", "cancelled"));
    }
    return std::unexpected(command_error("io", result.error()));
  }
  // The keeper's refresh waits its turn for `operation_lock`, behind the commands already in line.
  if (companion_app && result->removed) post_uninstall_refresh(app);
  // Only an actual removal is reported, so a dropped record with nothing removed sends no report.
  if (result->removed) report_removal(app, slug);
  return std::move(*result);
}

}  // namespace vm::install
