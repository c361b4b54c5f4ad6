/*
 * Checks the generated application settings and the front end's lookups. The tests cover the
 * content security policy built from a shop origin, an avatar origin and an optional
 * command-channel origin. They cover the context that bundles the window settings, that policy,
 * the updater endpoints and key, the icon and the origins. They cover the mapping of a path or a
 * full URL onto an entry of an asset table, and the test of whether a URL is one of the app's own
 * pages. Each expected value here is a contract that any change to the library must keep.
 */
#include "base/config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.hpp"

namespace {

using vm::assets::Asset;

// The first origin goes into both img-src and media-src, and the second only into img-src. An
// empty third argument leaves connect-src with just ipc:.
TEST(ContentSecurityPolicy, IsTheFixedDirectivesWithTheGivenOrigins) {
  EXPECT_EQ(vm::content_security_policy("https://shop.test", "https://avatars.test", ""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; img-src 'self' data: https://shop.test https://avatars.test; "
            "media-src https://shop.test; connect-src ipc:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  // A shell whose command channel has a network origin of its own names it after "ipc:".
  EXPECT_NE(vm::content_security_policy("https://shop.test", "https://avatars.test",
                                        "http://ipc.localhost")
                .find("; connect-src ipc: http://ipc.localhost; object-src"),
            std::string::npos);
}

TEST(GeneratedContext, CarriesTheWindowThePolicyAndTheUpdater) {
  auto ctx = vm::create_generated_context("https://shop.test");
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Velmora Manager");
  EXPECT_EQ(ctx->version, "0.2.41");
  EXPECT_EQ(ctx->identifier, "shop.velmora.manager");
  EXPECT_EQ(ctx->entry_url, "velmora://app/index.html");
  EXPECT_FALSE(ctx->dev_url) << "development front end in a normal build";

  const vm::WindowConfig& w = ctx->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velmora Manager");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1560, 960));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1120, 720));
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.file_drop);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.background, (vm::Rgba{0x0a, 0x09, 0x11, 0xff}));

  // The context's policy must equal one built by the same function from the built-in avatar origin
  // with no command-channel origin, so the two cannot drift apart.
  EXPECT_EQ(ctx->content_security_policy,
            vm::content_security_policy("https://shop.test", vm::kAvatarServiceOrigin, ""));
  // There are two update endpoints, in this order: the first under the given shop origin, then one
  // under the fixed download host.
  EXPECT_EQ(ctx->updater.endpoints,
            (std::vector<std::string>{
                "https://shop.test/download/latest.json",
                std::string(vm::kDownloadHostOrigin) + "/shop-manager/latest.json"}));
  EXPECT_EQ(ctx->updater.windows_install_mode, "quiet");
  EXPECT_EQ(ctx->icon.size(), vm::app_icon::images().size());
  EXPECT_FALSE(ctx->icon.empty());
  EXPECT_EQ(ctx->shop_origin, "https://shop.test");
  EXPECT_EQ(ctx->extra_ca_file, "") << "a CA the caller did not give";

  // The public key: 152 Base64 characters of a two-line key record.
  const std::string& key = ctx->updater.public_key;
  // The length is checked first, so the buffer size is known: 152 characters decode to at most 152
  // / 4 * 3 = 114 bytes, well within key.size().
  ASSERT_EQ(key.size(), 152u);
  std::vector<unsigned char> decoded(key.size());
  // EVP_DecodeBlock returns the decoded byte count, counting the zero bytes that '=' padding
  // produces, or -1 on malformed input.
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  std::string record(decoded.begin(), decoded.begin() + n);
  record.erase(record.find_last_not_of('\0') + 1);  // Base64 padding
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
  EXPECT_TRUE(record.starts_with("untrusted comment: "));
}

// With no argument, the shop origin and CA file come from the build configuration, and the first
// endpoint and media-src follow that origin.
TEST(GeneratedContext, DefaultsToTheBuiltInShopOrigin) {
  auto ctx = vm::create_generated_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->shop_origin, vm::build::kShopOrigin);
  EXPECT_EQ(ctx->extra_ca_file, vm::build::kExtraCaFile);
  EXPECT_EQ(ctx->updater.endpoints.front(),
            std::string(vm::build::kShopOrigin) + "/download/latest.json");
  // The trailing ';' makes sure the origin is the whole media-src value and not the start of a
  // longer one.
  EXPECT_NE(
      ctx->content_security_policy.find(std::string("media-src ") + vm::build::kShopOrigin + ";"),
      std::string::npos);
}

