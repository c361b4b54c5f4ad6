// Which library items the keeper keeps as shop apps, and which app name a download gives.
#include "install/app_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vm::install {
namespace {

// Builds an item with a fixed slug around the given download, or none.
shop::LibraryItem item_with(std::optional<shop::DownloadRef> download) {
  shop::LibraryItem item;
  item.product.slug = "kestrel-bay";
  item.download = std::move(download);
  return item;
}

// Builds an installer reference with the given app name and quiet arguments.
shop::DownloadRef download(std::optional<std::string> app, std::optional<std::string> quiet) {
  shop::DownloadRef d;
  d.url = "/dl/kestrel-bay";
  d.kind = "installer";
  d.app = std::move(app);
  d.quiet_args = std::move(quiet);
  return d;
}

// Each case gives what download_app_name must return and what shop_app_of_item must return; an
// item is kept only when its app name is accepted and its quiet arguments hold something other
// than blanks.
TEST(ShopApps, AnItemIsAShopAppOnlyWithAnAcceptedAppNameAndQuietArguments) {
  struct Case {
    const char* name;
    std::optional<shop::DownloadRef> download;
    std::optional<std::string> app_name;  // download_app_name
    std::optional<std::string> shop_app;  // shop_app_of_item
  };
  const std::vector<Case> cases = {
      {"kept", download("KestrelBay", "/VERYSILENT"), "KestrelBay", "KestrelBay"},
      {"quiet arguments around blanks", download("KB", "  /S  "), "KB", "KB"},
      {"quiet arguments of blanks only", download("KestrelBay", "   "), "KestrelBay", std::nullopt},
      {"no quiet arguments", download("KestrelBay", std::nullopt), "KestrelBay", std::nullopt},
      {"a one-letter app", download("K", "/S"), std::nullopt, std::nullopt},
      {"an app beginning with a digit", download("2Kestrel", "/S"), std::nullopt, std::nullopt},
      {"an app with a blank", download("Kestrel Bay", "/S"), std::nullopt, std::nullopt},
      {"an app with a path", download("..\\Kestrel", "/S"), std::nullopt, std::nullopt},
      {"no app", download(std::nullopt, "/S"), std::nullopt, std::nullopt},
      {"no download", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // download_app_name takes a DownloadRef, so it is checked only in cases that have a download.
    if (c.download) {
      EXPECT_EQ(download_app_name(*c.download), c.app_name) << c.name;
    }
    EXPECT_EQ(shop_app_of_item(item_with(c.download)), c.shop_app) << c.name;
  }
}

}  // namespace
}  // namespace vm::install
