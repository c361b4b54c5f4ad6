// The shop's own addresses: the desktop interface, search, the sign-in approval page, pictures
// and downloads.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "fake_shop/shop_impl.hpp"

namespace vm::fake_shop {
namespace {

// Twenty letters, so each random byte picks one by its remainder modulo 20.
constexpr std::string_view kUserCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";

// Reads the random text as eight two-digit hex bytes; each byte modulo 20 picks a letter, with a
// dash before the fifth, giving codes shaped like "BCDF-GHJK". A byte 0x2a, that is 42, leaves 2
// and picks "D".
std::string make_user_code() {
  const std::string random = random_hex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = std::stoul(random.substr(i * 2, 2), nullptr, 16);
    if (i == 4) code += '-';
    code += kUserCodeLetters[byte % kUserCodeLetters.size()];
  }
  return code;
}

// Escapes the five characters that matter in HTML text and in double- or single-quoted attribute
// values; every other byte passes through.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped and used twice through {0}; body_html is inserted as is, so callers escape
// anything taken from requests. CSS braces are doubled because fmt reads single braces as fields.
std::string page(std::string_view title, std::string_view body_html) {
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<style>body{{font-family:sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}}"
      "code{{font-size:1.6rem;letter-spacing:.2rem}}button{{font-size:1rem;padding:.4rem 1.2rem;"
      "margin-right:.5rem}}</style></head><body><h1>{0}</h1>{1}</body></html>",
      html_escape(title), body_html);
}

