#pragma once
// The shop's short description of a product, its current sale event, and the catalogue.
//
// Records are read strictly from the shop's answers (unknown keys skipped, a duplicate or missing
// required key or a value of the wrong type fails the whole answer) and written for the window as
// compact JSON with every key present, in field order, a none as null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "lib/app_state.hpp"
#include "shop/client/shop_error.hpp"

namespace vm::shop {

struct Product {
  std::string slug;
  std::string title;
  std::string vendor;
  std::string vendor_slug;
  std::string kind;
  std::vector<std::string> sims;
  std::int64_t price_usd_cents = 0;
  std::string summary;
  std::optional<std::string> cover;
  std::optional<std::string> version;
  std::optional<std::int64_t> compare_at_usd_cents;
  std::optional<std::int64_t> sale_ends_at;
  std::optional<std::string> sale_event;
  std::optional<bool> mac_download;

  static Product read(const json::Obj& o);
  bool operator==(const Product&) const = default;
};

struct SaleEvent {
  std::string slug;
  std::string name;
  std::string sale_name;
  std::optional<std::string> tagline;
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  std::string theme;  // absent: empty; null is refused
  std::optional<std::string> banner_wide;
  std::optional<std::string> banner_tall;

  static SaleEvent read(const json::Obj& o);
  bool operator==(const SaleEvent&) const = default;
};

// The shop's catalogue answer.
struct CatalogAnswer {
  std::vector<Product> products;
  std::optional<SaleEvent> event;

  static CatalogAnswer read(const json::Obj& o);
};

// The answer of the `catalog` command.
struct Catalog {
  std::vector<Product> products;
  std::optional<SaleEvent> event;
  std::string source = "live";
  std::int64_t fetched_at = 0;
};

void to_json(json::Json& j, const Product& p);
void to_json(json::Json& j, const SaleEvent& e);
void to_json(json::Json& j, const Catalog& c);

// Appends the product to `out` as one compact JSON object.
void serialize_product(const Product& product, std::string& out);

// GET "/api/desktop/catalog", anonymous, read by the answer rules; `fetched_at` is taken once the
// answer has been read.
std::expected<Catalog, ShopError> fetch_catalog(const AppState& state);

}  // namespace vm::shop
