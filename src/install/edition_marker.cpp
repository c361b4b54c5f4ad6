/*
 * Reads the edition marker from a companion app's "install-config.json". `read_edition_marker`
 * loads the file with a size cap, parses it strictly and hands the value to `edition_marker_of`.
 * That function rejects anything without the expected distribution text, then collects the
 * optional edition and the product slugs. `names_edition` and `serves` only compare exactly
 * against what was collected.
 */
#include "install/edition_marker.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "install/fixed_values.hpp"

namespace vm::install {

bool EditionMarker::names_edition(std::string_view app) const {
  return edition && *edition == app;
}

bool EditionMarker::serves(std::string_view slug) const {
  return std::ranges::find(products, slug) != products.end();
}

std::optional<EditionMarker> edition_marker_of(const json::Json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto distribution = config.find(kMarkerDistributionKey);
  if (distribution == config.end() || !distribution->is_string() ||
      distribution->get_ref<const std::string&>() != kMarkerDistributionValue) {
    return std::nullopt;
  }
  // From here on a marker always exists, even when it has no edition and no products.
  EditionMarker marker;
  if (const auto edition = config.find(kMarkerEditionKey);
      edition != config.end() && edition->is_string()) {
    marker.edition = edition->get<std::string>();
  }
  // A text "product" wins and the list is then never read. The "products" list is used only when
  // "product" is absent or not a text, so {"product": 5, "products": ["a"]} gives ["a"], while
  // {"product": "x", "products": ["a"]} gives ["x"].
  if (const auto product = config.find(kMarkerProductKey);
      product != config.end() && product->is_string()) {
    marker.products.push_back(product->get<std::string>());
  } else if (const auto products = config.find(kMarkerProductsKey);
             products != config.end() && products->is_array()) {
    for (const json::Json& element : *products) {
      if (element.is_string()) marker.products.push_back(element.get<std::string>());
    }
  }
  return marker;
}

std::optional<EditionMarker> read_edition_marker(const std::filesystem::path& folder) {
  const auto text = files::read_outside_file(folder / kInstallConfigFile, kInstallConfigMaxBytes);
  if (!text) return std::nullopt;
  const auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return edition_marker_of(*parsed);
}

}  // namespace vm::install