// A table standing in for the embedded front end.
constexpr std::uint8_t kBytes[] = {'x'};
const Asset kTable[] = {
    {"/index.html", "text/html; charset=utf-8", kBytes},
    {"/assets/index-1a2b.js", "text/javascript; charset=utf-8", kBytes},
    {"/assets/fonts/a.woff2", "font/woff2", kBytes},
};

// A lookup is an exact, case-sensitive match on the table's paths, and both "/" and "" map to
// index.html. Dot segments, doubled slashes, percent escapes, backslashes, a missing leading
// slash, an embedded NUL and a trailing newline all give nullptr.
TEST(AssetPath, ServesOnlyPlainPathsOfTheTable) {
  struct Case {
    std::string_view path;
    const Asset* expected;
  };
  const Case cases[] = {
      {"/index.html", &kTable[0]},
      {"/", &kTable[0]},
      {"", &kTable[0]},
      {"/assets/index-1a2b.js", &kTable[1]},
      {"/assets/fonts/a.woff2", &kTable[2]},
      // Unknown files.
      {"/nope.html", nullptr},
      {"/assets/", nullptr},
      {"/assets", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/index.html/", nullptr},
      // Anything that could name a file outside the table, however it is spelled.
      {"/../index.html", nullptr},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"//index.html", nullptr},
      {"/assets//index-1a2b.js", nullptr},
      {"/%2e%2e/index.html", nullptr},
      {"/assets/%2E%2E/index.html", nullptr},
      {"/%69ndex.html", nullptr},
      {"/assets\\..\\index.html", nullptr},
      {"\\index.html", nullptr},
      {"index.html", nullptr},
      {std::string_view("/index.html\0", 12), nullptr},
      {"/index.html\n", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::asset_for_path(c.path, kTable), c.expected) << '"' << c.path << '"';
  }
}

// Only the app's own scheme followed by "//" and the bare host app is served: no port, no user
// info, no other host. The query and fragment are dropped, and the path then follows the rules
// above, so a dot segment still fails.
TEST(AssetPath, ServesOnlyTheAppsOrigin) {
  struct Case {
    std::string_view url;
    const Asset* expected;
  };
  const Case cases[] = {
      {"velmora://app/index.html", &kTable[0]},
      {"velmora://app/", &kTable[0]},
      {"velmora://app", &kTable[0]},
      {"velmora://app/index.html?v=1#top", &kTable[0]},
      {"velmora://app/assets/index-1a2b.js?import", &kTable[1]},
      {"velmora://app/assets/../index.html", nullptr},
      {"velmora://other/index.html", nullptr},
      {"velmora://app.evil/index.html", nullptr},
      {"velmora://app:80/index.html", nullptr},
      {"velmora://user@app/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"velmora:/app/index.html", nullptr},
      {"velmora:app/index.html", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::asset_for_url(c.url, kTable), c.expected) << '"' << c.url << '"';
  }
}

// The second argument selects development mode. The app's own pages count in both modes, and one
// localhost port counts only in development mode. Another port, a localhost with no port, another
// host of the same scheme, or any other scheme counts in neither.
TEST(AppUrl, TellsTheAppsOwnPagesFromEverythingElse) {
  struct Case {
    std::string_view url;
    bool normal;  // in a normal build
    bool dev;     // in a development build
  };
  const Case cases[] = {
      {"velmora://app/index.html", true, true},
      {"velmora://app/", true, true},
      {"http://localhost:5175/", false, true},
      {"http://localhost:5175/src/main.tsx", false, true},
      {"http://localhost:5176/", false, false},
      {"http://localhost/", false, false},
      {"https://velmora.shop/", false, false},
      {"velmora://evil/index.html", false, false},
      {"about:blank", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hello", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::is_app_url(c.url, false), c.normal) << c.url;
    EXPECT_EQ(vm::is_app_url(c.url, true), c.dev) << c.url;
  }
}

}  // namespace
