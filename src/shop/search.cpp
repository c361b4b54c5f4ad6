#include "shop/search.hpp"

#include <cstdint>
#include <optional>

#include "shop/client/requests.hpp"

namespace vm::shop {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// The code point encoded by exactly the bytes of `seq`, or none when they are not one valid
// UTF-8 sequence.
std::optional<std::uint32_t> decode_one(std::string_view seq) {
  if (seq.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(seq[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (seq.size() != len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(seq[k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return cp;
}

std::size_t sequence_length(std::uint8_t b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xe0) == 0xc0) return 2;
  if ((b0 & 0xf0) == 0xe0) return 3;
  if ((b0 & 0xf8) == 0xf0) return 4;
  return 0;
}

}  // namespace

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
    const std::size_t len = sequence_length(static_cast<std::uint8_t>(text.front()));
    if (len == 0 || len > text.size()) break;
    const auto cp = decode_one(text.substr(0, len));
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(len);
  }
  // Trailing code points: step back over at most three continuation bytes to the lead byte.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto cp = decode_one(text.substr(start));
    if (!cp || !is_white_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::expected<std::vector<SearchHit>, ShopError> search_shop(const AppState& state,
                                                             std::string_view q) {
  const std::string_view trimmed = trim_white_space(q);
  if (trimmed.size() < kMinSearchBytes) return std::vector<SearchHit>{};
  HttpRequest request = shop_get(state, "/api/search");
  request.query("q", trimmed);
  auto answer = fetch_shop_record<SearchResponse>(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->items);
}

}  // namespace vm::shop
