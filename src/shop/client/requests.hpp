#pragma once
// Requests to the shop's interface and the one set of rules by which every shop operation reads
// the answer. The shop client keeps no state between requests and writes no log line; nothing
// here retries.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "lib/app_state.hpp"
#include "shop/client/http_client.hpp"
#include "shop/client/shop_error.hpp"

namespace vm::shop {

// Answers of the shop's interface are read into memory whole, at most this many bytes.
inline constexpr std::size_t kShopAnswerCap = 8 * 1024 * 1024;

// A GET of `shop_url` + `path` (plain concatenation) on `http_client`, with "accept:
// application/json". The caller may add a query and the bearer header before sending.
HttpRequest shop_get(const AppState& state, std::string_view path);

// The same with method POST and `body` sent as compact JSON ("content-type: application/json").
HttpRequest shop_post_json(const AppState& state, std::string_view path, const json::Json& body);

// Adds "authorization: Bearer {token}", marked sensitive. A token that cannot be a header value
// marks the request failed instead (it is then never sent); a request already marked failed is
// left as it is.
HttpRequest with_bearer(HttpRequest request, std::string_view token);

// The body of a shop error answer: {"error": text or null}; other keys are ignored.
struct ApiError {
  std::optional<std::string> error;
  static ApiError read(const json::Obj& o);
};

// The error text of an answer's body; none when it has none; an error when the body could not be
// read or is not an `ApiError`.
std::expected<std::optional<std::string>, std::string> read_api_error(const Exchange& answer);

// The error text of an answer's body, or "no details".
std::string error_body_message(const Exchange& answer);

// The answer rules, in their order, up to the body of a 2xx answer:
//  1. not sent, or no answer head: Network with the client's error text;
//  2. 401: SignedOut;
//  3. 404 on a path under "/api/desktop/": Status 404 with the shop's error text, else NotLive;
//  4. 2xx: the whole body (a failure while reading it: Decode);
//  5. anything else: Status with the code and `error_body_message`.
std::expected<std::string, ShopError> apply_answer_rules(const std::string& path, Exchange answer);

// Sends the request once and applies the answer rules; the body of a 2xx answer.
std::expected<std::string, ShopError> send_shop_request(const HttpRequest& request);

// Sends the request once, applies the answer rules and reads the 2xx body strictly as T (a
// failure: Decode with the reader's message).
template <class T>
std::expected<T, ShopError> fetch_shop_record(const HttpRequest& request) {
  auto body = send_shop_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = json::read_text<T>(*body);
  if (!record) return std::unexpected(ShopError(ShopError::Decode{std::move(record.error())}));
  return std::move(*record);
}

}  // namespace vm::shop
