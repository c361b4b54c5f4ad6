/*
 * Declares the product page's records, from small parts such as media and reviews up to Listing,
 * each with a strict reader and a JSON writer. It also declares the slug check and the anonymous
 * fetch.
 */
#pragma once
// The product page: one product of the shop in full, fetched anonymously by its slug.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "lib/app_state.hpp"
#include "shop/client/shop_error.hpp"
#include "shop/product.hpp"

namespace vm::shop {

// An entry of the page's sims list: a required sim and an optional note.
struct SimNote {
  std::string sim;
  std::optional<std::string> note;

  static SimNote read(const json::Obj& o);
  bool operator==(const SimNote&) const = default;
};

// A picture or clip on the page. src, thumb and clip may each be none; alt is empty when the shop
// sent none.
struct ListingMedia {
  std::string id;
  std::string kind;
  std::optional<std::string> src;
  std::optional<std::string> thumb;
  std::optional<std::string> clip;
  std::string alt;

  static ListingMedia read(const json::Obj& o);
  bool operator==(const ListingMedia&) const = default;
};

// One label and value row of the page's specs.
struct ListingSpec {
  std::string label;
  std::string value;

  static ListingSpec read(const json::Obj& o);
  bool operator==(const ListingSpec&) const = default;
};

// The current version; changelog_md is empty when the shop sends none.
struct ListingVersion {
  std::string version;
  std::string changelog_md;
  std::optional<std::int64_t> released_at;

  static ListingVersion read(const json::Obj& o);
  bool operator==(const ListingVersion&) const = default;
};

// The vendor shown on the page; only slug and name are required.
struct ListingVendor {
  std::string slug;
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> logo;
  std::optional<std::string> support_url;
  std::optional<std::string> support_email;

  static ListingVendor read(const json::Obj& o);
  bool operator==(const ListingVendor&) const = default;
};

// One review. id, rating, created_at, reviewer and verified are required.
struct ListingReview {
  std::string id;
  std::int64_t rating = 0;
  std::optional<std::string> title;
  std::string body_md;
  std::int64_t created_at = 0;
  std::string reviewer;
  bool verified = false;
  bool free_copy = false;
  std::optional<std::string> vendor_reply_md;

  static ListingReview read(const json::Obj& o);
  bool operator==(const ListingReview&) const = default;
};

// The whole page: it embeds the short Product record and adds the page's own pricing, rating,
// media, version and review fields.
struct Listing {
  Product product;
  std::optional<std::string> subtitle;
  std::string description_md;
  std::optional<std::string> hero;
  std::optional<std::int64_t> compare_at_usd_cents;
  std::optional<std::int64_t> sale_ends_at;
  // These are 0.0 and 0 when the shop sends no rating, so an unrated product carries an average of
  // 0.
  double rating_avg = 0.0;
  std::int64_t rating_count = 0;
  // This is none when the key is absent, which is distinct from an empty list.
  std::optional<std::vector<std::string>> requires_sims;
  std::vector<SimNote> sims;
  std::vector<ListingMedia> media;
  std::vector<ListingSpec> specs;
  std::optional<ListingVersion> version;
  std::uint64_t total_bytes = 0;
  std::optional<std::int64_t> released_at;
  std::int64_t updated_at = 0;
  ListingVendor vendor;
  std::vector<ListingReview> reviews;
  // This is empty as read unless the shop sends it; fetch_listing sets it to "live".
  std::string source;

  static Listing read(const json::Obj& o);
  bool operator==(const Listing&) const = default;
};

// The shop's answer: {"listing": Listing}.
struct ListingAnswer {
  Listing listing;
  static ListingAnswer read(const json::Obj& o);
};

void to_json(json::Json& j, const SimNote& v);
void to_json(json::Json& j, const ListingMedia& v);
void to_json(json::Json& j, const ListingSpec& v);
void to_json(json::Json& j, const ListingVersion& v);
void to_json(json::Json& j, const ListingVendor& v);
void to_json(json::Json& j, const ListingReview& v);
void to_json(json::Json& j, const Listing& v);

// 1 to 80 bytes of a-z, 0-9 and "-", not beginning with "-".
bool is_listing_slug(std::string_view slug);

// GET "/api/desktop/product/{slug}", anonymous, by the answer rules; the page with `source`
// "live". The slug must have passed `is_listing_slug`.
std::expected<Listing, ShopError> fetch_listing(const AppState& state, std::string_view slug);

}  // namespace vm::shop
