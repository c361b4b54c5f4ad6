/*
 * Reads Apps-and-features entries through `platform::Registry` and answers questions about them.
 * It can list which key texts exist, which are new since an earlier snapshot, and which have an
 * install folder holding a given file. It can also tell whether an entry matches a product by its
 * words, and read a companion app's own HKCU entry. Key texts are what these functions pass to
 * each other: `list_uninstall_keys` builds them with `uninstall_key_text`, and
 * `open_uninstall_key` parses and checks them again before any value is read. The `_job` variants
 * wait on the runtime's blocking runner, and running-program checks read `platform::ProcessTable`.
 */
#include "install/arp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "install/app_names.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// A string value (REG_SZ or REG_EXPAND_SZ) of a key; none when missing or of another type.
std::optional<std::string> string_value(const platform::Registry& registry, platform::Hive hive,
                                        std::string_view key, std::string_view name) {
  auto value = registry.read_value(hive, key, name);
  if (!value) return std::nullopt;
  return value->as_string();
}

// Strips any number of leading and trailing double quotes on their own, so unbalanced quotes are
// removed too: "\"C:\Apps\X" gives C:\Apps\X.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string uninstall_key_text(platform::Hive hive, std::string_view root,
                               std::string_view subkey) {
  // The first backslash falls right after the hive name, which is where `parse_uninstall_key_text`
  // splits. The root and the subkey keep their own backslashes inside the path.
  return fmt::format("{}\\{}\\{}", platform::hive_name(hive), root, subkey);
}

std::optional<UninstallKey> parse_uninstall_key_text(std::string_view text) {
  // Only the first backslash splits, so "HKLM\Software\...\{GUID}" gives LocalMachine and
  // "Software\...\{GUID}". Text with no backslash, or with a hive name that `parse_hive` rejects,
  // gives none.
  const auto sep = text.find('\\');
  if (sep == std::string_view::npos) return std::nullopt;
  const auto hive = platform::parse_hive(text.substr(0, sep));
  if (!hive) return std::nullopt;
  return UninstallKey{*hive, std::string(text.substr(sep + 1))};
}

std::optional<UninstallKey> open_uninstall_key(const platform::Registry& registry,
                                               std::string_view text) {
  auto key = parse_uninstall_key_text(text);
  if (!key) return std::nullopt;
  auto exists = registry.key_exists(key->hive, key->path);
  // A failed query and a key that does not exist both count as absent.
  if (!exists || !*exists) return std::nullopt;
  return key;
}

bool uninstall_key_exists(const platform::Registry& registry, std::string_view text) {
  return open_uninstall_key(registry, text).has_value();
}

std::set<std::string> list_uninstall_keys(const platform::Registry& registry) {
  std::set<std::string> keys;
  for (const UninstallRoot& root : kUninstallRoots) {
    auto names = registry.subkeys(root.hive, root.path);
    // A root whose subkeys cannot be listed is skipped, and the remaining roots are still read.
    if (!names) continue;
    for (const std::string& name : *names) {
      // Subkey names that are not valid UTF-8 are dropped. The set keeps the texts sorted byte for
      // byte and without duplicates.
      if (!is_valid_utf8(name)) continue;
      keys.insert(uninstall_key_text(root.hive, root.path, name));
    }
  }
  return keys;
}