// A file name that stays inside its folder.
bool safe_file_name(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden files, and the allowed set has no slash, so
  // "../ca.pem" and "a/b.png" are both refused; names longer than 200 bytes are refused too.
  return !name.empty() && name.front() != '.' && name.size() <= 200 &&
         std::ranges::all_of(name, [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '-' || c == '_';
         });
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which the C library does not accept.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Works on a copy: a download entry gets its sha256 and size filled in only when it has a "url"
// and an explicitly empty "sha256", since a missing one defaults to "x" and is skipped. URLs
// outside this shop's /downloads/ and names with no blob are left as they are.
Json FakeShop::Impl::expand_library(const Json& items) const {
  Json out = items;
  const std::string prefix = origin + "/downloads/";
  for (auto& item : out) {
    if (!item.is_object() || !item.contains("download") || !item["download"].is_object()) continue;
    Json& download = item["download"];
    if (download.value("sha256", "x") != "" || !download.contains("url")) continue;
    const std::string url = download.value("url", "");
    if (!url.starts_with(prefix)) continue;
    // The name runs up to any '?': origin + "/downloads/app.zip?v=2" gives "app.zip"; with no '?',
    // find returns npos, the length becomes huge and substr stops at the end of the text.
    const std::string name = url.substr(prefix.size(), url.find('?') - prefix.size());
    if (auto blob = blobs.find(name); blob != blobs.end()) {
      const DownloadInfo info = download_info(name, blob->second);
      download["sha256"] = info.sha256;
      download["size"] = info.size;
    }
  }
  return out;
}

void FakeShop::Impl::add_shop_routes() {
  // Routes are appended in the order they are added here.
  auto add = [this](std::string method, std::string pattern, auto handler) {
    shop_routes.push_back(
        Route{std::move(method), std::regex(std::move(pattern)), std::move(handler)});
  };

  // ---- device-code sign-in ----
  add("POST", "/api/desktop/auth/start", [this](const httplib::Request& req, const std::smatch&) {
    // The body is checked before the lock is taken.
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("device_name") ||
        !(*body)["device_name"].is_string()) {
      return error_answer(400, "device_name is required");
    }
    std::lock_guard lock(mu);
    // The expiry and polling interval come from the shop's current settings, so a later change to
    // them leaves sign-ins already started as they are.
    SignIn sign_in{.device_code = random_hex(20),
                   .user_code = make_user_code(),
                   .device_name = (*body)["device_name"].get<std::string>(),
                   .expires = Clock::now() + std::chrono::seconds(sign_in_expires_in),
                   .interval = sign_in_interval};
    sign_ins.push_back(sign_in);
    return json_answer(200, Json{{"device_code", sign_in.device_code},
                                 {"user_code", sign_in.user_code},
                                 {"verify_url", origin + "/device?code=" + sign_in.user_code},
                                 {"expires_in", sign_in_expires_in},
                                 {"interval", sign_in.interval}});
  });

  add("POST", "/api/desktop/auth/token", [this](const httplib::Request& req, const std::smatch&) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("device_code") ||
        !(*body)["device_code"].is_string()) {
      return error_answer(400, "device_code is required");
    }
    const std::string code = (*body)["device_code"].get<std::string>();
    std::lock_guard lock(mu);
    auto it = std::ranges::find(sign_ins, code, &SignIn::device_code);
    if (it == sign_ins.end()) return error_answer(400, "unknown device code");
    // refresh_expiry is applied before the state is read.
    refresh_expiry(*it);
    if (it->state != SignInState::approved) {
      // Any state other than approved is answered with status 200 and that state's word.
      return json_answer(200, Json{{"status", state_word(it->state)}});
    }
    // The token is handed out once; the device code is spent.
    const Account account = accounts.at(*it->email);
    // The account is copied; accounts.at throws for an address with no account, and POST /device
    // calls ensure_account for the address before approving.
    Json answer = {{"status", "ok"},
                   {"token", issue_token_locked(account.email)},
                   {"email", account.email},
                   {"name", account.name}};
    if (account.avatar) answer["avatar"] = *account.avatar;
    // Erasing the sign-in makes a second poll with the same device code answer 400 "unknown device
    // code".
    sign_ins.erase(it);
    return json_answer(200, answer);
  });

  // The approval page that the program opens in the browser.
  add("GET", "/device", [this](const httplib::Request& req, const std::smatch&) {
    // Without a code the page is a form that submits back here with ?code=.
    const std::string code = req.get_param_value("code");
    if (code.empty()) {
      return html_answer(200, page("Connect a device",
                                   "<form method=\"get\" action=\"/device\"><p>Enter the code "
                                   "that Velmora Manager shows:</p><input name=\"code\" "
                                   "autofocus><button>Continue</button></form>"));
    }
    std::lock_guard lock(mu);
    SignIn* sign_in = find_sign_in(code);
    if (!sign_in) return html_answer(404, page("Unknown code", "<p>This code is unknown.</p>"));
    if (sign_in->state != SignInState::pending) {
      return html_answer(
          200, page("Connect a device",
                    fmt::format("<p>This sign-in is already {}.</p>", state_word(sign_in->state))));
    }
    // The account field defaults to the first fixture account, which load_fixtures requires to
    // exist.
    const std::string email = req.has_param("email") ? req.get_param_value("email")
                                                     : fixtures.accounts.front().account.email;
    // Every value from the request or the sign-in is escaped; the user code also goes into the
    // hidden field that the POST handler reads.
    return html_answer(
        200, page("Connect a device",
                  fmt::format("<p>Velmora Manager on <b>{}</b> asks to sign in to your account.</p>"
                              "<p>Check that it shows this code:</p><p><code>{}</code></p>"
                              "<form method=\"post\" action=\"/device\">"
                              "<input type=\"hidden\" name=\"code\" value=\"{}\">"
                              "<p><label>Account <input name=\"email\" value=\"{}\"></label></p>"
                              "<button name=\"decision\" value=\"approve\">Approve</button>"
                              "<button name=\"decision\" value=\"deny\">Deny</button></form>",
                              html_escape(sign_in->device_name), html_escape(sign_in->user_code),
                              html_escape(sign_in->user_code), html_escape(email))));
  });

  add("POST", "/device", [this](const httplib::Request& req, const std::smatch&) {
    const std::string code = req.get_param_value("code");
    // Any decision other than "approve", including none, denies.
    const bool approve = req.get_param_value("decision") == "approve";
    std::string email = req.get_param_value("email");
    std::lock_guard lock(mu);
    // An empty code skips the lookup and is treated as unknown.
    SignIn* sign_in = code.empty() ? nullptr : find_sign_in(code);
    // An unknown code and a sign-in already past pending both get 409.
    if (!sign_in || sign_in->state != SignInState::pending) {
      return html_answer(409,
                         page("Connect a device", "<p>This sign-in is no longer waiting.</p>"));
    }
    if (approve) {
      // An empty account field falls back to the default account, as on the GET page.
      if (email.empty()) email = fixtures.accounts.front().account.email;
      // Called before approving because the token route reads this address with accounts.at.
      ensure_account(email);
      sign_in->email = email;
    }
    sign_in->state = approve ? SignInState::approved : SignInState::denied;
    return html_answer(200, page(approve ? "Device connected" : "Sign-in denied",
                                 "<p>You can return to Velmora Manager.</p>"));
  });

  // ---- the migration's account step: an e-mailed code, then the shop's verdict ----
  // {"email"} e-mails a new six-digit code (valid 20 minutes) and answers {"next": "verify"};
  // {"email", "code"} checks it and answers whether the address must "join", "setup" or "signin".
  add("POST", "/api/desktop/auth/account", [this](const httplib::Request& req, const std::smatch&) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("email") || !(*body)["email"].is_string()) {
      return error_answer(400, "email is required");
    }
    const std::string email = (*body)["email"].get<std::string>();
    // An accepted address has exactly one '@' with text on both sides, no space and at most 254
    // bytes: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
    const std::size_t at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos || email.find(' ') != std::string::npos) {
      return error_answer(400, "Enter a valid email address.");
    }
    std::lock_guard lock(mu);
    // A missing or null code asks for a new code, which replaces any earlier code for the address.
    if (!body->contains("code") || (*body)["code"].is_null()) {
      std::string code;
      // Each hex character's byte value modulo 10 gives a digit: '0' (48) gives 8, '9' (57) gives
      // 7 and 'a' (97) gives 7; only the first six are kept.
      for (char c : random_hex(6)) {
        if (code.size() < 6) code.push_back(static_cast<char>('0' + c % 10));
      }
      account_codes[email] = {code, Clock::now() + std::chrono::minutes(20)};
      return json_answer(200, Json{{"next", "verify"}});
    }
    if (!(*body)["code"].is_string()) return error_answer(400, "code must be a text");
    const auto pending = account_codes.find(email);
    // A wrong code leaves the stored one in place, so the user may try again; only an expired or
    // matched code is erased.
    if (pending == account_codes.end() || pending->second.code != (*body)["code"]) {
      return error_answer(400, "That code is not right. Check the email or send a new code.");
    }
    // Expiry is checked only after the code matches, so a wrong code gets the wrong-code answer
    // even when the stored code has expired.
    if (Clock::now() >= pending->second.expires) {
      account_codes.erase(pending);
      return error_answer(400, "That code has expired. Send a new code.");
    }
    // A matched code is spent and cannot be used twice.
    account_codes.erase(pending);
    const auto account = accounts.find(email);
    // No account gives "join", an account with a sign-in method gives "signin", and one without
    // gives "setup".
    const char* next = account == accounts.end()        ? "join"
                       : account->second.sign_in_method ? "signin"
                                                        : "setup";
    return json_answer(200, Json{{"next", next}});
  });

  // ---- account, catalogue, search, product pages, library ----
  add("GET", "/api/desktop/account", [this](const httplib::Request& req, const std::smatch&) {
    std::lock_guard lock(mu);
    const Bearer who = bearer(req);
    // Without a bearer token the shop honours, the answer is 401.
    if (!who.email) return error_answer(401, "not signed in");
    // accounts.at expects every honoured token's address to have an account.
    const Account& account = accounts.at(*who.email);
    Json answer = {{"email", account.email}, {"name", account.name}};
    if (account.avatar) answer["avatar"] = *account.avatar;
    return json_answer(200, answer);
  });

  add("GET", "/api/desktop/catalog", [this](const httplib::Request&, const std::smatch&) {
    std::lock_guard lock(mu);
    return json_answer(200, fixtures.catalog);
  });

  add("GET", "/api/search", [this](const httplib::Request& req, const std::smatch&) {
    if (!req.has_param("q")) return error_answer(400, "q is required");
    std::vector<std::string> words;
    // The query is lowered and split on whitespace: "Foo  Bar" gives ["foo", "bar"].
    std::istringstream split(lower(req.get_param_value("q")));
    for (std::string word; split >> word;) words.push_back(word);
    std::lock_guard lock(mu);
    Json items = Json::array();
    for (const auto& hit : fixtures.search_index) {
      const std::string text =
          lower(fmt::format("{} {} {} {}", hit.value("slug", ""), hit.value("title", ""),
                            hit.value("vendor", ""), hit.value("kind", "")));
      // Every word must occur in the lowered slug, title, vendor and kind joined by spaces; a word
      // holds no space, so it cannot match across two fields. A blank query has no words, and
      // all_of then keeps every item.
      if (std::ranges::all_of(words, [&](const auto& w) { return text.contains(w); })) {
        items.push_back(hit);
      }
    }
    return json_answer(200, Json{{"items", items}});
  });

  add("GET", "/api/desktop/product/([^/]+)", [this](const httplib::Request&, const std::smatch& m) {
    std::lock_guard lock(mu);
    // The slug is the listing file's stem; pages are served unchanged from the fixtures.
    auto page = fixtures.listings.find(m[1].str());
    if (page == fixtures.listings.end()) return error_answer(404, "no such product");
    return json_answer(200, page->second);
  });

  add("GET", "/api/desktop/library", [this](const httplib::Request& req, const std::smatch&) {
    std::lock_guard lock(mu);
    const Bearer who = bearer(req);
    if (!who.email) return error_answer(401, "not signed in");
    const std::string platform = req.get_param_value("platform");
    // Only "windows" is accepted; an absent parameter reads as empty and gets 400.
    if (platform != "windows") return error_answer(400, "unsupported platform");
    // operator[] gives an address without a library a new null entry in `libraries`.
    return json_answer(
        200, Json{{"items", expand_library(libraries[*who.email])}, {"platform", platform}});
  });

  // ---- usage reports ----
  add("POST", "/api/desktop/report", [this](const httplib::Request& req, const std::smatch&) {
    auto payload = parse_json(req.body);
    if (!payload || !payload->is_object()) return error_answer(400, "the report could not be read");
    std::lock_guard lock(mu);
    const Bearer who = bearer(req);
    // A report with no bearer token is kept with no address; one whose token the shop does not
    // honour is refused.
    if (who.sent && !who.email) return error_answer(401, "not signed in");
    reports.push_back({std::move(*payload), who.email, unix_ms()});
    // Wakes the threads waiting on `changed`.
    changed.notify_all();
    return json_answer(200, Json{{"ok", true}});
  });

  // ---- files ----
  add("GET", "/downloads/([^/]+)", [this](const httplib::Request& req, const std::smatch& m) {
    std::lock_guard lock(mu);
    auto blob = blobs.find(m[1].str());
    if (blob == blobs.end()) return error_answer(404, "no such file");
    if (blob->second.require_bearer && !bearer(req).email) {
      return error_answer(401, "sign in to download");
    }
    // Generated zero bytes take precedence over a file, and a file over the stored bytes; only the
    // chosen source goes into the answer, and a blob without a content length is sent chunked.
    const bool generated = blob->second.zeros > 0;
    const bool from_file = !generated && !blob->second.file.empty();
    Answer answer{.body = from_file || generated ? std::string() : blob->second.bytes,
                  .content_type = blob->second.content_type,
                  .chunked = !blob->second.content_length,
                  .file = from_file ? blob->second.file : std::filesystem::path(),
                  .cut_after = blob->second.cut_after,
                  .stated_length = blob->second.stated_length,
                  .zeros = blob->second.zeros};
    // An empty disposition means the default, an attachment named after the blob; any other text
    // is sent as given.
    if (const auto& disposition = blob->second.disposition) {
      answer.headers.emplace_back("Content-Disposition",
                                  disposition->empty()
                                      ? fmt::format("attachment; filename=\"{}\"", blob->first)
                                      : *disposition);
    }
    return answer;
  });

  // ---- the manager's own update feed, at the shop and at the download host ----
  add("GET", "/(download|shop-manager)/latest\\.json",
      [this](const httplib::Request&, const std::smatch&) {
        // /download/latest.json and /shop-manager/latest.json answer the same update feed text, or
        // a plain-text 404 when none is set.
        std::lock_guard lock(mu);
        if (!update_feed) {
          return Answer{.status = 404, .body = "Not Found", .content_type = "text/plain"};
        }
        return Answer{.status = 200, .body = *update_feed, .content_type = "application/json"};
      });

  add("GET", "/images/([^/]+)", [this](const httplib::Request&, const std::smatch& m) {
    const std::string name = m[1].str();
    // The name is checked before it reaches the file system; a refused name and a missing file
    // both answer 404.
    if (!safe_file_name(name)) return error_answer(404, "no such picture");
    std::ifstream in(fixtures.images_dir / name, std::ios::binary);
    if (!in) return error_answer(404, "no such picture");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The type comes from the suffix; anything but .png or .webp is sent as
    // application/octet-stream.
    const char* type = name.ends_with(".png")    ? "image/png"
                       : name.ends_with(".webp") ? "image/webp"
                                                 : "application/octet-stream";
    return Answer{.body = bytes.str(), .content_type = type};
  });

  // Shop pages the program opens in the browser (product and studio pages).
  add("GET", "/(p|dev)/([a-z0-9-]+)", [](const httplib::Request&, const std::smatch& m) {
    // The pattern admits only lower-case letters, digits and dashes, and page escapes the title
    // anyway; no shop state is read, so no lock is taken.
    return html_answer(200, page(m[2].str(), "<p>This page lives on the real shop.</p>"));
  });

  // The feed manifest route is added last.
  add_feed_routes();
  // The update feed joins here when it is served.
}

}  // namespace vm::fake_shop
