#pragma once
// The installed-products registry, "installed.json" in the data folder: one `InstalledProduct`
// per product. Nothing is kept in memory; every operation reads the file afresh and every change
// rewrites it whole (through "installed.json.tmp", flushed, then renamed over it).
//
// Every change is one load-modify-save under a process-wide lock, so two writers (an install and
// the usage report's reconciliation, say) never lose each other's change or share the temporary
// file at the same moment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace vm::install {

struct InstalledProduct {
  std::string slug;
  std::string version;
  std::string kind = "installer";  // "zip", "installer" or "app"
  std::optional<std::string> sim;
  std::optional<std::string> target;
  std::vector<std::string> placed;
  std::vector<std::string> uninstall;  // Apps-and-features key texts ("HKCU\...")
  std::string path;
  std::optional<std::string> sha256;
  std::uint64_t installed_at = 0;
  std::optional<std::string> app;
  std::optional<std::string> quiet_args;

  static InstalledProduct read(const json::Obj& o);
  bool operator==(const InstalledProduct&) const = default;
};

// The twelve keys in their order, a none as null, an empty list as [].
void to_json(json::Json& j, const InstalledProduct& p);

// The file's one object.
struct InstalledFile {
  std::vector<InstalledProduct> products;
  static InstalledFile read(const json::Obj& o);
};

std::filesystem::path installed_json_path();

// Reads the file's text strictly (duplicate keys, missing required keys, wrong types and trailing
// text are errors).
std::expected<std::vector<InstalledProduct>, std::string> parse_installed(std::string_view text);
// The exact bytes `save_installed` writes: pretty-printed, two spaces, no final line break.
std::string installed_text(const std::vector<InstalledProduct>& products);

// Never fails: a missing, unreadable or malformed file is an empty registry.
std::vector<InstalledProduct> load_installed();
// The first record whose slug equals `slug` byte for byte.
std::optional<InstalledProduct> find_installed(std::string_view slug);

// Writes the whole list. The error is the system's description of the failed step.
std::expected<void, std::string> save_installed(const std::vector<InstalledProduct>& products);
// Drops every record with the record's slug, appends the record, saves.
std::expected<void, std::string> upsert_installed(const InstalledProduct& record);
// Drops every record with the slug and saves, also when none matched.
std::expected<void, std::string> remove_installed(std::string_view slug);
// Load, change, save as one step under the registry's lock; for writers that change records in
// ways of their own. `change` must not wait for anything.
std::expected<void, std::string> modify_installed(
    const std::function<void(std::vector<InstalledProduct>&)>& change);

}  // namespace vm::install
