/*
 * Reads a fixture folder into a Fixtures value, failing on the first problem with a message that
 * names the file. load_fixtures works in a fixed order: the catalogue first, expanded against an
 * empty catalogue so its own entries may not refer to products by slug, then the search index, the
 * product pages in listings/, the accounts with their libraries, the files in downloads/ and the
 * feed's releases and setup template. Product pages, libraries and avatars are expanded against
 * the already expanded catalogue, so a `product` slug there becomes a full catalogue entry whose
 * "{origin}" texts are already resolved.
 */
#include "fake_shop/fixtures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vm::fake_shop {
namespace {

// Reads the whole file in binary mode; a file that cannot be opened gives an error naming its
// path.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<Json, std::string> read_json(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // Parses without exceptions: bad JSON gives a discarded value, which is turned into an error
  // here.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(fmt::format("{}: not JSON", path.string()));
  return value;
}

// Linear scan returning the first product whose slug matches; a product without a slug never
// matches a non-empty slug. The catalogue must have a "products" key, or at() throws.
const Json* find_product(const Json& catalog, const std::string& slug) {
  for (const auto& product : catalog.at("products")) {
    if (product.value("slug", "") == slug) return &product;
  }
  return nullptr;
}

std::expected<void, std::string> expand_in_place(Json& value, std::string_view origin,
                                                 const Json& catalog) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (std::size_t at = text.find("{origin}"); at != std::string::npos;
         at = text.find("{origin}", at + origin.size())) {
      // 8 is the length of "{origin}".
      text.replace(at, 8, origin);
    }
    value = text;
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (auto done = expand_in_place(element, origin, catalog); !done) return done;
    }
  } else if (value.is_object()) {
    for (auto& [key, element] : value.items()) {
      // Only a text under the key "product" is replaced, by a copy of the catalogue entry that is
      // not walked further; a non-text "product" is walked like any other value.
      if (key == "product" && element.is_string()) {
        const Json* product = find_product(catalog, element.get<std::string>());
        if (!product) {
          return std::unexpected(
              fmt::format("no product \"{}\" in the catalogue", element.get<std::string>()));
        }
        element = *product;
      } else if (auto done = expand_in_place(element, origin, catalog); !done) {
        return done;
      }
    }
  }
  // Numbers, booleans and null are left untouched.
  return {};
}

std::string content_type_for(const std::filesystem::path& path) {
  // The extension is compared as written, so "setup.ZIP" gets application/octet-stream.
  const std::string ext = path.extension().string();
  if (ext == ".zip") return "application/zip";
  if (ext == ".exe" || ext == ".msi") return "application/vnd.microsoft.portable-executable";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::filesystem::path bundled_fixtures_dir() {
  return VELMORA_FAKE_SHOP_FIXTURES;
}

std::expected<Json, std::string> expand_fixture(Json value, std::string_view origin,
                                                const Json& catalog) {
  // `value` is taken by value and expanded in place, so the caller's JSON is not changed.
  if (auto done = expand_in_place(value, origin, catalog); !done) {
    return std::unexpected(done.error());
  }
  return value;
}

std::expected<Fixtures, std::string> load_fixtures(const std::filesystem::path& dir,
                                                   std::string_view origin) {
  Fixtures fixtures;
  fixtures.images_dir = dir / "images";

  auto catalog = read_json(dir / "catalog.json");
  if (!catalog) return std::unexpected(catalog.error());
  if (!catalog->is_object() || !catalog->contains("products") ||
      !(*catalog)["products"].is_array()) {
    return std::unexpected("catalog.json: needs a \"products\" array");
  }
  // With an empty catalogue any `product` slug inside catalog.json is an error.
  Json empty_catalog = {{"products", Json::array()}};
  auto expanded_catalog = expand_fixture(std::move(*catalog), origin, empty_catalog);
  if (!expanded_catalog) return std::unexpected("catalog.json: " + expanded_catalog.error());
  fixtures.catalog = std::move(*expanded_catalog);

  auto search = read_json(dir / "search.json");
  if (!search) return std::unexpected(search.error());
  if (!search->is_object() || !search->contains("items") || !(*search)["items"].is_array()) {
    return std::unexpected("search.json: needs an \"items\" array");
  }
  // Search items are taken as they are, without expansion.
  fixtures.search_index = (*search)["items"];

  std::error_code ec;
  // A missing or unreadable listings/ folder sets `ec`, which is reported after the loop; files
  // not ending in .json are skipped.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "listings", ec)) {
    if (entry.path().extension() != ".json") continue;
    auto page = read_json(entry.path());
    if (!page) return std::unexpected(page.error());
    auto expanded = expand_fixture(std::move(*page), origin, fixtures.catalog);
    if (!expanded) return std::unexpected(entry.path().string() + ": " + expanded.error());
    if (!expanded->is_object() || !expanded->contains("listing")) {
      return std::unexpected(entry.path().string() + ": needs a \"listing\" object");
    }
    // A page is keyed by its file stem: listings/foo.json answers /api/desktop/product/foo.
    fixtures.listings[entry.path().stem().string()] = std::move(*expanded);
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", (dir / "listings").string(), ec.message()));

  auto accounts = read_json(dir / "accounts.json");
  if (!accounts) return std::unexpected(accounts.error());
  // A file without an "accounts" key yields no accounts, which fails the check below; account
  // order is kept, the first one being the default.
  for (const auto& entry : accounts->value("accounts", Json::array())) {
    if (!entry.is_object() || !entry.contains("email") || !entry["email"].is_string()) {
      return std::unexpected("accounts.json: every account needs an \"email\"");
    }
    // A missing library is an empty array.
    auto library = expand_fixture(entry.value("library", Json::array()), origin, fixtures.catalog);
    if (!library) return std::unexpected("accounts.json: " + library.error());
    Account account{entry["email"].get<std::string>(), entry.value("name", ""), std::nullopt};
    if (entry.contains("avatar") && entry["avatar"].is_string()) {
      auto avatar = expand_fixture(entry["avatar"], origin, fixtures.catalog);
      account.avatar = avatar->get<std::string>();
    }
    fixtures.accounts.push_back({std::move(account), std::move(*library)});
  }
  if (fixtures.accounts.empty()) return std::unexpected("accounts.json: needs an account");

  // `ec` is clear here, since a listings error returned above; only regular files are read, so
  // subfolders are skipped, and each file is keyed by its bare name.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "downloads", ec)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = read_file(entry.path());
    if (!bytes) return std::unexpected(bytes.error());
    Blob blob;
    blob.bytes = std::move(*bytes);
    blob.content_type = content_type_for(entry.path());
    fixtures.downloads[entry.path().filename().string()] = std::move(blob);
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", (dir / "downloads").string(), ec.message()));

  auto releases = read_json(dir / "feed" / "releases.json");
  if (!releases) return std::unexpected(releases.error());
  // A missing "releases" key gives an empty array.
  fixtures.releases = releases->value("releases", Json::array());
  auto setup = read_file(dir / "feed" / "companion-setup.sh");
  if (!setup) return std::unexpected(setup.error());
  // The template is kept raw; publish_locked fills its @...@ holes when a release is published.
  fixtures.setup_template = std::move(*setup);
  return fixtures;
}

}  // namespace vm::fake_shop
