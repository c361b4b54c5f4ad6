/*
 * Reads the saved-purchases files the old manager and the old companion editions left under the
 * roaming app-data folder. read_saved_purchases reads a file with a size cap and parses it with
 * SavedPurchases::read, where purchases are required and the e-mail is kept only as a JSON string.
 * old_manager_products maps the simulators those purchases cover onto the product table, and
 * saved_email_hint takes the first usable address from the companion files.
 */
#include "migration/purchases.hpp"

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "migration/journal.hpp"
#include "migration/legacy_values.hpp"
#include "platform/environment.hpp"

namespace vm {

namespace fs = std::filesystem;

namespace {

// An address of 255 bytes or more is skipped.
constexpr std::size_t kMaxEmailBytes = 254;

}  // namespace

SavedPurchase SavedPurchase::read(const json::Obj& o) {
  SavedPurchase p;
  p.slug = o.req<std::string>("slug");
  p.simulators = o.req<std::vector<std::string>>("simulators");
  return p;
}

SavedPurchases SavedPurchases::read(const json::Obj& o) {
  SavedPurchases p;
  // A non-string email such as a number or null is ignored instead of failing the whole file.
  if (const json::Json* email = o.find("email"); email != nullptr && email->is_string()) {
    p.email = email->get<std::string>();
  }
  p.purchases = o.req<std::vector<SavedPurchase>>("purchases");
  return p;
}

fs::path old_manager_purchases_path() {
  return companion_purchases_path(kOldManagerApp);
}

fs::path companion_purchases_path(std::string_view app) {
  return platform::roaming_app_data_folder() / fs::path(std::string(app)) /
         fs::path(std::string(kSavedPurchasesFile));
}

std::expected<SavedPurchases, std::string> read_saved_purchases(const fs::path& path) {
  auto text = files::read_outside_file(path, kSavedPurchasesMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return json::read_text<SavedPurchases>(*text);
}

std::vector<std::string> old_manager_products() {
  const fs::path path = old_manager_purchases_path();
  auto saved = read_saved_purchases(path);
  if (!saved) {
    std::error_code ec;
    // A missing file is the normal case and answers empty silently; other failures are logged and
    // also answer empty.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
    log::warn(log::kLib, "the old Manager's saved purchases cannot be read: {}", saved.error());
    return {};
  }
  // The set collapses repeats and the table sets the order; the purchases' slugs play no part.
  // Simulators ["xp12", "msfs2020", "xp12"] give "halvex-x-plane-12" then "halvex-msfs-2020".
  std::set<std::string, std::less<>> covered;
  for (const SavedPurchase& purchase : saved->purchases) {
    // Ids outside the table enter the set but match no row.
    covered.insert(purchase.simulators.begin(), purchase.simulators.end());
  }
  std::vector<std::string> slugs;
  for (const MigrationProduct& row : kMigrationProducts) {
    if (covered.contains(row.sim)) slugs.emplace_back(row.slug);
  }
  return slugs;
}

std::optional<std::string> saved_email_hint() {
  for (const MigrationProduct& row : kMigrationProducts) {
    auto saved = read_saved_purchases(companion_purchases_path(row.app));
    // Unreadable files and files without a text email are passed over, so a later edition can
    // still supply the address.
    if (!saved || !saved->email) continue;
    const std::string& email = *saved->email;
    // "a@b" is accepted; "user.example", with no at sign, is skipped.
    if (email.size() <= kMaxEmailBytes && email.find('@') != std::string::npos) return email;
  }
  return std::nullopt;
}

}  // namespace vm
