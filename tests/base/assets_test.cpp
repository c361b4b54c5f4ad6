/*
 * Tests the embedded front-end table. It checks the index page, that every file the index
 * references is embedded with its type, that the table equals the build output byte for byte, and
 * that lookup answers only exact paths. Each test is skipped when the table is empty, which the
 * skip message ties to a build without the front end.
 */
#include "base/assets.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vm::assets::Asset;

// Views an asset's bytes as text without copying, so the view is valid only while the asset is.
std::string_view text_of(const Asset& a) {
  return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()};
}

// The values of every `attr="..."` in an HTML text, in order.
std::vector<std::string> attribute_values(std::string_view html, std::string_view attr) {
  std::vector<std::string> values;
  // The leading space keeps `src` from matching inside a longer name such as `data-src`. A value
  // with no closing quote ends the scan.
  const std::string needle = " " + std::string(attr) + "=\"";
  for (std::size_t at = html.find(needle); at != std::string_view::npos;
       at = html.find(needle, at + 1)) {
    const std::size_t start = at + needle.size();
    const std::size_t end = html.find('"', start);
    if (end == std::string_view::npos) break;
    values.emplace_back(html.substr(start, end - start));
  }
  return values;
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vm::assets::all().empty()) {
      GTEST_SKIP() << "built without the front end (VELMORA_BUILD_UI=OFF)";
    }
  }
};

TEST_F(AssetsTest, IndexIsHtml) {
  const Asset* index = vm::assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(text_of(*index).find("<div id=\"root\"></div>"), std::string_view::npos);
}

TEST_F(AssetsTest, EveryFileIndexReferencesIsEmbeddedWithItsType) {
  const Asset* index = vm::assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string_view html = text_of(*index);

  int scripts = 0;
  int styles = 0;
  std::vector<std::string> refs = attribute_values(html, "src");
  // src and href values are checked together, and every one must sit under /assets/.
  for (std::string& href : attribute_values(html, "href")) refs.push_back(std::move(href));
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(ref.starts_with("/assets/")) << "index.html refers outside /assets/";
    const Asset* asset = vm::assets::find(ref);
    ASSERT_NE(asset, nullptr);
    EXPECT_FALSE(asset->bytes.empty());
    if (ref.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(asset->mime, "text/javascript; charset=utf-8");
    } else if (ref.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(asset->mime, "text/css; charset=utf-8");
    }
  }
  // Exactly one script and one stylesheet are expected. Other referenced files are only checked
  // for presence and non-empty bytes.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

// The table holds exactly the files of the front-end build (written to ui-dist in the build tree),
// byte for byte.
TEST_F(AssetsTest, TableMatchesTheBuiltFiles) {
  const fs::path dist = fs::path(VELMORA_BINARY_DIR) / "ui-dist";
  ASSERT_TRUE(fs::is_directory(dist)) << dist;

  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      // Paths are made relative to ui-dist with forward slashes and a leading slash, the same form
      // as the table's paths. Example: ui-dist/assets/app.js becomes /assets/app.js.
      on_disk.insert("/" + entry.path().lexically_relative(dist).generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const Asset& a : vm::assets::all()) {
    SCOPED_TRACE(std::string(a.path));
    // emplace answers false for a path already seen, which flags a duplicate entry.
    EXPECT_TRUE(embedded.emplace(a.path).second) << "duplicate path";
    // substr(1) drops the leading slash so the path joins under ui-dist.
    std::ifstream in(dist / std::string(a.path.substr(1)), std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(text_of(a) == bytes) << "embedded bytes differ from the built file";
  }
  // Set equality catches built files that were not embedded as well as embedded paths that have no
  // file.
  EXPECT_EQ(embedded, on_disk);
}

TEST_F(AssetsTest, FindAnswersOnlyExactPaths) {
  // Each case is empty or differs from a real path only by case, a missing or extra slash, or a
  // dot segment, so none may resolve.
  for (std::string_view path :
       {"", "/", "/nope.html", "/../index.html", "/./index.html", "index.html", "/INDEX.HTML",
        "/index.html/", "//index.html", "/assets/", "/assets/../index.html"}) {
    EXPECT_EQ(vm::assets::find(path), nullptr) << '"' << path << '"';
  }
}

}  // namespace
