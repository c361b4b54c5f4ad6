#pragma once
// The shop's search: the hits for the window's search box, in the shop's order.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "lib/app_state.hpp"
#include "shop/client/shop_error.hpp"

namespace vm::shop {

struct SearchHit {
  std::string slug;
  std::string title;
  std::string vendor;
  std::string kind;

  static SearchHit read(const json::Obj& o);
  bool operator==(const SearchHit&) const = default;
};

// The answer of GET "/api/search".
struct SearchResponse {
  std::vector<SearchHit> items;  // required, null refused

  static SearchResponse read(const json::Obj& o);
};

void to_json(json::Json& j, const SearchHit& hit);

// Texts shorter than this many bytes (after trimming) are not sent to the shop.
inline constexpr std::size_t kMinSearchBytes = 2;

// `text` without white space (the Unicode White_Space property) at either end. Invalid UTF-8 is
// left where it is.
std::string_view trim_white_space(std::string_view text);

// Trims `q`; a text shorter than `kMinSearchBytes` answers no hits without a request. Otherwise
// GET "/api/search" with the pair q = the trimmed text, anonymous, by the answer rules; the hits
// as the shop sent them.
std::expected<std::vector<SearchHit>, ShopError> search_shop(const AppState& state,
                                                             std::string_view q);

}  // namespace vm::shop
