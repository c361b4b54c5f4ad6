#pragma once
// What every companion-app road shares about versions, executables and folders: the one ordering
// of app versions, an app's executable, the test of a folder chosen for an app, the two blocking
// probes an install needs and the legacy-edition test.
//
// Also reachable from here: `is_app_name` and `default_app_folder` (install/app_names.hpp),
// `read_app_uninstall_entry`, `is_exe_running` and `InstalledApp` (install/arp.hpp).
//
// Folder texts follow the rule used everywhere on Linux: a folder counts only when it is an
// absolute POSIX path; a symbolic link stands for a Windows reparse point.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/app_names.hpp"
#include "install/arp.hpp"
#include "platform/registry.hpp"

namespace vm {
class App;
}

namespace vm::install {

// A version as `parse_version` reads it.
struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;  // after the first "-"; none when nothing follows
  bool operator==(const ParsedVersion&) const = default;
};

// Lenient: blanks trimmed, leading lower-case "v"s dropped, build metadata ("+...") cut from the
// core, missing or unreadable numbers read as 0. Never fails.
ParsedVersion parse_version(std::string_view text);

// The one ordering of app versions: numbers first; a "rev.N" pre-release ranks above its release,
// every other pre-release below it; pre-releases compare identifier by identifier.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// "{folder}/{app}.exe".
std::filesystem::path app_exe_path(const std::filesystem::path& folder, std::string_view app);

// The two paths as text, "/" and "\" alike, ASCII letter case ignored, nothing else normalised.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Nothing when neither the path nor any parent is a link, else the refusal text. Parts that do
// not exist yet are skipped.
std::expected<void, std::string> check_no_links(const std::filesystem::path& path);

// Nothing when `target` (a chosen parent with the app name appended) may receive the app, else
// the refusal text.
std::expected<void, std::string> check_app_folder(const std::filesystem::path& target,
                                                  std::string_view app);

// A companion app's per-user Apps-and-features entry and whether its program runs.
struct AppProbe {
  std::optional<InstalledApp> entry;
  bool running = false;
};
// Reads both as a blocking job; an abnormal end of the job is thrown to the caller.
AppProbe app_probe_job(App& app, std::string_view app_name);

// The entry, when it records `version` (equal by `compare_versions`) in `target` and the folder
// holds the app's executable. Runs as a blocking job; an abnormal end is thrown to the caller.
std::optional<InstalledApp> verify_app_install(const platform::Registry& registry,
                                               std::string_view app, std::string_view version,
                                               const std::filesystem::path& target);
std::optional<InstalledApp> verify_app_install_job(App& app, std::string_view app_name,
                                                   std::string_view version,
                                                   const std::filesystem::path& target);

// The shared edition "Halvex" as its per-user entry records it, when "Halvex.exe" is a file in the
// entry's folder.
std::optional<InstalledApp> find_shared_install(const platform::Registry& registry);
std::optional<InstalledApp> find_shared_install(App& app);

// The folder holds the app's executable but no edition marker in "install-config.json".
bool is_legacy_install(std::string_view app, const std::filesystem::path& folder);

// True when no legacy edition stands in the way of installing the product's companion app; true
// without looking for a slug outside the migration product table.
bool no_legacy_install(const platform::Registry& registry, std::string_view slug);
bool no_legacy_install(App& app, std::string_view slug);

}  // namespace vm::install
