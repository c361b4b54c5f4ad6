/*
 * Version ordering and the file-system checks around companion app installs. parse_version and
 * compare_versions order version strings by major, minor and patch, then by a "rev." number, then
 * by pre-release tags. verify_app_install uses them with same_path to confirm an install against
 * its uninstall entry. check_no_links and check_app_folder vet a user-chosen install folder.
 * find_shared_install and no_legacy_install look for installs that carry no edition marker, and
 * the _job wrappers run the registry and disk reads on the blocking pool.
 */
#include "install/app_versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "install/edition_marker.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "platform/environment.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSharedApp = "Halvex";

// Digits only, one leading "+" allowed, within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // "+42" gives 42; "+", "" and "4a" give none; a value beyond 64 bits fails in from_chars and
  // also gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> revision_number(const std::optional<std::string>& pre) {
  constexpr std::string_view kRevision = "rev.";
  // "rev.7" gives 7; "rev." alone or "rev.x" gives none, and the tag is then compared as an
  // ordinary pre-release.
  if (!pre || !pre->starts_with(kRevision)) return std::nullopt;
  return read_number(std::string_view(*pre).substr(kRevision.size()));
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  // There is always at least one piece: "" gives one empty piece, and "1..2" gives "1", "", "2".
  for (;;) {
    const std::size_t dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_pre_releases(std::string_view a, std::string_view b) {
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  // Pieces that both read as numbers compare numerically ("10" after "9"); any other pair compares
  // bytewise ("alpha" before "beta").
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const auto x = read_number(left[i]);
    const auto y = read_number(right[i]);
    if (x && y) {
      if (*x != *y) return *x <=> *y;
    } else if (left[i] != right[i]) {
      return left[i].compare(right[i]) < 0 ? std::strong_ordering::less
                                           : std::strong_ordering::greater;
    }
  }
  // When all shared pieces are equal, the longer tag is greater, e.g. "rc.1.1" after "rc.1".
  return left.size() <=> right.size();
}

std::string path_key(const fs::path& path) {
  std::string text = display_path(path);
  for (char& c : text) {
    if (c == '/') c = '\\';
    // Slashes become backslashes and ASCII letters fold to lower case, so "C:/Apps" and "c:\apps"
    // give the same key.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  // E.g. " v1.2.3-rc.1+build " gives 1, 2, 3 with pre-release "rc.1+build", because a "+" is cut
  // only from the core.
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  ParsedVersion out;
  std::string_view core = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    // A trailing dash with nothing after it leaves no pre-release.
    if (dash + 1 < text.size()) out.pre_release = std::string(text.substr(dash + 1));
  }
  core = core.substr(0, core.find('+'));
  const auto pieces = split_dots(core);
  std::uint64_t* numbers[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    *numbers[i] = read_number(trim_white_space(pieces[i])).value_or(0);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion x = parse_version(a);
  const ParsedVersion y = parse_version(b);
  if (x.major != y.major) return x.major <=> y.major;
  if (x.minor != y.minor) return x.minor <=> y.minor;
  if (x.patch != y.patch) return x.patch <=> y.patch;
  const auto rx = revision_number(x.pre_release);
  const auto ry = revision_number(y.pre_release);
  // A rev. number ranks above any other tag: 1.0.0-rev.2 > 1.0.0-rev.1 > 1.0.0 > 1.0.0-beta.
  if (rx) return ry ? *rx <=> *ry : std::strong_ordering::greater;
  if (ry) return std::strong_ordering::less;
  if (!x.pre_release && !y.pre_release) return std::strong_ordering::equal;
  if (!x.pre_release) return std::strong_ordering::greater;
  if (!y.pre_release) return std::strong_ordering::less;
  return compare_pre_releases(*x.pre_release, *y.pre_release);
}

fs::path app_exe_path(const fs::path& folder, std::string_view app) {
  return folder / fmt::format("{}.exe", app);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_key(a) == path_key(b);
}

std::expected<void, std::string> check_no_links(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    // A missing component is not an error, and the walk goes on to its parent; any other failure
    // stops with its message.
    if (ec && status.type() != fs::file_type::not_found) {
      return std::unexpected(fmt::format("could not inspect the install folder: {}", ec.message()));
    }
    if (status.type() == fs::file_type::symlink) {
      return std::unexpected("choose a folder without links or junctions");
    }
    // The walk ends at the root (no relative part, or its own parent), so the path and every
    // ancestor are checked, the path first.
    if (!at.has_relative_path() || at.parent_path() == at) return {};
    at = at.parent_path();
  }
}

