// The control interface under "/_control/": the in-process API of FakeShop, as JSON over HTTPS,
// for tests that drive the shop from another process.
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fake_shop/shop_impl.hpp"

namespace vm::fake_shop {
namespace {

// Decodes standard padded base64 through OpenSSL. A length that is not a multiple of 4 is rejected
// at once, so unpadded input always fails. The buffer holds 3 bytes for every 4 characters. For
// example, 8 characters ending in "==" fill 6 bytes, and the two trailing '=' then trim the result
// to 4.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock returns a negative count when the text holds characters outside the base64
  // alphabet.
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

// Each char goes through unsigned char before std::tolower, because passing a negative char value
// to tolower is undefined.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Header names are lowercased so a test can look them up whatever case the client sent. If two
// headers lowercase to the same name, the later one overwrites the earlier in the object. Repeated
// query parameters likewise keep only their last value.
Json to_json(const RecordedRequest& r) {
  Json params = Json::object();
  for (const auto& [key, value] : r.params) params[key] = value;
  Json headers = Json::object();
  for (const auto& [key, value] : r.headers) headers[lower(key)] = value;
  return Json{{"seq", r.seq},
              {"method", r.method},
              {"path", r.path},
              {"query", r.query},
              {"params", params},
              {"headers", headers},
              {"authorization", r.has_authorization()},
              {"body", r.body},
              {"received_at_ms", r.received_at_ms}};
}

// A report without an email address is shown as JSON null rather than leaving the key out.
Json to_json(const ReceivedReport& r) {
  return Json{{"payload", r.payload},
              {"email", r.email ? Json(*r.email) : Json(nullptr)},
              {"received_at_ms", r.received_at_ms}};
}

// Reads a millisecond query parameter. A missing or empty value uses the fallback, and text that
// strtoll cannot parse becomes 0. The result is clamped to 0..600000, so "-5" gives 0 ms and
// "900000" gives 600000 ms.
std::chrono::milliseconds param_ms(const httplib::Request& req, const char* name,
                                   std::int64_t fallback) {
  const std::string text = req.get_param_value(name);
  std::int64_t value = fallback;
  if (!text.empty()) value = std::strtoll(text.c_str(), nullptr, 10);
  return std::chrono::milliseconds(std::clamp<std::int64_t>(value, 0, 600'000));
}

// Turns a JSON object into header pairs. A non-object gives no headers, and members whose value is
// not a string are dropped without an error.
Headers to_headers(const Json& object) {
  Headers out;
  if (object.is_object()) {
    for (const auto& [name, value] : object.items()) {
      if (value.is_string()) out.emplace_back(name, value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Registers every control route under "/_control/". The wrapper added to each route parses the
// body: an empty body becomes an empty object, and anything that is not a JSON object answers 400.
// A Json::exception thrown by a handler also becomes a 400 carrying its message. This covers
// body.at() on a missing key and get<T>() on a value of the wrong type. Other exceptions are not
// caught here.
void FakeShop::Impl::add_control_routes() {
  using Handler = std::function<Answer(const Json& body, const httplib::Request& req)>;
  // Every control call reads an optional JSON object as its body.
  auto add = [this](std::string method, std::string path, Handler handler) {
    control_routes.push_back(
        Route{std::move(method), std::regex("/_control/" + path),
              [handler = std::move(handler)](const httplib::Request& req, const std::smatch&) {
                // Handlers can read optional keys with body.value() without first checking whether
                // a body was sent.
                Json body = Json::object();
                if (!req.body.empty()) {
                  auto parsed = parse_json(req.body);
                  if (!parsed || !parsed->is_object())
                    return error_answer(400, "the body must be a JSON object");
                  body = std::move(*parsed);
                }
                try {
                  return handler(body, req);
                } catch (const Json::exception& e) {
                  return error_answer(400, e.what());
                }
              }});
  };
  // The handlers go through the public FakeShop methods, which take mu themselves, so a handler
  // must not already hold mu when it calls them.
  FakeShop& shop = *owner;
  const auto ok = [] { return json_answer(200, Json{{"ok", true}}); };

  // This handler reads Impl fields directly, so it locks mu itself. It assumes the fixtures hold
  // at least one account.
  add("GET", "state", [this](const Json&, const httplib::Request&) {
    std::lock_guard lock(mu);
    return json_answer(200, Json{{"origin", origin},
                                 {"ca_file", ca_file.string()},
                                 {"default_email", fixtures.accounts.front().account.email}});
  });
  // Reloads every account, token, fault, log entry and release from the fixtures.
  add("POST", "reset", [&shop, ok](const Json&, const httplib::Request&) {
    shop.reset();
    return ok();
  });

  // ---- sign-in ----
  add("GET", "sign-ins", [&shop](const Json&, const httplib::Request&) {
    Json list = Json::array();
    for (const SignInInfo& s : shop.sign_ins()) {
      list.push_back({{"user_code", s.user_code},
                      {"device_name", s.device_name},
                      {"state", state_word(s.state)},
                      {"email", s.email ? Json(*s.email) : Json(nullptr)}});
    }
    return json_answer(200, list);
  });
  // The regex alternation accepts only these three actions. The handler then takes the action from
  // the last path segment.
  add("POST", "sign-in/(approve|deny|expire)",
      [&shop](const Json& body, const httplib::Request& req) {
        // An empty or absent user_code makes find_sign_in pick the newest pending sign-in.
        const std::string code = body.value("user_code", "");
        const std::string action = req.path.substr(req.path.rfind('/') + 1);
        // For approve, an empty email falls back to the first fixture account inside
        // settle_sign_in.
        const bool done = action == "approve" ? shop.approve_pending(code, body.value("email", ""))
                          : action == "deny"  ? shop.deny_pending(code)
                                              : shop.expire_pending(code);
        // 404 covers both an unknown code and a sign-in that is no longer pending, including one
        // that has just expired.
        if (!done) return error_answer(404, "no pending sign-in");
        return json_answer(200, Json{{"ok", true}});
      });
  add("POST", "sign-in/timing", [&shop, ok](const Json& body, const httplib::Request&) {
    // Both values are required. A negative number fails get<std::uint64_t>() and so answers 400.
    shop.set_sign_in_timing(body.at("interval").get<std::uint64_t>(),
                            body.at("expires_in").get<std::uint64_t>());
    return ok();
  });

  // ---- accounts, tokens, libraries, downloads ----
  add("POST", "tokens/issue", [&shop](const Json& body, const httplib::Request&) {
    // Issuing a token for an unknown email creates that account, with an empty library.
    return json_answer(200, Json{{"token", shop.issue_token(body.at("email").get<std::string>())}});
  });
  add("POST", "tokens/revoke", [&shop, ok](const Json& body, const httplib::Request&) {
    // Without a "token" key, every token is revoked, not just one.
    if (body.contains("token")) {
      shop.revoke_token(body.at("token").get<std::string>());
    } else {
      shop.revoke_all_tokens();
    }
    return ok();
  });
  add("POST", "accounts", [&shop, ok](const Json& body, const httplib::Request&) {
    Account account{body.at("email").get<std::string>(), body.at("name").get<std::string>(),
                    std::nullopt};
    // An avatar that is not a string is ignored, leaving the account with no avatar.
    if (body.contains("avatar") && body["avatar"].is_string()) account.avatar = body["avatar"];
    // Replaces the whole account for that email, creating the account if needed.
    shop.set_account(std::move(account));
    return ok();
  });
  add("POST", "library", [&shop, ok](const Json& body, const httplib::Request&) {
    // Without an email, the library of the first fixture account is set. "items" is required.
    const std::string email = body.value("email", shop.default_email());
    shop.set_library(email, body.at("items"));
    return ok();
  });
  add("GET", "account-code", [&shop](const Json&, const httplib::Request& req) {
    // A missing email parameter looks up the empty string, which normally answers 404.
    const std::optional<std::string> code = shop.account_code(req.get_param_value("email"));
    if (!code) return error_answer(404, "no code was sent to that address");
    return json_answer(200, Json{{"code", *code}});
  });
  add("POST", "update-feed", [&shop, ok](const Json& body, const httplib::Request&) {
    const Json& document = body.at("document");
    // A null document removes the feed. A string is stored as it is, and any other JSON value is
    // stored as its serialized text.
    shop.set_update_feed(document.is_null() ? std::nullopt
                                            : std::optional<std::string>(
                                                  document.is_string() ? document.get<std::string>()
                                                                       : document.dump()));
    return ok();
  });
  add("POST", "update-feed/current", [&shop, ok](const Json&, const httplib::Request&) {
    shop.serve_current_update_feed();
    return ok();
  });
  add("POST", "downloads", [&shop](const Json& body, const httplib::Request&) {
    const std::string name = body.at("name").get<std::string>();
    Blob blob;
    // When both "base64" and "text" are given, "base64" wins and "text" is ignored.
    if (body.contains("base64")) {
      auto bytes = decode_base64(body["base64"].get<std::string>());
      if (!bytes) return error_answer(400, "base64 could not be decoded");
      blob.bytes = std::move(*bytes);
    } else {
      blob.bytes = body.value("text", "");
    }
    // Without "content_type", the Blob's own default type is kept.
    blob.content_type = body.value("content_type", blob.content_type);
    // An explicit null clears the disposition. Leaving the key out keeps the Blob's default.
    if (body.contains("disposition")) {
      blob.disposition = body["disposition"].is_null()
                             ? std::nullopt
                             : std::optional(body["disposition"].get<std::string>());
    }
    // Both flags default to true when the keys are absent.
    blob.content_length = body.value("content_length", true);
    blob.require_bearer = body.value("require_bearer", true);
    if (body.contains("file") && body["file"].is_string())
      blob.file = body["file"].get<std::string>();
    // cut_after, stated_length and zeros are taken only when they are non-negative integers. Any
    // other value is silently ignored.
    if (body.contains("cut_after") && body["cut_after"].is_number_unsigned()) {
      blob.cut_after = body["cut_after"].get<std::size_t>();
    }
    if (body.contains("stated_length") && body["stated_length"].is_number_unsigned()) {
      blob.stated_length = body["stated_length"].get<std::uint64_t>();
    }
    if (body.contains("zeros") && body["zeros"].is_number_unsigned()) {
      blob.zeros = body["zeros"].get<std::uint64_t>();
    }
    // register_download computes the digest before locking the shop, so a large file does not hold
    // up other requests.
    const DownloadInfo info = shop.register_download(name, std::move(blob));
    return json_answer(200, Json{{"url", info.url}, {"sha256", info.sha256}, {"size", info.size}});
  });

  // ---- release feed ----
  add("POST", "feed/publish", [&shop](const Json& body, const httplib::Request&) {
    FeedRelease release;
    release.app = body.at("app").get<std::string>();
    release.version = body.at("version").get<std::string>();
    // marker, products and relocation are optional. When absent or null, the FeedRelease defaults
    // stay.
    release.marker = body.value("marker", release.marker);
    release.products = body.value("products", std::vector<std::string>{});
    if (body.contains("relocation") && !body["relocation"].is_null()) {
      release.relocation = body["relocation"].get<std::uint32_t>();
    }
    const FeedInfo info = shop.publish_release(std::move(release));
    return json_answer(200, Json{{"manifest_url", info.manifest_url},
                                 {"installer_url", info.installer_url},
                                 {"manifest_path", info.manifest_path},
                                 {"installer_path", info.installer_path},
                                 {"sha256", info.sha256},
                                 {"size", info.size}});
  });
  add("POST", "feed/break-digest", [&shop, ok](const Json& body, const httplib::Request&) {
    // 404 when no published release exists for that app.
    if (!shop.break_feed_digest(body.at("app").get<std::string>())) {
      return error_answer(404, "no such release");
    }
    return ok();
  });
  add("POST", "feed/manifest", [&shop, ok](const Json& body, const httplib::Request&) {
    if (!shop.set_feed_manifest_body(body.at("app").get<std::string>(),
                                     body.at("body").get<std::string>())) {
      return error_answer(404, "no such release");
    }
    return ok();
  });
  add("POST", "feed/program", [&shop, ok](const Json& body, const httplib::Request&) {
    const Json& path = body.at("path");
    // A null path removes the served program.
    if (path.is_null()) {
      shop.set_feed_program(std::nullopt);
      return ok();
    }
    // The path is read on the machine running the fake shop, not by the client.
    std::ifstream in(path.get<std::string>(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves failbit set without eofbit. A normal read to the end
    // sets both, so only the first case is an error here.
    if (!in.good() && !in.eof()) return error_answer(400, "the program file could not be read");
    // An empty file is rejected too, so a program that is set is never empty.
    if (bytes.empty()) return error_answer(400, "the program file could not be read");
    shop.set_feed_program(std::move(bytes));
    return ok();
  });
  add("POST", "feed/withdraw", [&shop, ok](const Json& body, const httplib::Request&) {
    shop.withdraw_release(body.at("app").get<std::string>());
    return ok();
  });

  // ---- faults ----
  add("POST", "faults/fail", [&shop, ok](const Json& body, const httplib::Request&) {
    // The path may end in '*' to match a prefix. The fault applies once unless "times" says
    // otherwise, and extra headers come from a JSON object of strings.
    shop.fail_next(body.at("path").get<std::string>(), body.at("status").get<int>(),
                   body.value("body", ""), to_headers(body.value("headers", Json::object())),
                   body.value("times", 1));
    return ok();
  });
  add("POST", "faults/delay", [&shop, ok](const Json& body, const httplib::Request&) {
    // times defaults to -1. A negative count never counts down, so the delay applies to every
    // matching request until the faults are cleared.
    shop.delay(body.at("path").get<std::string>(),
               std::chrono::milliseconds(body.at("ms").get<std::int64_t>()),
               body.value("times", -1));
    return ok();
  });
  add("POST", "faults/stall", [&shop, ok](const Json& body, const httplib::Request&) {
    // Defaults: the stall comes before the first byte, waits up to 30000 ms for a release, and
    // applies once.
    shop.stall(body.at("path").get<std::string>(),
               StallOptions{.after_bytes = body.value("after_bytes", std::size_t{0}),
                            .timeout = std::chrono::milliseconds(
                                body.value("timeout_ms", std::int64_t{30'000})),
                            .times = body.value("times", 1)});
    return ok();
  });
  add("POST", "faults/throttle", [&shop, ok](const Json& body, const httplib::Request&) {
    // Defaults: 1024-byte pieces with a 20 ms pause after each, applied to every matching request
    // until cleared.
    shop.throttle(body.at("path").get<std::string>(),
                  ThrottleOptions{
                      .piece_bytes = body.value("piece_bytes", std::size_t{1024}),
                      .pause = std::chrono::milliseconds(body.value("pause_ms", std::int64_t{20})),
                      .times = body.value("times", -1)});
    return ok();
  });
  add("POST", "faults/refuse", [&shop, ok](const Json& body, const httplib::Request&) {
    // A refusal applies once by default.
    shop.refuse(body.at("path").get<std::string>(), body.value("times", 1));
    return ok();
  });
  add("POST", "faults/release", [&shop, ok](const Json&, const httplib::Request&) {
    // Lets every stalled answer continue, including those already waiting.
    shop.release_stalls();
    return ok();
  });
  add("POST", "faults/clear", [&shop, ok](const Json&, const httplib::Request&) {
    // Removes only faults still waiting to apply. Answers already being shaped keep the copies
    // they took.
    shop.clear_faults();
    return ok();
  });

  // ---- request log and reports ----
  add("GET", "requests", [&shop](const Json&, const httplib::Request& req) {
    // Without a path parameter the pattern is "*", whose empty prefix matches every path.
    const std::string path = req.has_param("path") ? req.get_param_value("path") : "*";
    Json list = Json::array();
    for (const RecordedRequest& r : shop.requests_to(path)) list.push_back(to_json(r));
    return json_answer(200, list);
  });
  add("POST", "requests/clear", [&shop, ok](const Json&, const httplib::Request&) {
    shop.clear_requests();
    return ok();
  });
  add("GET", "requests/wait", [&shop](const Json&, const httplib::Request& req) {
    const std::string nth = req.get_param_value("nth");
    // nth counts matching requests from the start of the log. Both a missing value and an
    // unparsable one (strtoull gives 0) end up as 1. The wait defaults to 10000 ms and is clamped
    // by param_ms.
    auto found =
        shop.wait_for_request(req.get_param_value("path"), param_ms(req, "timeout_ms", 10'000),
                              nth.empty() ? 1 : std::strtoull(nth.c_str(), nullptr, 10));
    // 408 means the timeout ran out, or the shop stopped before the request arrived.
    if (!found) return error_answer(408, "no such request yet");
    return json_answer(200, to_json(*found));
  });
  add("GET", "reports", [&shop](const Json&, const httplib::Request&) {
    Json list = Json::array();
    for (const ReceivedReport& r : shop.reports()) list.push_back(to_json(r));
    return json_answer(200, list);
  });
  add("GET", "reports/wait", [&shop](const Json&, const httplib::Request& req) {
    // An empty event matches any report, so the first report received is returned.
    auto found =
        shop.wait_for_report(param_ms(req, "timeout_ms", 10'000), req.get_param_value("event"));
    if (!found) return error_answer(408, "no such report yet");
    return json_answer(200, to_json(*found));
  });
}

}  // namespace vm::fake_shop
