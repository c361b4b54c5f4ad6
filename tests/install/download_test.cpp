// The product download against the fake shop over HTTPS on loopback: the shop's size is only
// advisory and a runaway body is stopped at its limit, not a byte sooner; and when the verified
// file cannot take its final name, or an exception ends the download halfway, no ".part" file
// stays behind.
#include "install/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fake_shop/fake_shop.hpp"
#include "lib/app.hpp"
#include "shop/client/http_client.hpp"
#include "support/event_shell.hpp"
#include "support/temp_dir.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using fake_shop::Blob;
using fake_shop::FakeShop;
using json::Json;

class DownloadPlacingTest : public ::testing::Test {
 protected:
  DownloadPlacingTest() {
    auto started = shop.start({.data_dir = shop_dir.path()});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    log::sink().open(env.folders().log_file());
    state = std::make_unique<AppState>();
    state->shop_url = shop.origin();
    auto download = shop::HttpClient::create(shop::download_client_settings(shop.ca_file()));
    EXPECT_TRUE(download.has_value());
    if (download) state->download_client = std::move(*download);
    app = std::make_unique<App>(*state, runtime, Platform{.shell = &shell});
  }
  ~DownloadPlacingTest() override {
    runtime.stop();
    log::sink().close();
    shop.stop();
  }

  InstallContext context(std::string token) {
    return InstallContext{*app, *state->download_client, shop.origin(), std::move(token),
                          std::make_shared<std::atomic<bool>>(false)};
  }
  fs::path downloads() const { return env.folders().data_dir() / "downloads"; }
  std::vector<std::string> download_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempDir shop_dir;
  FakeShop shop;
  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
  test::EventShell shell;
  Runtime runtime{2, 2};
  std::unique_ptr<AppState> state;
  std::unique_ptr<App> app;
};

TEST_F(DownloadPlacingTest, ADownloadThatIsNotPlacedLeavesNoPartFile) {
  const std::string token = shop.issue_token("mara.ellison@example.com");
  const auto info = shop.register_download(
      "placed.zip", Blob{.bytes = std::string(200'000, 'r'), .disposition = std::nullopt});
  const shop::DownloadRef ref{info.url, info.sha256, info.size, "zip", {}, {}};
  const fs::path stem = downloads() / "p-stem";

  {  // The final name is a folder with something in it: the verified ".part" goes.
    test::write_file(downloads() / "p-stem.zip" / "keep.txt", "someone's file");
    auto got = download_product_file(context(token), "p", ref, stem, "zip");
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().starts_with("could not place " + (downloads() / "p-stem.zip").string() + ": "))
        << got.error();
    EXPECT_EQ(download_files(), std::vector<std::string>{"p-stem.zip"});
    EXPECT_EQ(test::read_file(downloads() / "p-stem.zip" / "keep.txt"), "someone's file");
    fs::remove_all(downloads() / "p-stem.zip");
  }
  {  // An exception out of a progress event ends the download: its ".part" goes too.
    shell.throw_on_progress = true;
    EXPECT_THROW((void)download_product_file(context(token), "p", ref, stem, "zip"),
                 std::runtime_error);
    shell.throw_on_progress = false;
    EXPECT_EQ(download_files(), std::vector<std::string>{});
  }
}

TEST_F(DownloadPlacingTest, NoByteAfterTheStatedLengthReachesTheFile) {
  const std::string token = shop.issue_token("mara.ellison@example.com");
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
  const std::string stated = body.substr(0, 100'000);
  // The server states 100,000 bytes and sends them all; the shop published the stated part's
  // digest and the whole body's size.
  const auto info = shop.register_download(
      "overlong.zip", Blob{.bytes = body, .disposition = std::nullopt, .stated_length = 100'000});
  const shop::DownloadRef ref{info.url, fake_shop::sha256_hex(stated), body.size(), "zip", {}, {}};
  auto got = download_product_file(context(token), "p", ref, downloads() / "p-stem", "zip");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, stated.size());
  EXPECT_EQ(test::read_file(got->path), stated);
  EXPECT_EQ(download_files(), std::vector<std::string>{"p-stem.zip"});
}

TEST_F(DownloadPlacingTest, ABodyWithoutALengthMayRunToTwiceTheShopsSizePlus64MiB) {
  const std::string token = shop.issue_token("mara.ellison@example.com");
  constexpr std::uint64_t kSize = 1024;
  const std::uint64_t limit = 2 * kSize + (std::uint64_t{64} << 20);
  const fs::path stem = downloads() / "p-stem";
  struct Case {
    std::string label;
    std::uint64_t body;
    bool kept;
  };
  // The digest matches in both: only the limit tells them apart.
  const std::vector<Case> cases = {{"exactly at the limit", limit, true},
                                   {"one byte past it", limit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto info = shop.register_download(
        "zeros-" + std::to_string(c.body) + ".zip",
        Blob{.disposition = std::nullopt, .content_length = false, .zeros = c.body});
    const shop::DownloadRef ref{info.url, info.sha256, kSize, "zip", {}, {}};
    auto got = download_product_file(context(token), "p", ref, stem, "zip");
    if (c.kept) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->bytes, c.body);
      EXPECT_EQ(fs::file_size(got->path), c.body);
      EXPECT_EQ(download_files(), std::vector<std::string>{"p-stem.zip"});
      fs::remove(got->path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                "the download is far larger than the shop said it would be (1024 bytes), so it "
                "was discarded");
      EXPECT_EQ(download_files(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vm::install
