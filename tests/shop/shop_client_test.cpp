// The shop client against the fake shop over real HTTPS on loopback: the answer rules and their
// command errors, the bearer header, what a request carries, the clients' limits and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "lib/app_state.hpp"
#include "shop/client/requests.hpp"
#include "shop/product.hpp"
#include "shop/search.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace vm::shop {
namespace {

using namespace std::chrono_literals;

// True when `part` occurs anywhere in `text`.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// `shop_` is used from static helpers, so it is not a per-test member. SetUp resets it and builds
// a fresh state for each test. TearDown releases held answers so a failed test does not leave one
// held.
class ShopClientTest : public test::WithSuiteShop<> {
 protected:
  void SetUp() override {
    shop_->reset();
    state_ = make_state(shop_->origin());
  }
  void TearDown() override { shop_->release_stalls(); }

  // A state whose shop client gives up after `total` (the program's own is 20 s).
  static std::unique_ptr<AppState> make_state(const std::string& origin,
                                              std::chrono::milliseconds total = 1500ms) {
    // A state pointing at `origin`, whose client trusts the fake shop's CA file and gives up after
    // `total`. A short total keeps the timeout cases quick.
    auto state = std::make_unique<AppState>();
    state->shop_url = origin;
    ClientSettings settings = shop_client_settings(origin, shop_->ca_file());
    settings.total_limit = total;
    auto client = HttpClient::create(settings);
    EXPECT_TRUE(client.has_value()) << client.error();
    state->http_client = std::move(*client);
    return state;
  }

  // A download client whose read limit is `idle`. The cases below show it ends an exchange when
  // nothing arrives for that long, whether the head or the body is awaited.
  static std::unique_ptr<HttpClient> download_client(std::chrono::milliseconds idle) {
    ClientSettings settings = download_client_settings(shop_->ca_file());
    settings.read_limit = idle;
    auto client = HttpClient::create(settings);
    EXPECT_TRUE(client.has_value()) << client.error();
    return std::move(*client);
  }

  // The command error a request of `path` ends in.
  CommandError failure_of(const std::string& path) const {
    // Asks for a catalog record, so a 2xx answer that is not one also fails. If the request
    // succeeds anyway, the EXPECT has already failed and an empty error is returned.
    auto answer = fetch_shop_record<CatalogAnswer>(shop_get(*state_, path));
    EXPECT_FALSE(answer.has_value());
    if (answer) return {};
    return shop_error_to_command_error(answer.error());
  }

