#pragma once
// Apps-and-features entries (the registry's Uninstall keys) and the running-program check.
//
// An entry is named by its key text: the hive ("HKCU" or "HKLM"), "\", the Uninstall root path,
// "\" and the entry's subkey name, e.g.
//   HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvex
//   HKLM\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\{GUID}
// Key texts are compared and sorted byte for byte. Everything here only reads, and nothing fails:
// a key, value or process list that cannot be read counts as absent.
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace vm {
class App;
}

namespace vm::install {

inline constexpr std::string_view kUninstallPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kUninstallPath32 =
    "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct UninstallRoot {
  platform::Hive hive;
  std::string_view path;
};
// The three roots, in the order they are read: HKCU, HKLM, HKLM's 32-bit view by its path.
inline constexpr std::array<UninstallRoot, 3> kUninstallRoots = {{
    {platform::Hive::CurrentUser, kUninstallPath},
    {platform::Hive::LocalMachine, kUninstallPath},
    {platform::Hive::LocalMachine, kUninstallPath32},
}};

// "{hive}\{root}\{subkey}".
std::string uninstall_key_text(platform::Hive hive, std::string_view root, std::string_view subkey);

// A key text split at its first "\" into a hive ("HKCU" or "HKLM", exactly) and a key path.
struct UninstallKey {
  platform::Hive hive;
  std::string path;
  bool operator==(const UninstallKey&) const = default;
};
std::optional<UninstallKey> parse_uninstall_key_text(std::string_view text);

// The key texts of every entry under the three roots.
std::set<std::string> list_uninstall_keys(const platform::Registry& registry);
// The key when the text names one that exists and can be read.
std::optional<UninstallKey> open_uninstall_key(const platform::Registry& registry,
                                               std::string_view text);
bool uninstall_key_exists(const platform::Registry& registry, std::string_view text);
// The entry's InstallLocation, trimmed of white space and double quotes, when it names an existing
// folder of this system.
std::optional<std::filesystem::path> entry_install_location(const platform::Registry& registry,
                                                            std::string_view text);
// The entry has an install folder and `file_name` inside it is an existing file.
bool entry_holds_file(const platform::Registry& registry, std::string_view text,
                      std::string_view file_name);
// The key texts present now and not in `before`, sorted.
std::vector<std::string> new_uninstall_entries(const platform::Registry& registry,
                                               const std::set<std::string>& before);
// The key texts, sorted, of every entry whose install folder holds `file_name`.
std::vector<std::string> uninstall_entries_with_exe(const platform::Registry& registry,
                                                    std::string_view file_name);
// Whether every word of `words` is among the words of `text`, in any order and place. Words are
// runs of ASCII letters and digits (and bytes above 127), compared without regard to ASCII letter
// case; everything else separates them. A `words` without words is found nowhere.
bool has_all_words(std::string_view text, std::string_view words);
// Whether an entry names the product: its install folder holds "{app}.exe" (when the product names
// an app), or its DisplayName or its Publisher holds every word of the product's title or every
// word of its vendor's name.
bool entry_belongs_to_product(const platform::Registry& registry, std::string_view text,
                              std::string_view title, std::string_view vendor,
                              const std::optional<std::string>& app);

// The two scans above as blocking jobs of the runtime.
std::vector<std::string> new_uninstall_entries_job(App& app, const std::set<std::string>& before);
std::vector<std::string> uninstall_entries_with_exe_job(App& app, std::string_view file_name);

// A companion app's own per-user entry.
struct InstalledApp {
  std::string version;  // DisplayVersion, trimmed, never empty
  std::string dir;      // InstallLocation when it is an absolute path, else the default folder
  bool operator==(const InstalledApp&) const = default;
};
// HKCU "...\Uninstall\{app}"; none for a name that fails `is_app_name`, a missing key or a blank
// version.
std::optional<InstalledApp> read_app_uninstall_entry(const platform::Registry& registry,
                                                     std::string_view app);
std::optional<InstalledApp> read_app_uninstall_entry(App& app, std::string_view app_name);

// Whether a process runs whose executable is "{name}.exe", ASCII letter case ignored; false for a
// name that fails `is_app_name` (the process list is then not taken) and when the list cannot be
// taken.
bool is_exe_running(const platform::ProcessTable& processes, std::string_view name);
bool is_exe_running(App& app, std::string_view name);
// Whether any of the names runs by the same rule, from one look at the process list; names that
// fail `is_app_name` are skipped.
bool any_exe_running(const platform::ProcessTable& processes,
                     std::initializer_list<std::string_view> names);

}  // namespace vm::install
