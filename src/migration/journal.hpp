#pragma once
// The migration record "legacy-migration.json": whether a move from the old manager is under way,
// for which account and which products, and whether it has finished. Also the fixed table of the
// three companion-app editions a move can bring over.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace vm {

// One verified edition.
struct Proof {
  std::uint64_t at = 0;
  std::string version;
  std::string exe_hash;

  static Proof read(const json::Obj& o);
  bool operator==(const Proof&) const = default;
};

struct Journal {
  std::uint64_t started = 0;  // Unix seconds; 0: no move was started
  std::vector<std::string> products;
  std::vector<std::string> inventory_products;
  std::map<std::string, Proof> verified;  // keys in ascending byte order
  bool complete = false;
  bool old_manager_retained = false;
  std::optional<std::string> guided_account;

  static Journal read(const json::Obj& o);
  bool operator==(const Journal&) const = default;
};

void to_json(json::Json& j, const Proof& p);
void to_json(json::Json& j, const Journal& journal);

inline constexpr std::string_view kJournalUnreadableText =
    "Migration record could not be read; the old Manager has been kept.";
inline constexpr std::string_view kJournalMalformedText =
    "Migration record is unreadable; the old Manager has been kept.";

std::filesystem::path journal_path();

// The record's text by the reading rules: duplicate keys, missing required keys, wrong types and
// trailing text are errors; unknown keys are skipped.
std::expected<Journal, std::string> parse_journal(std::string_view text);
// The exact bytes `save_journal` writes: pretty-printed, two spaces, no final line break.
std::string journal_text(const Journal& journal);

// A missing file is the default record (no move); any other read failure and a malformed record
// answer the two texts above.
std::expected<Journal, std::string> load_journal();
// Writes "legacy-migration.tmp" beside the record, then renames it over the record.
std::expected<void, std::string> save_journal(const Journal& journal);

// One companion-app edition a move handles.
struct MigrationProduct {
  std::string_view slug;
  std::string_view app;
  std::string_view sim;
  std::string_view display_name;
};

inline constexpr std::array<MigrationProduct, 3> kMigrationProducts = {{
    {"halvex-msfs-2024", "Halvex2024", "msfs2024", "Halvex for MSFS 2024"},
    {"halvex-x-plane-12", "HalvexXP", "xp12", "Halvex for X-Plane 12"},
    {"halvex-msfs-2020", "Halvex2020", "msfs2020", "Halvex for MSFS 2020"},
}};

// The row whose slug equals `slug` byte for byte, or "Unknown migration product".
std::expected<MigrationProduct, std::string> migration_product(std::string_view slug);

}  // namespace vm
