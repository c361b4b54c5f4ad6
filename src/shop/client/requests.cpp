/*
 * Builds requests to the shop's JSON interface and turns a fetched answer into either its body or
 * a typed shop error. shop_get and shop_post_json join the shop URL with a path and record that
 * path on the request. with_bearer adds the token as a sensitive header. send_shop_request fetches
 * at most kShopAnswerCap bytes and passes the answer to apply_answer_rules, which judges it by
 * that recorded path.
 */
#include "shop/client/requests.hpp"

namespace vm::shop {
namespace {

constexpr std::string_view kDesktopPrefix = "/api/desktop/";

}  // namespace

HttpRequest shop_get(const AppState& state, std::string_view path) {
  HttpRequest request = state.http_client->get(state.shop_url + std::string(path));
  request.set_path(std::string(path));
  request.header("accept", "application/json");
  return request;
}

HttpRequest shop_post_json(const AppState& state, std::string_view path, const json::Json& body) {
  HttpRequest request = state.http_client->post(state.shop_url + std::string(path));
  request.set_path(std::string(path));
  request.header("accept", "application/json");
  request.body(json::dump_compact(body), "application/json");
  return request;
}

HttpRequest with_bearer(HttpRequest request, std::string_view token) {
  // A request already marked failed keeps its first failure and gets no header.
  if (request.failure()) return request;
  if (!is_valid_header_value(token)) {
    // The token itself never goes into the error text.
    request.fail("the sign-in token is not a valid value for the authorization header");
    return request;
  }
  request.header("authorization", "Bearer " + std::string(token), /*sensitive=*/true);
  return request;
}

ApiError ApiError::read(const json::Obj& o) {
  return {o.opt<std::string>("error")};
}

std::expected<std::optional<std::string>, std::string> read_api_error(const Exchange& answer) {
  if (answer.error) return std::unexpected(*answer.error);
  auto parsed = json::read_text<ApiError>(answer.body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->error);
}

std::string error_body_message(const Exchange& answer) {
  auto text = read_api_error(answer);
  // Falls back to "no details" when the body read failed, the body does not parse as the error
  // object, or it has no "error" field.
  if (text && *text) return std::move(**text);
  return "no details";
}

std::expected<std::string, ShopError> apply_answer_rules(const std::string& path, Exchange answer) {
  if (!answer.head) {
    // No head means the request was not sent or nothing arrived, so the client's error text, or
    // "no answer", becomes a network error.
    return std::unexpected(ShopError::Network{answer.error.value_or("no answer")});
  }
  const std::uint16_t status = answer.head->status;
  if (status == 401) return std::unexpected(ShopError::SignedOut{});
  // A 404 under the desktop prefix that carries an error text is a plain status error; without
  // one, the interface counts as not live.
  if (status == 404 && path.size() >= kDesktopPrefix.size() && path.starts_with(kDesktopPrefix)) {
    auto text = read_api_error(answer);
    if (text && *text) return std::unexpected(ShopError::Status{404, std::move(**text)});
    return std::unexpected(ShopError::NotLive{path});
  }
  if (status >= 200 && status <= 299) {
    // A 2xx whose body read failed, such as a body longer than the cap, is a decode error rather
    // than a success.
    if (answer.error) return std::unexpected(ShopError::Decode{*answer.error});
    return std::move(answer.body);
  }
  return std::unexpected(ShopError::Status{status, error_body_message(answer)});
}

std::expected<std::string, ShopError> send_shop_request(const HttpRequest& request) {
  return apply_answer_rules(request.path(), request.client().fetch(request, kShopAnswerCap));
}

}  // namespace vm::shop
