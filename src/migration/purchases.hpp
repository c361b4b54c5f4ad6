#pragma once
// The purchases the old manager and the old companion editions saved on this PC: which
// simulators the user's products cover, and the buyer's e-mail address.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace vm {

struct SavedPurchase {
  std::string slug;
  std::vector<std::string> simulators;  // simulator ids; ids this Manager does not know are kept

  static SavedPurchase read(const json::Obj& o);
};

// "purchases.json": {"email": ..., "purchases": [{"slug": ..., "simulators": [...]}]}. The
// purchases are read strictly; "email" may be absent or of any type (only a text is kept).
struct SavedPurchases {
  std::optional<std::string> email;
  std::vector<SavedPurchase> purchases;

  static SavedPurchases read(const json::Obj& o);
};

// "<APPDATA>/CorvaneManager/purchases.json".
std::filesystem::path old_manager_purchases_path();
// "<APPDATA>/<app>/purchases.json" of an old companion edition.
std::filesystem::path companion_purchases_path(std::string_view app);

// The largest saved-purchases file read; a larger one is unreadable.
inline constexpr std::size_t kSavedPurchasesMaxBytes = 16 * 1024 * 1024;

// The file's purchases; a missing, unreadable (no regular file, or larger than
// `kSavedPurchasesMaxBytes`) or malformed file answers the reason.
std::expected<SavedPurchases, std::string> read_saved_purchases(const std::filesystem::path& path);

// The slugs of the migration product table whose simulator the old manager's saved purchases
// cover, in table order, each once; empty when they cannot be read.
std::vector<std::string> old_manager_products();

// The buyer's e-mail address the old companion editions saved: the first, in product-table order,
// that is a text of at most 254 bytes holding an at sign.
std::optional<std::string> saved_email_hint();

}  // namespace vm
