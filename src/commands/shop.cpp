// The shop's browsing commands: the catalogue, search and the product page. Each asks the shop
// anonymously, keeps nothing and writes no log line.
#include "commands/dispatcher.hpp"
#include "lib/app.hpp"
#include "shop/client/shop_error.hpp"
#include "shop/listing.hpp"
#include "shop/product.hpp"
#include "shop/search.hpp"

namespace vm {
namespace {

// Shop failures go through shop_error_to_command_error here, as in search and listing.
CommandResult catalog(App& app, const Args&) {
  auto catalog = shop::fetch_catalog(app.state());
  if (!catalog) return std::unexpected(shop::shop_error_to_command_error(catalog.error()));
  return json::Json(*catalog);
}

CommandResult search(App& app, const Args& args) {
  // The query is passed on as given, with no check; only listing validates its argument.
  const std::string q = args.text("q");
  auto hits = shop::search_shop(app.state(), q);
  if (!hits) return std::unexpected(shop::shop_error_to_command_error(hits.error()));
  // The answer is always an array, empty when the shop finds nothing, with each hit converted on
  // its own.
  json::Json out = json::Json::array();
  for (const auto& hit : *hits) out.push_back(json::Json(hit));
  return out;
}

CommandResult listing(App& app, const Args& args) {
  const std::string slug = args.text("slug");
  // The slug is checked before any request. A rejected slug is kind "invalid" and the shop is
  // never asked.
  if (!shop::is_listing_slug(slug)) {
    return std::unexpected(command_error("invalid", "not a listing address"));
  }
  auto page = shop::fetch_listing(app.state(), slug);
  if (!page) return std::unexpected(shop::shop_error_to_command_error(page.error()));
  return json::Json(*page);
}

}  // namespace

std::vector<CommandEntry> shop_commands() {
  // All three browsing commands run as tasks.
  return {
      {"search", RunMode::Task, search},
      {"catalog", RunMode::Task, catalog},
      {"listing", RunMode::Task, listing},
  };
}

}  // namespace vm