  std::unique_ptr<AppState> state_;
};

TEST_F(ShopClientTest, AnswerRulesAndTheirCommandErrors) {
  const std::string catalog = "/api/desktop/catalog";
  const std::string search = "/api/search";
  struct Case {
    const char* what;
    std::string path;
    int status;
    std::string body;
    fake_shop::Headers headers;
    std::string kind;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  const std::string not_live = "the shop does not answer /api/desktop/catalog yet";
  // From the rows: a 401 on any path means "signed-out". A 404 under /api/desktop/ with no usable
  // error text means "not-live", while its text alone is passed on. A 404 elsewhere, or a body
  // saying "no details", gives the status form. A 500 gives the status plus the text. Redirects
  // are answers, not followed. A 2xx body must decode fully as the record, within 64 levels of
  // nesting.
  const std::vector<Case> cases = {
      {"401 whatever the body",
       catalog,
       401,
       R"({"error":"token revoked"})",
       {},
       "signed-out",
       "this PC is signed out"},
      {"401 off the desktop interface", search, 401, "", {}, "signed-out", "this PC is signed out"},
      {"desktop 404, empty body", catalog, 404, "", {}, "not-live", not_live},
      {"desktop 404, {}", catalog, 404, "{}", {}, "not-live", not_live},
      {"desktop 404, HTML page",
       catalog,
       404,
       "<html><body>Not here</body></html>",
       {{"content-type", "text/html"}},
       "not-live",
       not_live},
      {"desktop 404, error null", catalog, 404, R"({"error":null})", {}, "not-live", not_live},
      {"desktop 404, error twice",
       catalog,
       404,
       R"({"error":"a","error":"b"})",
       {},
       "not-live",
       not_live},
      {"desktop 404 with the shop's text",
       catalog,
       404,
       R"({"error":"catalogue is resting"})",
       {},
       "shop",
       "catalogue is resting"},
      {"search 404, empty body", search, 404, "", {}, "shop", "the shop answered 404: no details"},
      {"search 404 with the shop's text", search, 404, R"({"error":"x"})", {}, "shop", "x"},
      {"409 with the shop's text",
       catalog,
       409,
       R"({"error":"already owned","code":7})",
       {},
       "shop",
       "already owned"},
      {"409 saying no details",
       catalog,
       409,
       R"({"error":"no details"})",
       {},
       "shop",
       "the shop answered 409: no details"},
      {"409 without a body", catalog, 409, "", {}, "shop", "the shop answered 409: no details"},
      {"500 with the shop's text",
       catalog,
       500,
       R"({"error":"x"})",
       {},
       "shop",
       "the shop answered 500: x"},
      {"500 with error null",
       catalog,
       500,
       R"({"error":null})",
       {},
       "shop",
       "the shop answered 500: no details"},
      {"500 with a non-text error",
       catalog,
       500,
       R"({"error":42})",
       {},
       "shop",
       "the shop answered 500: no details"},
      {"302 is an answer",
       catalog,
       302,
       "",
       {{"location", shop_->origin() + "/api/desktop/redirected"}},
       "shop",
       "the shop answered 302: no details"},
      {"2xx with trailing text",
       catalog,
       200,
       R"({"products":[]} trailing)",
       {{"content-type", "application/json"}},
       "shop",
       "the shop's answer could not be read: ",
       true},
      {"2xx that is not the record",
       catalog,
       200,
       R"({"items":[]})",
       {},
       "shop",
       "the shop's answer could not be read: missing field `products`"},
      {"2xx nested deeper than any record",
       catalog,
       200,
       std::string(100'000, '['),
       {{"content-type", "application/json"}},
       "shop",
       "the shop's answer could not be read: invalid JSON: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shop_->fail_next(c.path, c.status, c.body, c.headers);
    const CommandError e = failure_of(c.path);
    EXPECT_EQ(e.kind, c.kind);
    // Prefix rows must also carry some detail after the fixed start.
    if (c.prefix) {
      EXPECT_TRUE(e.message.starts_with(c.message)) << e.message;
      EXPECT_NE(e.message, c.message);
    } else {
      EXPECT_EQ(e.message, c.message);
    }
  }
  // The redirect was never followed.
  EXPECT_TRUE(shop_->requests_to("/api/desktop/redirected").empty());

  // A 404 on "/api/desktop" itself is off the desktop interface (the fake shop answers a plain
  // page there).
  const CommandError bare = failure_of("/api/desktop");
  EXPECT_EQ(bare.kind, "shop");
  EXPECT_EQ(bare.message, "the shop answered 404: no details");
}

TEST_F(ShopClientTest, NoAnswerHeadIsANetworkFailureAndABrokenBodyIsADecodeFailure) {
  // The body stops arriving after the head: the total limit runs out while reading it.
  shop_->stall("/api/desktop/catalog", {.after_bytes = 10, .timeout = 20s});
  // The head arrives but the body halts after 10 bytes. The 1.5 s total limit then runs out while
  // reading, which is a decode failure that mentions "timed out".
  CommandError stalled = failure_of("/api/desktop/catalog");
  EXPECT_EQ(stalled.kind, "shop");
  EXPECT_TRUE(stalled.message.starts_with("the shop's answer could not be read: "))
      << stalled.message;
  EXPECT_TRUE(contains(stalled.message, "timed out")) << stalled.message;
  shop_->release_stalls();

  // The head does not come before the limit.
  shop_->delay("/api/desktop/catalog", 5s, 1);
  // The head is delayed 5 s once, past the 1.5 s limit, so the failure is a network failure.
  CommandError slow = failure_of("/api/desktop/catalog");
  EXPECT_EQ(slow.kind, "network");
  EXPECT_TRUE(slow.message.starts_with("could not reach the shop: ")) << slow.message;
  shop_->clear_faults();

  // The connection is closed under the request.
  shop_->refuse("/api/desktop/catalog");
  CommandError closed = failure_of("/api/desktop/catalog");
  EXPECT_EQ(closed.kind, "network");
  EXPECT_TRUE(closed.message.starts_with("could not reach the shop: ")) << closed.message;

  // Nothing listens at all.
  state_ = make_state("https://127.0.0.1:1");
  // Port 1 on loopback has no listener. The message must carry the cause after the fixed prefix.
  CommandError refused = failure_of("/api/desktop/catalog");
  EXPECT_EQ(refused.kind, "network");
  EXPECT_TRUE(refused.message.starts_with("could not reach the shop: ")) << refused.message;
  EXPECT_GT(refused.message.size(), std::string("could not reach the shop: ").size());
}

TEST_F(ShopClientTest, BearerTokenThatIsNoHeaderValueStopsTheRequestBeforeSending) {
  const std::string token = shop_->issue_token(shop_->default_email());
  // Each bad token holds a byte that cannot appear in a header value: CR LF, LF, NUL or DEL.
  const std::vector<std::string> bad_tokens = {token + "\r\nx-injected: 1", token + "\n",
                                               std::string("a\0b", 3), token + "\x7f"};
  for (const std::string& bad : bad_tokens) {
    shop_->clear_requests();
    HttpRequest request = with_bearer(shop_get(*state_, "/api/desktop/account"), bad);
    // A later valid token does not repair the request.
    request = with_bearer(std::move(request), token);
    // The request fails on the client side. The shop records nothing, and the error text never
    // echoes the token.
    auto answer = fetch_shop_record<json::Json>(request);
    ASSERT_FALSE(answer.has_value());
    const CommandError e = shop_error_to_command_error(answer.error());
    EXPECT_EQ(e.kind, "network");
    EXPECT_TRUE(e.message.starts_with("could not reach the shop: ")) << e.message;
    EXPECT_FALSE(contains(e.message, token)) << "the token leaked into the error text";
    EXPECT_TRUE(shop_->requests().empty());
  }

  // A good token arrives as "Bearer {token}".
  shop_->clear_requests();
  auto account =
      fetch_shop_record<json::Json>(with_bearer(shop_get(*state_, "/api/desktop/account"), token));
  ASSERT_TRUE(account.has_value()) << account.error().text();
  const auto requests = shop_->requests_to("/api/desktop/account");
  ASSERT_EQ(requests.size(), 1u);
  // A valid token is sent as the authorization header "Bearer " followed by the token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
}

TEST_F(ShopClientTest, RequestsCarryTheAgentAcceptAndTheirBody) {
  auto catalog = fetch_catalog(*state_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  EXPECT_FALSE(catalog->products.empty());
  EXPECT_EQ(catalog->source, "live");
  auto get = shop_->requests_to("/api/desktop/catalog");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].method, "GET");
  // Every request names the manager and its platform as user agent and asks for JSON. Without a
  // token there is no authorization header.
  EXPECT_EQ(get[0].header("user-agent"), "VelmoraManager/0.2.41 (Windows)");
  EXPECT_EQ(get[0].header("accept"), "application/json");
  EXPECT_FALSE(get[0].has_authorization());

  json::Json body = json::Json::object();
  body["event"] = "start";
  body["text"] = "a \"b\"";
  auto ack = fetch_shop_record<json::Json>(shop_post_json(*state_, "/api/desktop/report", body));
  ASSERT_TRUE(ack.has_value()) << ack.error().text();
  auto post = shop_->requests_to("/api/desktop/report");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].method, "POST");
  EXPECT_EQ(post[0].header("content-type"), "application/json");
  EXPECT_EQ(post[0].header("accept"), "application/json");
  // The posted body is the JSON dumped in compact form, with the inner quotes escaped.
  EXPECT_EQ(post[0].body, R"({"event":"start","text":"a \"b\""})");
}

TEST_F(ShopClientTest, SearchTrimsFormEncodesAndSkipsShortTexts) {
  // Each of these is empty or a single character once trimmed, so no search request is sent and
  // the answer is an empty hit list.
  for (const char* too_short : {"", "a", "  a  ", "\xc2\xa0 \xe3\x80\x80"}) {
    auto hits = search_shop(*state_, too_short);
    ASSERT_TRUE(hits.has_value());
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_TRUE(shop_->requests_to("/api/search").empty());

  struct Sent {
    const char* q;
    const char* query;
  };
  // Each query is trimmed, then form-encoded: "é" becomes its UTF-8 bytes %C3%A9, each inner space
  // becomes '+' (two spaces give "++"), and '&' and '=' are escaped so they cannot split the
  // query.
  for (const Sent& s : {Sent{" ab ", "q=ab"}, Sent{"\xc3\xa9", "q=%C3%A9"},
                        Sent{"  aurora  c172\t", "q=aurora++c172"}, Sent{"a&b=c", "q=a%26b%3Dc"}}) {
    shop_->clear_requests();
    auto hits = search_shop(*state_, s.q);
    ASSERT_TRUE(hits.has_value()) << hits.error().text();
    auto sent = shop_->requests_to("/api/search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, s.query);
    EXPECT_FALSE(sent[0].has_authorization());
  }
}

TEST_F(ShopClientTest, ClientsAreHttpsOnlyExceptAShopOriginSpeltHttp) {
  EXPECT_FALSE(shop_client_settings("http://127.0.0.1:8080", {}).https_only);
  EXPECT_TRUE(shop_client_settings("HTTP://127.0.0.1:8080", {}).https_only);
  EXPECT_TRUE(shop_client_settings("https://velmora.shop", {}).https_only);
  EXPECT_TRUE(download_client_settings({}).https_only);

  // The fake shop speaks TLS only, so a plain request fails either way; the HTTPS-only client
  // refuses before connecting.
  const std::string plain = "http://127.0.0.1:" + std::to_string(shop_->port()) + "/x";
  // The HTTPS-only client refuses the plain address itself, with an error that mentions http.
  auto strict = state_->http_client->fetch(state_->http_client->get(plain), kShopAnswerCap);
  ASSERT_FALSE(strict.head.has_value());
  EXPECT_TRUE(contains(strict.error.value_or(""), "http")) << strict.error.value_or("");

  auto lax_state = make_state("http://127.0.0.1:" + std::to_string(shop_->port()));
  ASSERT_FALSE(lax_state->http_client->settings().https_only);
  // The lax client tries to connect, and fails differently, because the fake shop speaks TLS only.
  auto lax = lax_state->http_client->fetch(lax_state->http_client->get(plain), kShopAnswerCap);
  EXPECT_FALSE(lax.head.has_value());
  EXPECT_NE(lax.error, strict.error);
}

TEST_F(ShopClientTest, TlsTrustsTheSystemStoreAndTheOneExtraCaOnly) {
  // Without the extra CA, the system store cannot verify the fake shop's certificate, so no head
  // arrives.
  auto system_only = HttpClient::create(shop_client_settings(shop_->origin(), {}));
  ASSERT_TRUE(system_only.has_value());
  auto answer =
      (*system_only)
          ->fetch((*system_only)->get(shop_->origin() + "/api/desktop/catalog"), kShopAnswerCap);
  EXPECT_FALSE(answer.head.has_value());
  EXPECT_TRUE(answer.error.has_value());

  const test::TempDir dir;
  // A CA file that is missing, or does not hold a certificate, fails client creation, and the
  // error names the file.
  auto missing = HttpClient::create(shop_client_settings(shop_->origin(), dir.path() / "nope.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(contains(missing.error(), "nope.pem")) << missing.error();

  test::write_file(dir.path() / "junk.pem", "not a certificate\n");
  auto junk = HttpClient::create(shop_client_settings(shop_->origin(), dir.path() / "junk.pem"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(contains(junk.error(), "junk.pem")) << junk.error();
}

TEST_F(ShopClientTest, ClientsShareOneTrustStoreReadOnceAndReadyForTheirFirstRequests) {
  // The store reads its CA file when loaded and never again: clients made from it after the file
  // is gone still trust the shop, and requests sent at once from several threads wait for the
  // system bundle instead of going out without it.
  const test::TempDir dir;
  const auto ca_copy = dir.path() / "shared-ca.pem";
  test::write_file(ca_copy, test::read_file(shop_->ca_file()));
  auto store = TrustStore::load(ca_copy);
  ASSERT_TRUE(store.has_value()) << store.error();
  // The file is gone before any client exists, so the clients can only trust the shop through what
  // `load` already read.
  std::filesystem::remove(ca_copy);

  ClientSettings shop_settings = shop_client_settings(shop_->origin(), ca_copy);
  shop_settings.trust_store = *store;
  ClientSettings download_settings = download_client_settings(ca_copy);
  download_settings.trust_store = *store;
  // The test drops its own handle after both settings took the store.
  store->reset();
  auto shop_client = HttpClient::create(shop_settings);
  auto downloads = HttpClient::create(download_settings);
  ASSERT_TRUE(shop_client.has_value()) << shop_client.error();
  ASSERT_TRUE(downloads.has_value()) << downloads.error();

  std::vector<std::thread> senders;
  // Four threads alternate between the two clients. Each writes only its own slot, and every slot
  // must end as 200.
  std::vector<std::optional<std::uint16_t>> statuses(4);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const HttpClient& client = i % 2 == 0 ? **shop_client : **downloads;
    senders.emplace_back([&client, &status = statuses[i]] {
      auto answer =
          client.fetch(client.get(shop_->origin() + "/api/desktop/catalog"), kShopAnswerCap);
      if (answer.head) status = answer.head->status;
    });
  }
  for (auto& t : senders) t.join();
  for (const auto& status : statuses) EXPECT_EQ(status, std::optional<std::uint16_t>(200));

  // A file that cannot be read fails the load itself, named in the error.
  auto missing = TrustStore::load(ca_copy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(contains(missing.error(), "shared-ca.pem")) << missing.error();
}

TEST_F(ShopClientTest, ShopAnswersAreCappedInMemory) {
  // A 64-byte cap on the answer: the head is kept, the body stays within 64 bytes, and the
  // exchange carries the cap error. The answer rules then turn that into a decode failure.
  auto exchange = state_->http_client->fetch(shop_get(*state_, "/api/desktop/catalog"), 64);
  ASSERT_TRUE(exchange.head.has_value());
  EXPECT_EQ(exchange.head->status, 200);
  EXPECT_EQ(exchange.error, "the answer is larger than 64 bytes");
  EXPECT_LE(exchange.body.size(), 64u);
  auto rules = apply_answer_rules("/api/desktop/catalog", std::move(exchange));
  ASSERT_FALSE(rules.has_value());
  EXPECT_TRUE(rules.error().is<ShopError::Decode>());
}

TEST_F(ShopClientTest, DownloadClientIdleLimitAndCancel) {
  const std::string url = shop_->origin() + "/api/desktop/catalog";
  std::string received;
  // Appends each body piece and returns true to keep receiving.
  StreamHandler collect{nullptr, [&](std::string_view piece) {
                          received.append(piece);
                          return true;
                        }};

  // The body stops after 10 bytes: the idle limit ends the exchange, the head is kept.
  auto idle = download_client(600ms);
  shop_->stall("/api/desktop/catalog", {.after_bytes = 10, .timeout = 20s});
  // The idle limit of 600 ms ends the exchange after the 10 bytes that did arrive. The head, with
  // its content length, is kept.
  SendResult stalled = idle->send(idle->get(url), collect);
  ASSERT_TRUE(stalled.head.has_value());
  EXPECT_EQ(stalled.head->status, 200);
  EXPECT_TRUE(stalled.head->content_length().has_value());
  EXPECT_EQ(received.size(), 10u);
  EXPECT_TRUE(contains(stalled.error.value_or(""), "nothing received"))
      << stalled.error.value_or("");
  shop_->release_stalls();

  // The head waits too long: no head at all.
  shop_->delay("/api/desktop/catalog", 5s, 1);
  // The head is delayed 5 s, past the 600 ms idle limit, so no head is returned.
  SendResult late = idle->send(idle->get(url), collect);
  EXPECT_FALSE(late.head.has_value());
  EXPECT_TRUE(contains(late.error.value_or(""), "nothing received")) << late.error.value_or("");
  shop_->clear_faults();

  // A stall that is released within the limit completes.
  auto patient = download_client(5s);
  received.clear();
  // A 5 s idle limit outlasts the 300 ms hold, so the body completes, and its length matches the
  // head's content length.
  shop_->stall("/api/desktop/catalog", {.after_bytes = 10, .timeout = 20s});
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    shop_->release_stalls();
  });
  SendResult released = patient->send(patient->get(url), collect);
  release.join();
  EXPECT_FALSE(released.error.has_value()) << *released.error;
  ASSERT_TRUE(released.head.has_value());
  EXPECT_EQ(released.head->content_length(), received.size());

  // Cancelling while the body is held stops the exchange.
  std::atomic<bool> cancel{false};
  shop_->stall("/api/desktop/catalog", {.after_bytes = 10, .timeout = 20s});
  // The head handler raises the cancel flag, so the send stops while the body is held. It reports
  // cancelled with the error "cancelled".
  StreamHandler cancel_on_head{[&](const AnswerHead&) {
                                 cancel = true;
                                 return true;
                               },
                               nullptr};
  SendResult cancelled =
      patient->send(patient->get(url), cancel_on_head,
                    SendOptions{.cancel = &cancel, .head_limit = {}, .body_limit = {}});
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.error, "cancelled");
}

TEST_F(ShopClientTest, OneClientServesManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (fetch_catalog(*state_)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 5 fetches each: all 40 must succeed on the one shared client.
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace vm::shop
