// The program's icon: the pictures built in are the committed icons/*.png, and installing them
// into the user's icon theme writes what is missing or different and leaves the rest alone.
#include "platform/app_icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_icon.hpp"
#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const app_icon::Image& image) {
  return {reinterpret_cast<const char*>(image.png.data()), image.png.size()};
}

// Width and height from a PNG's header chunk; {0, 0} when it is not a PNG.
std::pair<int, int> png_size(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return {};
  auto be32 = [&](std::size_t at) {
    int n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(png[at + i]);
    return n;
  };
  return {be32(16), be32(20)};
}

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppIcon, EveryBuiltInSizeIsTheCommittedPictureOfThatSize) {
  std::vector<int> sizes;
  for (const app_icon::Image& image : app_icon::images()) {
    sizes.push_back(image.size);
    EXPECT_EQ(png_size(bytes_of(image)), std::make_pair(image.size, image.size)) << image.size;
    const fs::path committed =
        fs::path(VELMORA_SOURCE_DIR) / "icons" /
        (std::to_string(image.size) + "x" + std::to_string(image.size) + ".png");
    EXPECT_EQ(bytes_of(image), test::read_file(committed)) << committed;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  ASSERT_NE(app_icon::image(app_icon::kLargestSize), nullptr);
  EXPECT_EQ(app_icon::image(20), nullptr);
}

TEST(AppIcon, InstallsIntoTheUsersIconThemeAndRewritesOnlyWhatDiffers) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  const fs::path theme = env.folders().data_home() / "icons";
  EXPECT_EQ(app_icon_theme_folder(), theme);
  EXPECT_EQ(app_icon_name(), "shop.velmora.manager");
  EXPECT_EQ(app_icon_file(48), theme / "hicolor/48x48/apps/shop.velmora.manager.png");

  const auto installed = install_app_icon();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, app_icon_file(256));
  for (const app_icon::Image& image : app_icon::images()) {
    EXPECT_EQ(test::read_file(app_icon_file(image.size)), bytes_of(image)) << image.size;
  }

  // An unchanged picture is not written again; a changed one, a truncated one and a link in its
  // place are replaced by the program's picture (the link's target stays as it was).
  const ino_t kept = inode_of(app_icon_file(16));
  test::write_file(app_icon_file(32), "not the icon");
  {
    const std::string whole = test::read_file(app_icon_file(64));
    test::write_file(app_icon_file(64), whole.substr(0, whole.size() / 2));
  }
  const fs::path elsewhere = tmp / "elsewhere.png";
  test::write_file(elsewhere, "someone else's picture");
  fs::remove(app_icon_file(128));
  fs::create_symlink(elsewhere, app_icon_file(128));

  ASSERT_TRUE(install_app_icon());
  EXPECT_EQ(inode_of(app_icon_file(16)), kept);
  for (int size : {32, 64, 128}) {
    EXPECT_EQ(test::read_file(app_icon_file(size)), bytes_of(*app_icon::image(size))) << size;
  }
  EXPECT_FALSE(fs::is_symlink(app_icon_file(128)));
  EXPECT_EQ(test::read_file(elsewhere), "someone else's picture");
  for (const auto& entry : fs::recursive_directory_iterator(theme)) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

TEST(AppIcon, AFolderThatCannotBeWrittenIsReportedWithTheFile) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  // A plain file where the icon theme's folder would be.
  test::write_file(env.folders().data_home() / "icons", "a file");
  const auto installed = install_app_icon();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find(app_icon_file(16).string()), std::string::npos)
      << installed.error();
}

}  // namespace
}  // namespace vm::platform
