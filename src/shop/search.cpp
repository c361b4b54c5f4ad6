/*
 * Searches the shop with a query that is first trimmed of white space at both ends, by whole UTF-8
 * code points. If the trimmed query is shorter than kMinSearchBytes, it returns no hits and sends
 * no request. Otherwise one anonymous GET of "/api/search" is sent and its items are read as hit
 * records.
 */
#include "shop/search.hpp"

#include <cstdint>
#include <optional>

#include "base/utf8.hpp"
#include "shop/client/requests.hpp"

namespace vm::shop {
namespace {}  // namespace

SearchHit SearchHit::read(const json::Obj& o) {
  return {o.req<std::string>("slug"), o.req<std::string>("title"), o.req<std::string>("vendor"),
          o.req<std::string>("kind")};
}

SearchResponse SearchResponse::read(const json::Obj& o) {
  return {o.req<std::vector<SearchHit>>("items")};
}

void to_json(json::Json& j, const SearchHit& hit) {
  j = json::Json::object();
  j["slug"] = hit.slug;
  j["title"] = hit.title;
  j["vendor"] = hit.vendor;
  j["kind"] = hit.kind;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading code points.
  while (!text.empty()) {
    const auto cp = decode_utf8_at(text, 0);
    if (!cp || !is_white_space(cp->value)) break;
    text.remove_prefix(cp->length);
  }
  // Trailing code points: step back over at most three continuation bytes to the lead byte.
  while (!text.empty()) {
    // start steps back until it has looked at no more than four bytes. For example, a five-byte
    // text ending in a two-byte code point stops at index 3, whose lead byte decodes with length
    // 2, equal to 5 - 3.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto cp = decode_utf8_at(text, start);
    // If the last code point does not decode, or does not end exactly at the end of the text,
    // trimming stops and those bytes stay in place.
    if (!cp || cp->length != text.size() - start || !is_white_space(cp->value)) break;
    text.remove_suffix(cp->length);
  }
  return text;
}

std::expected<std::vector<SearchHit>, ShopError> search_shop(const AppState& state,
                                                             std::string_view q) {
  const std::string_view trimmed = trim_white_space(q);
  // The limit counts bytes, not code points, and an empty vector here is a success.
  if (trimmed.size() < kMinSearchBytes) return std::vector<SearchHit>{};
  HttpRequest request = shop_get(state, "/api/search");
  request.query("q", trimmed);
  auto answer = fetch_shop_record<SearchResponse>(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->items);
}

}  // namespace vm::shop
