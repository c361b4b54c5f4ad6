// The catalogue, search and product page commands, driven through the real harness process
// against the fake shop over HTTPS on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/unix_time.hpp"
#include "fake_shop/fake_shop.hpp"
#include "shop/client/requests.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

// Collects the keys in the order the Json type iterates them, so each comparison against an
// ordered vector below checks both which keys appear and the order they come in.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The exact keys, in order, of one product object. Both the catalogue entries and a listing's
// "product" are checked against this one list, so the two shapes must stay identical.
const std::vector<std::string> kProductKeys = {"slug",
                                               "title",
                                               "vendor",
                                               "vendor_slug",
                                               "kind",
                                               "sims",
                                               "price_usd_cents",
                                               "summary",
                                               "cover",
                                               "version",
                                               "compare_at_usd_cents",
                                               "sale_ends_at",
                                               "sale_event",
                                               "mac_download"};

// The fake shop is a static member shared by every test in the suite. Each test therefore starts
// by clearing it, and gets its own temporary user folders.
class HarnessShopTest : public vm::test::ShopSuite {
 protected:
  // Clears the requests recorded and the answers queued by fail_next in earlier tests. Without
  // this, request counts such as product_page_requests would include other tests' traffic.
  void SetUp() override { shop_->reset(); }

  // Harness options built from this test's own folders, so every harness process starts with empty
  // user data.
  HarnessOptions options() const { return harness_options(folders); }

  // Adds a test failure unless the answer carries "ok": false. It still returns the "error"
  // member, or null when it is absent, so the caller's comparison reports what actually came back
  // instead of stopping here.
  static Json error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.contains("error") ? answer["error"] : Json();
  }
  // The whole {kind, message} object, so comparisons fail on an extra or missing key as well as on
  // a wrong value.
  static Json command_error(std::string kind, std::string message) {
    return Json{{"kind", std::move(kind)}, {"message", std::move(message)}};
  }

  // Requests to product pages since the last reset.
  static std::size_t product_page_requests() {
    std::size_t n = 0;
    for (const auto& r : shop_->requests()) {
      // Matches on the prefix, so requests for every slug count, including slugs answered through
      // fail_next.
      if (r.path.starts_with("/api/desktop/product/")) ++n;
    }
    return n;
  }

  vm::test::TempDir tmp;
  // Declared after tmp, and members are built in declaration order, so tmp.path() already exists
  // when folders is constructed.
  vm::test::UserFolders folders{tmp.path()};
};

TEST_F(HarnessShopTest, CatalogAnswersTheShopsProductsAndEventLive) {
  HarnessClient h(options());
  // The two clock readings bracket the call. "fetched_at" must be a whole-second Unix time stamped
  // while the call ran.
  const auto before = static_cast<std::int64_t>(vm::unix_now());
  const Json catalog = h.call_ok("catalog");
  const auto after = static_cast<std::int64_t>(vm::unix_now());

  EXPECT_EQ(keys_of(catalog),
            (std::vector<std::string>{"products", "event", "source", "fetched_at"}));
  ASSERT_EQ(catalog["products"].size(), 9u);
  for (const Json& product : catalog["products"]) EXPECT_EQ(keys_of(product), kProductKeys);
  EXPECT_EQ(catalog["products"][0]["slug"], "aurora-c172");
  EXPECT_EQ(catalog["products"][0]["cover"], shop_->origin() + "/images/aurora-c172.webp");
  EXPECT_EQ(keys_of(catalog["event"]),
            (std::vector<std::string>{"slug", "name", "sale_name", "tagline", "starts_at",
                                      "ends_at", "theme", "banner_wide", "banner_tall"}));
  EXPECT_EQ(catalog["source"], "live");
  EXPECT_GE(catalog["fetched_at"].get<std::int64_t>(), before);
  EXPECT_LE(catalog["fetched_at"].get<std::int64_t>(), after);

  // Exactly one catalogue request, sent without an Authorization header: the catalogue is fetched
  // anonymously.
  const auto sent = shop_->requests_to("/api/desktop/catalog");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_authorization());
  EXPECT_EQ(sent[0].header("user-agent"), "VelmoraManager/0.2.41 (Windows)");

  // A catalogue without an event, and the failures the window tells apart.
  shop_->fail_next("/api/desktop/catalog", 200, R"({"products":[],"event":null})");
  const Json empty = h.call_ok("catalog");
  EXPECT_EQ(empty["products"], Json::array());
  EXPECT_TRUE(empty["event"].is_null());
  EXPECT_EQ(empty["source"], "live");

  // A bare 404 becomes "not-live" naming the path, and a 401 becomes "signed-out". Both are kept
  // apart from the generic "shop" kind.
  shop_->fail_next("/api/desktop/catalog", 404, "");
  EXPECT_EQ(error_of(h.call("catalog")),
            command_error("not-live", "the shop does not answer /api/desktop/catalog yet"));
  shop_->fail_next("/api/desktop/catalog", 401, "");
  EXPECT_EQ(error_of(h.call("catalog")), command_error("signed-out", "this PC is signed out"));
  // This event lacks "tagline" and both banners. An incomplete event makes the whole answer
  // unreadable rather than being dropped, and only the prefix is checked because the parser's
  // detail text follows it.
  shop_->fail_next("/api/desktop/catalog", 200,
                   R"({"products":[],"event":{"slug":"e","name":"N","sale_name":"S",)"
                   R"("starts_at":1,"ends_at":2,"theme":null}})");
  const Json unreadable = error_of(h.call("catalog"));
  EXPECT_EQ(unreadable["kind"], "shop");
  EXPECT_TRUE(
      unreadable["message"].get<std::string>().starts_with("the shop's answer could not be read: "))
      << unreadable.dump();
  // Closing the harness's input ends it, and a clean run exits with 0.
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

