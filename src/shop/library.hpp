#pragma once
// The signed-in user's library: what the account owns at the shop as the shop lists it for
// Windows, and the library cache in the application state.
//
// Records are read strictly from the shop's answer (unknown keys skipped; a duplicate or missing
// required key or a value of the wrong type anywhere fails the whole answer) and written for the
// window as compact JSON with every key present, in field order, a none as null.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "lib/app_state.hpp"
#include "shop/client/shop_error.hpp"
#include "shop/product.hpp"

namespace vm::shop {

// The product's file for Windows.
struct DownloadRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string kind;  // "zip" or "installer"; any text is read, the installer judges it
  std::optional<std::string> quiet_args;
  std::optional<std::string> app;

  static DownloadRef read(const json::Obj& o);
  bool operator==(const DownloadRef&) const = default;
};

// A companion app's release feed.
struct InstallSource {
  std::string kind;  // "feed" is the one kind the companion-app code accepts
  std::string manifest;
  std::string app;
  std::string name;

  static InstallSource read(const json::Obj& o);
  bool operator==(const InstallSource&) const = default;
};

// One owned product.
struct LibraryItem {
  Product product;
  std::string entitlement_id;
  std::int64_t purchased_at = 0;
  std::optional<DownloadRef> download;
  std::optional<InstallSource> install;

  static LibraryItem read(const json::Obj& o);
  bool operator==(const LibraryItem&) const = default;
};

// The shop's answer to "/api/desktop/library"; its platform is read and then dropped.
struct LibraryAnswer {
  std::vector<LibraryItem> items;
  std::optional<std::string> platform;

  static LibraryAnswer read(const json::Obj& o);
};

// The library as fetched: the value of the cache and the answer of the `library` command.
struct Library {
  std::vector<LibraryItem> items;
  std::string source = "live";
  std::int64_t fetched_at = 0;

  bool operator==(const Library&) const = default;
};

void to_json(json::Json& j, const DownloadRef& d);
void to_json(json::Json& j, const InstallSource& s);
void to_json(json::Json& j, const LibraryItem& item);
void to_json(json::Json& j, const Library& library);

// GET "/api/desktop/library" with platform = windows and the bearer token, by the answer rules;
// `fetched_at` is taken once the answer has been read. Neither reads nor writes the cache.
std::expected<Library, ShopError> fetch_library(const AppState& state, std::string_view token);

// The `library` command: needs a signed-in user, fetches the library and stores it in the cache.
// When the shop refuses the token, the session ends (if it still holds that token) and the answer
// is kind "signed-out" "this PC was signed out; sign in again".
std::expected<Library, CommandError> library_command(AppState& state);

}  // namespace vm::shop