std::optional<fs::path> entry_install_location(const platform::Registry& registry,
                                               std::string_view text) {
  auto key = open_uninstall_key(registry, text);
  if (!key) return std::nullopt;
  auto value = string_value(registry, key->hive, key->path, "InstallLocation");
  if (!value) return std::nullopt;
  // White space, then quotes, then white space again: "  \"C:\Apps\Halvex\" " becomes
  // C:\Apps\Halvex.
  const std::string_view cleaned = trim_white_space(trim_quotes(trim_white_space(*value)));
  if (cleaned.empty()) return std::nullopt;
  auto folder = local_folder_path(cleaned);
  std::error_code ec;
  // No location when `local_folder_path` gives no path, or when the path is not a directory. The
  // error_code overload turns a failed status check into false instead of throwing.
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

bool entry_holds_file(const platform::Registry& registry, std::string_view text,
                      std::string_view file_name) {
  auto folder = entry_install_location(registry, text);
  if (!folder) return false;
  std::error_code ec;
  return fs::is_regular_file(*folder / std::string(file_name), ec);
}

std::vector<std::string> new_uninstall_entries(const platform::Registry& registry,
                                               const std::set<std::string>& before) {
  std::vector<std::string> out;
  // Each call lists the registry again, and walking the set keeps the result sorted.
  for (const std::string& key : list_uninstall_keys(registry)) {
    if (!before.contains(key)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> uninstall_entries_with_exe(const platform::Registry& registry,
                                                    std::string_view file_name) {
  std::vector<std::string> out;
  for (const std::string& key : list_uninstall_keys(registry)) {
    // Each key is opened again and its folder checked on disk, so the cost grows with the number
    // of entries.
    if (entry_holds_file(registry, key, file_name)) out.push_back(key);
  }
  return out;
}

namespace {

// Splits text into lower-cased words: "Halvex Studio, Inc." gives halvex, studio, inc. Bytes of
// 0x80 and above count as word bytes and are kept unchanged, so multi-byte UTF-8 letters stay
// inside their word.
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool part =
        (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
    if (part) {
      word.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  // Flushes the last word when the text ends without a separator.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool has_all_words(std::string_view text, std::string_view words) {
  const std::vector<std::string> want = name_words(words);
  // With no wanted words `all_of` would be true for any text, so this case is refused first: words
  // "--" never match.
  if (want.empty()) return false;
  const std::vector<std::string> have = name_words(text);
  // Each wanted word need only occur once in `text`, so "studio halvex" matches "Halvex Studio
  // Inc.", and "a a" matches "a".
  return std::ranges::all_of(
      want, [&](const std::string& w) { return std::ranges::find(have, w) != have.end(); });
}

bool entry_belongs_to_product(const platform::Registry& registry, std::string_view text,
                              std::string_view title, std::string_view vendor,
                              const std::optional<std::string>& app) {
  // The executable test comes first and uses only the entry's folder. Failing it, the entry can
  // still match by its DisplayName or Publisher text.
  if (app && entry_holds_file(registry, text, fmt::format("{}.exe", *app))) return true;
  auto key = open_uninstall_key(registry, text);
  if (!key) return false;
  // Each value is tried against both the title and the vendor; either match is enough. An empty
  // title or vendor never matches, because `has_all_words` refuses word-less input.
  for (const std::string_view value : {"DisplayName", "Publisher"}) {
    const auto name = string_value(registry, key->hive, key->path, value);
    if (name && (has_all_words(*name, title) || has_all_words(*name, vendor))) return true;
  }
  return false;
}

std::vector<std::string> new_uninstall_entries_job(App& app, const std::set<std::string>& before) {
  // `blocking` hands back the lambda's result, so the call has finished before this returns and
  // the captured references are still valid while it runs.
  return app.runtime().blocking([&] { return new_uninstall_entries(app.registry(), before); });
}

std::vector<std::string> uninstall_entries_with_exe_job(App& app, std::string_view file_name) {
  return app.runtime().blocking(
      [&] { return uninstall_entries_with_exe(app.registry(), file_name); });
}

std::optional<InstalledApp> read_app_uninstall_entry(const platform::Registry& registry,
                                                     std::string_view app) {
  // The name is checked before it is pasted into a key path.
  if (!is_app_name(app)) return std::nullopt;
  // Only HKCU is read: app "Halvex" reads "HKCU\...\Uninstall\Halvex", and the HKLM roots are not
  // consulted.
  const std::string key = fmt::format("{}\\{}", kUninstallPath, app);
  auto exists = registry.key_exists(platform::Hive::CurrentUser, key);
  if (!exists || !*exists) return std::nullopt;
  const auto version = string_value(registry, platform::Hive::CurrentUser, key, "DisplayVersion");
  if (!version) return std::nullopt;
  const std::string_view trimmed_version = trim_white_space(*version);
  // A key with a missing or blank DisplayVersion counts as no install, even though the key exists.
  if (trimmed_version.empty()) return std::nullopt;
  const std::string location =
      string_value(registry, platform::Hive::CurrentUser, key, "InstallLocation").value_or("");
  const std::string_view trimmed_location = trim_white_space(location);
  InstalledApp out{std::string(trimmed_version), {}};
  if (local_folder_path(trimmed_location)) {
    // Keeps the trimmed text as the entry wrote it, not the converted path.
    out.dir = std::string(trimmed_location);
  } else {
    out.dir = display_path(default_app_folder(app));
  }
  return out;
}

std::optional<InstalledApp> read_app_uninstall_entry(App& app, std::string_view app_name) {
  return read_app_uninstall_entry(app.registry(), app_name);
}

bool is_exe_running(const platform::ProcessTable& processes, std::string_view name) {
  return any_exe_running(processes, {name});
}

bool any_exe_running(const platform::ProcessTable& processes,
                     std::initializer_list<std::string_view> names) {
  std::set<std::string> wanted;
  for (const std::string_view name : names) {
    // "Halvex" becomes "halvex.exe"; the set folds duplicate names into one.
    if (is_app_name(name)) wanted.insert(ascii_lower(name) + ".exe");
  }
  // When no name passes, this returns before taking the process list.
  if (wanted.empty()) return false;
  auto list = processes.running_processes();
  if (!list) return false;
  return std::ranges::any_of(*list, [&](const platform::RunningProcess& p) {
    // Each process's executable name is lower-cased and compared whole against the wanted names.
    return wanted.contains(ascii_lower(p.exe_name));
  });
}

bool is_exe_running(App& app, std::string_view name) {
  return is_exe_running(app.processes(), name);
}

}  // namespace vm::install