// A catalogue that is one object of 700,000 keys, just under the shop client's 8 MiB answer cap,
// is read or refused as soon as it has arrived: reading it must not slow down with every key (a
// reader that did held the command for about ten minutes).
TEST_F(HarnessShopTest, ACatalogueOfSevenHundredThousandKeysIsAnswered) {
  // Each key adds 6 bytes plus its digits, which gives 4,200,000 + 4,088,890 bytes for the 700,000
  // keys. That makes the body about 8.29 million bytes: above 8,000,000 and still within
  // kShopAnswerCap.
  std::string wide = R"({"products":[],"event":null)";
  for (int i = 0; i < 700'000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  const std::string read = wide + "}";
  // Ends with `,"k0":1}`, 8 bytes instead of 1, so it stays within the cap. Any refusal is then
  // due to the repeated key, not the size.
  const std::string refused = wide + R"(,"k0":1})";
  ASSERT_GT(read.size(), std::size_t{8'000'000});
  ASSERT_LE(refused.size(), vm::shop::kShopAnswerCap);

  HarnessClient h(options());
  shop_->fail_next("/api/desktop/catalog", 200, read);
  // A longer wait than the default, so a slow reader shows up as a failed assertion rather than a
  // hang.
  const Json answer = h.call("catalog", Json::object(), 120s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["products"], Json::array());

  // The same with its first key given again at the end.
  shop_->fail_next("/api/desktop/catalog", 200, refused);
  // The message names the field that appears twice.
  EXPECT_EQ(error_of(h.call("catalog", Json::object(), 120s)),
            command_error("shop", "the shop's answer could not be read: duplicate field `k0`"));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessShopTest, SearchAsksOnlyForTextsOfTwoBytesOrMore) {
  HarnessClient h(options());
  // After trimming, "a" and "  a  " are one byte and "" is zero. Each is answered with an empty
  // list without asking the shop, as the next check confirms.
  for (const char* q : {"a", "  a  ", ""}) {
    EXPECT_EQ(h.call_ok("search", {{"q", q}}), Json::array()) << q;
  }
  EXPECT_TRUE(shop_->requests_to("/api/search").empty());

  // Surrounding spaces are trimmed before sending, so the request's query is exactly "q=aurora".
  const Json hits = h.call_ok("search", {{"q", "  aurora "}});
  ASSERT_EQ(hits.size(), 1u);
  // A hit keeps only slug, title, vendor and kind. Comparing the dump checks their order too.
  EXPECT_EQ(hits[0].dump(),
            R"({"slug":"aurora-c172","title":"Aurora C172 Skyhawk","vendor":"Northwind Simworks",)"
            R"("kind":"aircraft"})");
  auto sent = shop_->requests_to("/api/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "q=aurora");
  EXPECT_FALSE(sent[0].has_authorization());

  // Hits come back in the shop's order, unknown keys dropped.
  shop_->fail_next("/api/search", 200,
                   R"({"items":[{"slug":"b","title":"B","vendor":"V","kind":"k","rank":2},)"
                   R"({"slug":"a","title":"A","vendor":"V","kind":"k"}]})");
  EXPECT_EQ(h.call_ok("search", {{"q", "zz"}}).dump(),
            R"([{"slug":"b","title":"B","vendor":"V","kind":"k"},)"
            R"({"slug":"a","title":"A","vendor":"V","kind":"k"}])");

  // The search endpoint is not part of the desktop interface: a 404 is an ordinary status.
  shop_->fail_next("/api/search", 404, "");
  EXPECT_EQ(error_of(h.call("search", {{"q", "zz"}})),
            command_error("shop", "the shop answered 404: no details"));
  // This hit lacks "vendor", so the whole answer is refused as a "shop" error.
  shop_->fail_next("/api/search", 200, R"({"items":[{"slug":"a","title":"A","kind":"k"}]})");
  EXPECT_EQ(error_of(h.call("search", {{"q", "zz"}}))["kind"], "shop");
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessShopTest, ListingChecksTheSlugThenFetchesThePage) {
  HarnessClient h(options());
  // Uppercase, empty, leading hyphen, underscore, a path with "..", and 81 letters. Each is
  // refused locally, and no product page is requested.
  for (const std::string& bad : {std::string("Aurora-C172"), std::string(""), std::string("-a"),
                                 std::string("a_b"), std::string("a/../b"), std::string(81, 'a')}) {
    EXPECT_EQ(error_of(h.call("listing", {{"slug", bad}})),
              command_error("invalid", "not a listing address"))
        << bad;
  }
  EXPECT_EQ(product_page_requests(), 0u);

  const Json page = h.call_ok("listing", {{"slug", "aurora-c172"}});
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{
                               "product", "subtitle", "description_md", "hero",
                               "compare_at_usd_cents", "sale_ends_at", "rating_avg", "rating_count",
                               "requires_sims", "sims", "media", "specs", "version", "total_bytes",
                               "released_at", "updated_at", "vendor", "reviews", "source"}));
  EXPECT_EQ(keys_of(page["product"]), kProductKeys);
  EXPECT_EQ(page["product"]["slug"], "aurora-c172");
  EXPECT_EQ(page["source"], "live");  // the fixture says "fixture"
  const auto sent = shop_->requests_to("/api/desktop/product/aurora-c172");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_authorization());

  // A whole-number average is written as a float.
  shop_->fail_next("/api/desktop/product/x-4", 200,
                   R"({"listing":{"product":{"slug":"x-4","title":"T","vendor":"V",)"
                   R"("vendor_slug":"v","kind":"k","sims":[],"price_usd_cents":0,"summary":"S"},)"
                   R"("vendor":{"slug":"v","name":"V"},"rating_avg":4,"source":"cache"}})");
  const Json four = h.call_ok("listing", {{"slug", "x-4"}});
  EXPECT_TRUE(four["rating_avg"].is_number_float());
  // The dump must carry "4.0", not "4", so the float type survives serialisation.
  EXPECT_NE(four.dump().find(R"("rating_avg":4.0,)"), std::string::npos) << four.dump();
  EXPECT_EQ(four["sims"], Json::array());
  EXPECT_TRUE(four["version"].is_null());
  EXPECT_EQ(four["source"], "live");

  // The shop's own text for a product it does not know; the bare 404 means not live.
  EXPECT_EQ(error_of(h.call("listing", {{"slug", "no-such-product"}})),
            command_error("shop", "no such product"));
  shop_->fail_next("/api/desktop/product/aurora-c172", 404, "");
  EXPECT_EQ(
      error_of(h.call("listing", {{"slug", "aurora-c172"}})),
      command_error("not-live", "the shop does not answer /api/desktop/product/aurora-c172 yet"));
  // A product with only a slug fails with a "missing field" read error.
  shop_->fail_next("/api/desktop/product/aurora-c172", 200,
                   R"({"listing":{"product":{"slug":"x"}}})");
  const Json broken = error_of(h.call("listing", {{"slug", "aurora-c172"}}));
  EXPECT_EQ(broken["kind"], "shop");
  EXPECT_TRUE(broken["message"].get<std::string>().starts_with(
      "the shop's answer could not be read: missing field"))
      << broken.dump();

  // A missing argument is refused by the command layer before anything is sent.
  const std::size_t before = product_page_requests();
  EXPECT_TRUE(error_of(h.call("listing")).is_string());
  EXPECT_EQ(product_page_requests(), before);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessShopTest, AStartWhoseClientCannotBeBuiltEndsWithTheClientsError) {
  HarnessOptions o = options();
  // Replaces all harness arguments and points --ca-file at a file that was never created. The
  // harness must exit non-zero, with stderr starting "http client: " and naming that file.
  o.harness_args = {"--shop-origin", shop_->origin(), "--ca-file",
                    (tmp.path() / "missing-ca.pem").string()};
  HarnessClient h(o);
  EXPECT_NE(h.close_input_and_wait(), 0);
  EXPECT_TRUE(h.stderr_text().starts_with("http client: ")) << h.stderr_text();
  EXPECT_NE(h.stderr_text().find("missing-ca.pem"), std::string::npos) << h.stderr_text();
}

}  // namespace
