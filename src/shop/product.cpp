/*
 * Reads the shop's short product record, its sale event and the catalogue answer, writes them back
 * as JSON, and fetches the catalogue. fetch_catalog reads a CatalogAnswer by the answer rules. It
 * then moves the products and event into a Catalog stamped "live" with the fetch time.
 * serialize_product reuses Product's to_json.
 */
#include "shop/product.hpp"

#include "base/unix_time.hpp"
#include "shop/client/requests.hpp"

namespace vm::shop {

Product Product::read(const json::Obj& o) {
  Product p;
  // The first eight keys, slug through summary, are required; the last six may be absent.
  p.slug = o.req<std::string>("slug");
  p.title = o.req<std::string>("title");
  p.vendor = o.req<std::string>("vendor");
  p.vendor_slug = o.req<std::string>("vendor_slug");
  p.kind = o.req<std::string>("kind");
  p.sims = o.req<std::vector<std::string>>("sims");
  p.price_usd_cents = o.req<std::int64_t>("price_usd_cents");
  p.summary = o.req<std::string>("summary");
  p.cover = o.opt<std::string>("cover");
  p.version = o.opt<std::string>("version");
  p.compare_at_usd_cents = o.opt<std::int64_t>("compare_at_usd_cents");
  p.sale_ends_at = o.opt<std::int64_t>("sale_ends_at");
  p.sale_event = o.opt<std::string>("sale_event");
  // mac_download stays three-valued: none, true or false, and a none is written as null.
  p.mac_download = o.opt<bool>("mac_download");
  return p;
}

SaleEvent SaleEvent::read(const json::Obj& o) {
  SaleEvent e;
  e.slug = o.req<std::string>("slug");
  e.name = o.req<std::string>("name");
  e.sale_name = o.req<std::string>("sale_name");
  e.tagline = o.opt<std::string>("tagline");
  e.starts_at = o.req<std::int64_t>("starts_at");
  e.ends_at = o.req<std::int64_t>("ends_at");
  e.theme = o.or_default<std::string>("theme", "");
  e.banner_wide = o.opt<std::string>("banner_wide");
  e.banner_tall = o.opt<std::string>("banner_tall");
  return e;
}

CatalogAnswer CatalogAnswer::read(const json::Obj& o) {
  // A catalogue answer without an event key gets event none, which Catalog's to_json writes as
  // null.
  return {o.req<std::vector<Product>>("products"), o.opt<SaleEvent>("event")};
}

void to_json(json::Json& j, const Product& p) {
  j = json::Json::object();
  j["slug"] = p.slug;
  j["title"] = p.title;
  j["vendor"] = p.vendor;
  j["vendor_slug"] = p.vendor_slug;
  j["kind"] = p.kind;
  j["sims"] = p.sims;
  j["price_usd_cents"] = p.price_usd_cents;
  j["summary"] = p.summary;
  j["cover"] = json::or_null(p.cover);
  j["version"] = json::or_null(p.version);
  j["compare_at_usd_cents"] = json::or_null(p.compare_at_usd_cents);
  j["sale_ends_at"] = json::or_null(p.sale_ends_at);
  j["sale_event"] = json::or_null(p.sale_event);
  j["mac_download"] = json::or_null(p.mac_download);
}

void to_json(json::Json& j, const SaleEvent& e) {
  j = json::Json::object();
  j["slug"] = e.slug;
  j["name"] = e.name;
  j["sale_name"] = e.sale_name;
  j["tagline"] = json::or_null(e.tagline);
  j["starts_at"] = e.starts_at;
  j["ends_at"] = e.ends_at;
  j["theme"] = e.theme;
  j["banner_wide"] = json::or_null(e.banner_wide);
  j["banner_tall"] = json::or_null(e.banner_tall);
}

void to_json(json::Json& j, const Catalog& c) {
  j = json::Json::object();
  j["products"] = c.products;
  j["event"] = json::or_null(c.event);
  j["source"] = c.source;
  j["fetched_at"] = c.fetched_at;
}

void serialize_product(const Product& product, std::string& out) {
  // This appends to whatever out already holds, with no separator, so repeated calls place the
  // objects side by side.
  out += json::dump_compact(json::Json(product));
}

std::expected<Catalog, ShopError> fetch_catalog(const AppState& state) {
  // No bearer header is added, because the catalogue is fetched anonymously.
  auto answer = fetch_shop_record<CatalogAnswer>(shop_get(state, "/api/desktop/catalog"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Catalog catalog;
  catalog.products = std::move(answer->products);
  catalog.event = std::move(answer->event);
  catalog.source = "live";
  // The value of unix_now is cast to the signed 64-bit field that is written as fetched_at.
  catalog.fetched_at = static_cast<std::int64_t>(unix_now());
  return catalog;
}

}  // namespace vm::shop
