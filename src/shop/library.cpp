/*
 * Reads the shop's library answer into records, writes those records as JSON for the window, and
 * runs the library command. library_command takes the token from the signed-in session, and
 * fetch_library sends the authorised GET through the shared answer rules. On success the result
 * goes into state.library_cache only while the same token is still the current session's.
 */
#include "shop/library.hpp"

#include "base/unix_time.hpp"
#include "session/session_state.hpp"
#include "shop/client/requests.hpp"

namespace vm::shop {

DownloadRef DownloadRef::read(const json::Obj& o) {
  DownloadRef d;
  // Four keys are required; quiet_args and app may be absent and then stay none.
  d.url = o.req<std::string>("url");
  d.sha256 = o.req<std::string>("sha256");
  d.size = o.req<std::uint64_t>("size");
  d.kind = o.req<std::string>("kind");
  d.quiet_args = o.opt<std::string>("quiet_args");
  d.app = o.opt<std::string>("app");
  return d;
}

InstallSource InstallSource::read(const json::Obj& o) {
  InstallSource s;
  s.kind = o.req<std::string>("kind");
  s.manifest = o.req<std::string>("manifest");
  s.app = o.req<std::string>("app");
  s.name = o.req<std::string>("name");
  return s;
}

LibraryItem LibraryItem::read(const json::Obj& o) {
  LibraryItem item;
  item.product = o.req<Product>("product");
  item.entitlement_id = o.req<std::string>("entitlement_id");
  item.purchased_at = o.req<std::int64_t>("purchased_at");
  item.download = o.opt<DownloadRef>("download");
  item.install = o.opt<InstallSource>("install");
  return item;
}

LibraryAnswer LibraryAnswer::read(const json::Obj& o) {
  // The platform is kept only here; fetch_library copies just the items into the Library.
  return {o.req<std::vector<LibraryItem>>("items"), o.opt<std::string>("platform")};
}

void to_json(json::Json& j, const DownloadRef& d) {
  j = json::Json::object();
  j["url"] = d.url;
  j["sha256"] = d.sha256;
  j["size"] = d.size;
  j["kind"] = d.kind;
  j["quiet_args"] = json::or_null(d.quiet_args);
  j["app"] = json::or_null(d.app);
}

void to_json(json::Json& j, const InstallSource& s) {
  j = json::Json::object();
  j["kind"] = s.kind;
  j["manifest"] = s.manifest;
  j["app"] = s.app;
  j["name"] = s.name;
}

void to_json(json::Json& j, const LibraryItem& item) {
  j = json::Json::object();
  j["product"] = item.product;
  j["entitlement_id"] = item.entitlement_id;
  j["purchased_at"] = item.purchased_at;
  j["download"] = json::or_null(item.download);
  j["install"] = json::or_null(item.install);
}

void to_json(json::Json& j, const Library& library) {
  j = json::Json::object();
  j["items"] = library.items;
  j["source"] = library.source;
  j["fetched_at"] = library.fetched_at;
}

std::expected<Library, ShopError> fetch_library(const AppState& state, std::string_view token) {
  HttpRequest request = shop_get(state, "/api/desktop/library");
  // The query is added before with_bearer takes the request by value, so the request that is sent
  // carries both.
  request.query("platform", "windows");
  auto answer = fetch_shop_record<LibraryAnswer>(with_bearer(std::move(request), token));
  if (!answer) return std::unexpected(std::move(answer.error()));
  Library library;
  library.items = std::move(answer->items);
  library.source = "live";
  library.fetched_at = static_cast<std::int64_t>(unix_now());
  return library;
}

std::expected<Library, CommandError> library_command(AppState& state) {
  // With no signed-in user this returns the caller's command error, and nothing is sent.
  auto token = require_signed_in(state);
  if (!token) return std::unexpected(std::move(token.error()));

  auto library = fetch_library(state, *token);
  if (!library) {
    if (library.error().is<ShopError::SignedOut>()) {
      // Only the session that sent the refused token ends; one signed in meanwhile stays.
      end_session_if_token(state, *token);
      return std::unexpected(command_error("signed-out", "this PC was signed out; sign in again"));
    }
    // Every other shop failure, such as NotLive or Network, keeps the kind that
    // shop_error_to_command_error gives it.
    return std::unexpected(shop_error_to_command_error(library.error()));
  }

  // Stored only while the session that fetched it is still the signed-in one, so a library
  // fetched for one account never lands in the cache of another.
  auto cached = std::make_shared<const Library>(*library);
  // The token comparison and the cache store run inside the same read callback of the current
  // session. A session that was ended or replaced since the fetch leaves the cache as it was.
  state.current_session.read([&](const std::optional<Session>& session) {
    if (session && session->token == *token) {
      state.library_cache.update([&](auto& cache) { cache = cached; });
    }
  });
  return std::move(*library);
}

}  // namespace vm::shop
