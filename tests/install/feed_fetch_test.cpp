// The release manifest fetched from the fake shop's release feed over HTTPS, under the feed's own
// host name (the client's connections for it go to the shop on loopback): what is sent, what each
// kind of answer gives, and the two waits' limits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fake_shop/fake_shop.hpp"
#include "install/feed_manifest.hpp"
#include "shop/client/http_client.hpp"
#include "support/shop_suite.hpp"

namespace vm::install {
namespace {

using namespace std::chrono_literals;
using fake_shop::FakeShop;

// A fresh client is built for every test against the suite-wide shop. It trusts the shop's CA file
// and has the feed host's connections redirected through `connect_to`.
class FeedFetchTest : public test::ShopSuite {
 protected:
  FeedFetchTest() {
    // `shop_` is shared across the suite, so it is reset first; otherwise failures, releases or
    // recorded requests armed by an earlier test could carry over.
    shop_->reset();
    shop::ClientSettings settings = shop::download_client_settings(shop_->ca_file());
    // The client still names the feed's own host in each request, as the first test's `host`
    // header check shows. Only the connection is sent to the shop on loopback.
    settings.connect_to = {shop_->feed_connect_to()};
    auto made = shop::HttpClient::create(settings);
    EXPECT_TRUE(made.has_value());
    if (made) client = std::move(*made);
  }
  // The stall test arms 30-second holds. Releasing them here keeps a held connection from
  // outliving the test that armed it.
  ~FeedFetchTest() override { shop_->release_stalls(); }

  // Stays null if creation failed. The tests dereference it, so the constructor's EXPECT is then
  // the only report.
  std::unique_ptr<shop::HttpClient> client;
};

TEST_F(FeedFetchTest, TheManifestComesFromTheFeedHostWithoutCredentials) {
  const fake_shop::FeedInfo info =
      shop_->publish_release({.app = "HalvexXP", .version = "2.2.0", .relocation = 0u});
  // The release is published with relocation 0, and 0u comes back in the manifest. This shows that
  // 0 is kept as a value and not dropped as absent.
  auto got = fetch_release_manifest(info.manifest_url, *client);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, "https://downloads.velmora.shop");
  EXPECT_EQ(got->second,
            (Manifest{"2.2.0", "downloads/feed-halvexxp-2.2.0.exe", info.sha256, info.size, 0u}));
  // The address rebuilt from the feed origin, the `exe` path and the version must match the one
  // the shop published for its installer.
  auto url = installer_url(got->first, got->second.exe, got->second.version);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, info.installer_url);

  // Exactly one request reached the manifest path. The fetch neither retried nor made a second
  // call.
  const auto requests = shop_->requests_to(info.manifest_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("host"), "downloads.velmora.shop");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  // The feed fetch carries neither an authorization header nor a cookie, although the client is
  // the one built for downloads.
  EXPECT_FALSE(requests[0].has_authorization());
  EXPECT_FALSE(requests[0].header("cookie"));
}

// Errors are compared as prefixes because the "no connection" text ends with the transport's own
// message, which can vary.
TEST_F(FeedFetchTest, EachKindOfAnswerGivesItsText) {
  const std::string path = FakeShop::feed_manifest_path("Halvex");
  const std::string address = "https://downloads.velmora.shop" + path;
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;
  };
  // Each `arrange` primes the shop just before its fetch, after the loop's reset, so no case's
  // failure or body leaks into the next.
  const std::vector<Case> cases = {
      {"404", [&] { shop_->fail_next(path, 404); },
       "the release server answered 404 for the manifest"},
      {"500", [&] { shop_->fail_next(path, 500, R"({"error":"boom"})"); },
       "the release server answered 500 for the manifest"},
      // Redirects are not followed: the answer itself is outside 2xx.
      {"a redirect",
       [&] {
         // A 302 with a `Location` header still fails with its own status. The fetch does not
         // follow it to the named address.
         shop_->fail_next(
             path, 302, {},
             {{"Location", "https://downloads.velmora.shop/feed/halvexxp/latest.json"}});
       },
       "the release server answered 302 for the manifest"},
      {"an unreadable body", [&] { shop_->set_feed_manifest_body("Halvex", R"({"version":"1")"); },
       "the release manifest could not be read: error decoding response body"},
      {"a null relocation",
       [&] {
         // The document is well-formed JSON, yet a `null` relocation is rejected by the reader
         // itself. It is not treated as a missing key.
         shop_->set_feed_manifest_body("Halvex", R"({"version":"1","exe":"a.exe","sha256":")" +
                                                     std::string(64, 'a') +
                                                     R"(","size":3,"relocation":null})");
       },
       "the release manifest could not be read: error decoding response body"},
      {"an incomplete manifest",
       [&] {
         // The document parses, but its "ab" digest is not a full one, so it fails at the
         // completeness step instead.
         shop_->set_feed_manifest_body("Halvex",
                                       R"({"version":"1","exe":"a.exe","sha256":"ab","size":3})");
       },
       "the release manifest is incomplete"},
      {"no connection", [&] { shop_->refuse(path); }, "could not reach the release server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shop_->reset();
    c.arrange();
    auto got = fetch_release_manifest(address, *client);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
  // An address off the feed's host never reaches the network.
  shop_->clear_requests();
  auto off_host = fetch_release_manifest(shop_->origin() + path, *client);
  ASSERT_FALSE(off_host);
  EXPECT_EQ(off_host.error(), "the shop named a release feed on " + shop_->origin().substr(8) +
                                  ", which the Manager does not fetch from");
  // No request at all was recorded, so the off-host address is refused before any connection is
  // made.
  EXPECT_TRUE(shop_->requests().empty());
}

TEST_F(FeedFetchTest, AHeadOrABodyThatStallsEndsAtItsLimit) {
  const std::string path = FakeShop::feed_manifest_path("Halvex");
  const std::string address = "https://downloads.velmora.shop" + path;
  // The limit is the program's 20 seconds; a shorter one keeps the test quick.
  shop_->delay(path, 30s, 1);
  // The third argument overrides the wait limit. The first request is held for 30 seconds, well
  // past 500 ms.
  auto got = fetch_release_manifest(address, *client, 500ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the release server did not answer in time");

  shop_->reset();
  // Here the answer starts and then stops after 5 bytes. The same limit therefore also ends a read
  // that has begun, and it gives the same text as a silent server.
  shop_->stall(path, {.after_bytes = 5, .timeout = 30s});
  got = fetch_release_manifest(address, *client, 500ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the release server did not answer in time");
}

}  // namespace
}  // namespace vm::install
