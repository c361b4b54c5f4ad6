/*
 * Reads and writes the migration journal as JSON in the data directory. The read functions map
 * objects through json::Obj, where req fields must be present and or_default or opt fields may be
 * missing, and to_json writes every field back, so a record passes through journal_text and
 * parse_journal. load_journal turns a missing file into the default Journal (started 0) and every
 * other failure into one of two fixed texts, and save_journal replaces the file through a
 * temporary. migration_product looks a slug up in the fixed product table.
 */
#include "migration/journal.hpp"

#include <system_error>

#include "base/data_dir.hpp"
#include "base/files.hpp"

namespace vm {

namespace fs = std::filesystem;

Proof Proof::read(const json::Obj& o) {
  Proof p;
  p.at = o.req<std::uint64_t>("at");
  p.version = o.req<std::string>("version");
  p.exe_hash = o.req<std::string>("exe_hash");
  return p;
}

Journal Journal::read(const json::Obj& o) {
  Journal j;
  j.started = o.req<std::uint64_t>("started");
  j.products = o.req<std::vector<std::string>>("products");
  // Records written without this key read as an empty list rather than failing.
  j.inventory_products = o.or_default<std::vector<std::string>>("inventory_products", {});
  j.verified = o.req<std::map<std::string, Proof>>("verified");
  j.complete = o.req<bool>("complete");
  // A missing key reads as false, the same as a record that kept nothing.
  j.old_manager_retained = o.or_default<bool>("old_manager_retained", false);
  j.guided_account = o.opt<std::string>("guided_account");
  return j;
}

void to_json(json::Json& j, const Proof& p) {
  j = json::Json::object();
  j["at"] = p.at;
  j["version"] = p.version;
  j["exe_hash"] = p.exe_hash;
}

void to_json(json::Json& j, const Journal& journal) {
  j = json::Json::object();
  j["started"] = journal.started;
  j["products"] = journal.products;
  j["inventory_products"] = journal.inventory_products;
  json::Json verified = json::Json::object();
  // verified is a std::map, so its keys are written in ascending order whatever order they were
  // added in.
  for (const auto& [slug, proof] : journal.verified) verified[slug] = proof;
  j["verified"] = std::move(verified);
  j["complete"] = journal.complete;
  j["old_manager_retained"] = journal.old_manager_retained;
  // An unset account is written as null rather than left out.
  j["guided_account"] = json::or_null(journal.guided_account);
}

fs::path journal_path() {
  return data_dir() / "legacy-migration.json";
}

std::expected<Journal, std::string> parse_journal(std::string_view text) {
  return json::read_text<Journal>(text);
}

std::string journal_text(const Journal& journal) {
  return json::dump_pretty(json::Json(journal));
}

std::expected<Journal, std::string> load_journal() {
  const fs::path path = journal_path();
  auto text = files::read_file(path);
  if (!text) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the path is not not_found and
    // gives the unreadable text instead of a fresh record.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return Journal{};
    return std::unexpected(std::string(kJournalUnreadableText));
  }
  auto journal = parse_journal(*text);
  // The parser's own error text is dropped; callers see only the fixed malformed message.
  if (!journal) return std::unexpected(std::string(kJournalMalformedText));
  return std::move(*journal);
}

std::expected<void, std::string> save_journal(const Journal& journal) {
  return files::write_atomic(journal_path(), journal_text(journal),
                             files::TempName::ReplaceExtension);
}

std::expected<MigrationProduct, std::string> migration_product(std::string_view slug) {
  // A linear scan with exact byte comparison, so "Halvex-msfs-2024" is unknown.
  for (const MigrationProduct& row : kMigrationProducts) {
    if (row.slug == slug) return row;
  }
  return std::unexpected(std::string("Unknown migration product"));
}

}  // namespace vm