std::expected<void, std::string> check_app_folder(const fs::path& target, std::string_view app) {
  const std::string kDedicated = "choose a dedicated folder for this program";
  // The last component must be exactly the app's name, e.g. D:\Games\Foo for app Foo.
  if (!app_accepts_folder(app) || !target.is_absolute()) return std::unexpected(kDedicated);
  if (display_path(target.filename()) != app) return std::unexpected(kDedicated);
  if (auto links = check_no_links(target); !links) return links;
  if (!target.has_relative_path() || target.parent_path() == target) {
    return std::unexpected("the install folder has no parent");
  }
  std::error_code ec;
  if (!fs::is_directory(target.parent_path(), ec)) {
    return std::unexpected("the chosen drive or folder is no longer available");
  }
  // symlink_status makes a dangling link at the target count as existing too.
  const bool exists = fs::exists(fs::symlink_status(target, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (exists) {
    return std::unexpected(
        fmt::format("{} already exists; choose another parent folder", display_path(target)));
  }
  // The target may not be the system, roaming app-data, local app-data or profile folder itself;
  // same_path ignores case and slash direction.
  const std::optional<std::string> protected_folders[] = {
      platform::env_var("SystemRoot"), platform::env_var("APPDATA"),
      platform::env_var("LOCALAPPDATA"), platform::env_var("USERPROFILE")};
  for (const auto& folder : protected_folders) {
    if (folder && same_path(target, fs::path(*folder))) {
      return std::unexpected("choose a dedicated program folder");
    }
  }
  return {};
}

AppProbe app_probe_job(App& app, std::string_view app_name) {
  return app.runtime().blocking([&] {
    return AppProbe{read_app_uninstall_entry(app, app_name), is_exe_running(app, app_name)};
  });
}

std::optional<InstalledApp> verify_app_install(const platform::Registry& registry,
                                               std::string_view app, std::string_view version,
                                               const fs::path& target) {
  auto entry = read_app_uninstall_entry(registry, app);
  if (!entry) return std::nullopt;
  if (compare_versions(entry->version, version) != std::strong_ordering::equal) return std::nullopt;
  if (!same_path(fs::path(entry->dir), target)) return std::nullopt;
  // Version, folder and executable must all match; versions that differ only in form, e.g. "v1.2"
  // and "1.2.0", still compare equal.
  if (!is_file(app_exe_path(fs::path(entry->dir), app))) return std::nullopt;
  return entry;
}

std::optional<InstalledApp> verify_app_install_job(App& app, std::string_view app_name,
                                                   std::string_view version,
                                                   const fs::path& target) {
  return app.runtime().blocking(
      [&] { return verify_app_install(app.registry(), app_name, version, target); });
}

std::optional<InstalledApp> find_shared_install(const platform::Registry& registry) {
  auto entry = read_app_uninstall_entry(registry, kSharedApp);
  // An entry whose executable is gone counts as no shared install.
  if (!entry || !is_file(app_exe_path(fs::path(entry->dir), kSharedApp))) return std::nullopt;
  return entry;
}

std::optional<InstalledApp> find_shared_install(App& app) {
  return find_shared_install(app.registry());
}

bool is_legacy_install(std::string_view app, const fs::path& folder) {
  if (!is_file(app_exe_path(folder, app))) return false;
  // An executable with no edition marker read from its folder counts as a legacy install.
  return !read_edition_marker(folder).has_value();
}

bool no_legacy_install(const platform::Registry& registry, std::string_view slug) {
  const auto product = migration_product(slug);
  // A slug with no migration product has no legacy install to find.
  if (!product) return true;
  const std::string_view app = product->app;
  const auto entry = read_app_uninstall_entry(registry, app);
  const fs::path folder = entry ? fs::path(entry->dir) : default_app_folder(app);
  // An executable in the app's own folder decides on its own; only when it is absent do the two
  // editions named below look at the shared install.
  if (is_file(app_exe_path(folder, app))) return !is_legacy_install(app, folder);
  if (app == "Halvex2020" || app == "Halvex2024") {
    if (const auto shared = find_shared_install(registry);
        shared && is_legacy_install(kSharedApp, fs::path(shared->dir))) {
      return false;
    }
  }
  return true;
}

bool no_legacy_install(App& app, std::string_view slug) {
  return no_legacy_install(app.registry(), slug);
}

}  // namespace vm::install
