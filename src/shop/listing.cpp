/*
 * Reads the product page from the shop's answer, writes it back for the window as JSON, checks
 * slugs and fetches a page anonymously. Each nested record has a read that Listing::read reaches
 * through req, opt or or_default. Each also has a to_json that Listing's to_json reaches through
 * plain assignment or json::or_null. fetch_listing builds the path from the slug, reads a
 * ListingAnswer by the answer rules and unwraps its listing.
 */
#include "shop/listing.hpp"

#include <algorithm>

#include "shop/client/requests.hpp"

namespace vm::shop {

SimNote SimNote::read(const json::Obj& o) {
  return {o.req<std::string>("sim"), o.opt<std::string>("note")};
}

ListingMedia ListingMedia::read(const json::Obj& o) {
  ListingMedia m;
  m.id = o.req<std::string>("id");
  m.kind = o.req<std::string>("kind");
  m.src = o.opt<std::string>("src");
  m.thumb = o.opt<std::string>("thumb");
  m.clip = o.opt<std::string>("clip");
  // or_default gives the stated default when the key is absent, so alt, unlike src, thumb and
  // clip, is never none.
  m.alt = o.or_default<std::string>("alt", "");
  return m;
}

ListingSpec ListingSpec::read(const json::Obj& o) {
  return {o.req<std::string>("label"), o.req<std::string>("value")};
}

ListingVersion ListingVersion::read(const json::Obj& o) {
  ListingVersion v;
  v.version = o.req<std::string>("version");
  v.changelog_md = o.or_default<std::string>("changelog_md", "");
  // The version's own release time may be absent even when the version itself is present.
  v.released_at = o.opt<std::int64_t>("released_at");
  return v;
}

ListingVendor ListingVendor::read(const json::Obj& o) {
  ListingVendor v;
  v.slug = o.req<std::string>("slug");
  v.name = o.req<std::string>("name");
  v.tagline = o.opt<std::string>("tagline");
  v.logo = o.opt<std::string>("logo");
  v.support_url = o.opt<std::string>("support_url");
  v.support_email = o.opt<std::string>("support_email");
  return v;
}

ListingReview ListingReview::read(const json::Obj& o) {
  ListingReview r;
  r.id = o.req<std::string>("id");
  // The rating is taken as any integer; no range is checked here.
  r.rating = o.req<std::int64_t>("rating");
  r.title = o.opt<std::string>("title");
  r.body_md = o.or_default<std::string>("body_md", "");
  r.created_at = o.req<std::int64_t>("created_at");
  r.reviewer = o.req<std::string>("reviewer");
  r.verified = o.req<bool>("verified");
  // Unlike verified, which is required, free_copy falls back to false when absent.
  r.free_copy = o.or_default<bool>("free_copy", false);
  r.vendor_reply_md = o.opt<std::string>("vendor_reply_md");
  return r;
}

Listing Listing::read(const json::Obj& o) {
  Listing l;
  // Only product and vendor are required here; every other key may be absent and then becomes none
  // or its default.
  l.product = o.req<Product>("product");
  l.subtitle = o.opt<std::string>("subtitle");
  l.description_md = o.or_default<std::string>("description_md", "");
  l.hero = o.opt<std::string>("hero");
  l.compare_at_usd_cents = o.opt<std::int64_t>("compare_at_usd_cents");
  l.sale_ends_at = o.opt<std::int64_t>("sale_ends_at");
  l.rating_avg = o.or_default<double>("rating_avg", 0.0);
  l.rating_count = o.or_default<std::int64_t>("rating_count", 0);
  // requires_sims keeps none apart from an empty list, while sims, media, specs and reviews each
  // default to an empty list.
  l.requires_sims = o.opt<std::vector<std::string>>("requires_sims");
  l.sims = o.or_default<std::vector<SimNote>>("sims", {});
  l.media = o.or_default<std::vector<ListingMedia>>("media", {});
  l.specs = o.or_default<std::vector<ListingSpec>>("specs", {});
  l.version = o.opt<ListingVersion>("version");
  l.total_bytes = o.or_default<std::uint64_t>("total_bytes", 0);
  l.released_at = o.opt<std::int64_t>("released_at");
  l.updated_at = o.or_default<std::int64_t>("updated_at", 0);
  l.vendor = o.req<ListingVendor>("vendor");
  l.reviews = o.or_default<std::vector<ListingReview>>("reviews", {});
  l.source = o.or_default<std::string>("source", "");
  return l;
}

ListingAnswer ListingAnswer::read(const json::Obj& o) {
  return {o.req<Listing>("listing")};
}

void to_json(json::Json& j, const SimNote& v) {
  j = json::Json::object();
  j["sim"] = v.sim;
  j["note"] = json::or_null(v.note);
}

void to_json(json::Json& j, const ListingMedia& v) {
  j = json::Json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["src"] = json::or_null(v.src);
  j["thumb"] = json::or_null(v.thumb);
  j["clip"] = json::or_null(v.clip);
  // alt is written as a plain string, so an absent alt reaches the window as "" rather than null.
  j["alt"] = v.alt;
}

void to_json(json::Json& j, const ListingSpec& v) {
  j = json::Json::object();
  j["label"] = v.label;
  j["value"] = v.value;
}

void to_json(json::Json& j, const ListingVersion& v) {
  j = json::Json::object();
  j["version"] = v.version;
  j["changelog_md"] = v.changelog_md;
  j["released_at"] = json::or_null(v.released_at);
}

void to_json(json::Json& j, const ListingVendor& v) {
  j = json::Json::object();
  j["slug"] = v.slug;
  j["name"] = v.name;
  j["tagline"] = json::or_null(v.tagline);
  j["logo"] = json::or_null(v.logo);
  j["support_url"] = json::or_null(v.support_url);
  j["support_email"] = json::or_null(v.support_email);
}

void to_json(json::Json& j, const ListingReview& v) {
  j = json::Json::object();
  j["id"] = v.id;
  j["rating"] = v.rating;
  j["title"] = json::or_null(v.title);
  j["body_md"] = v.body_md;
  j["created_at"] = v.created_at;
  j["reviewer"] = v.reviewer;
  j["verified"] = v.verified;
  j["free_copy"] = v.free_copy;
  j["vendor_reply_md"] = json::or_null(v.vendor_reply_md);
}

void to_json(json::Json& j, const Listing& v) {
  j = json::Json::object();
  j["product"] = v.product;
  j["subtitle"] = json::or_null(v.subtitle);
  j["description_md"] = v.description_md;
  j["hero"] = json::or_null(v.hero);
  j["compare_at_usd_cents"] = json::or_null(v.compare_at_usd_cents);
  j["sale_ends_at"] = json::or_null(v.sale_ends_at);
  j["rating_avg"] = v.rating_avg;  // a float: 4 is written 4.0
  j["rating_count"] = v.rating_count;
  // None is written as null and an empty list as [], so the window can tell the two apart.
  j["requires_sims"] = json::or_null(v.requires_sims);
  j["sims"] = v.sims;
  j["media"] = v.media;
  j["specs"] = v.specs;
  j["version"] = json::or_null(v.version);
  j["total_bytes"] = v.total_bytes;
  j["released_at"] = json::or_null(v.released_at);
  j["updated_at"] = v.updated_at;
  j["vendor"] = v.vendor;
  j["reviews"] = v.reviews;
  j["source"] = v.source;
}

bool is_listing_slug(std::string_view slug) {
  // Examples: "a-b" and "a-" pass; "-ab", "A", "a_b" and "" fail, as does any slug of 81 bytes or
  // more.
  if (slug.empty() || slug.size() > 80 || slug.front() == '-') return false;
  // The bytes are compared one by one, so any byte outside ASCII fails the check.
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<Listing, ShopError> fetch_listing(const AppState& state, std::string_view slug) {
  // For slug "a-b" the path is "/api/desktop/product/a-b". Because the path lies under
  // "/api/desktop/", a 404 gives Status 404 rather than NotLive.
  const std::string path = "/api/desktop/product/" + std::string(slug);
  // No bearer header is added, because the page is fetched anonymously.
  auto answer = fetch_shop_record<ListingAnswer>(shop_get(state, path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Listing listing = std::move(answer->listing);
  // This replaces any source value the shop sent, so a fetched page always says "live".
  listing.source = "live";
  return listing;
}

}  // namespace vm::shop
