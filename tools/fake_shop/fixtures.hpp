// The fake shop's fixture data: the catalogue, search index, product pages, accounts with their
// libraries, downloads and pictures, read from a fixture folder (see README.md for its layout).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_shop/fake_shop.hpp"

namespace vm::fake_shop {

struct FixtureAccount {
  Account account;
  Json library;  // the library items, expanded
};

struct Fixtures {
  Json catalog;                          // {"products": [...], "event": ...}
  Json search_index;                     // [{slug, title, vendor, kind}, ...]
  std::map<std::string, Json> listings;  // slug -> {"listing": {...}}
  std::vector<FixtureAccount> accounts;  // the first one is the default account
  std::map<std::string, Blob> downloads;
  std::filesystem::path images_dir;
  Json releases;               // feed/releases.json: [FeedRelease as JSON, ...]
  std::string setup_template;  // feed/companion-setup.sh
};

// The fixture folder that comes with the sources.
std::filesystem::path bundled_fixtures_dir();

std::expected<Fixtures, std::string> load_fixtures(const std::filesystem::path& dir,
                                                   std::string_view origin);

// Resolves the fixture shorthands in `value`: "{origin}" inside any text becomes the shop's
// origin, and a `product` given as a slug becomes that product of the catalogue.
std::expected<Json, std::string> expand_fixture(Json value, std::string_view origin,
                                                const Json& catalog);

}  // namespace vm::fake_shop
