// The program's icon in the user's icon theme ($XDG_DATA_HOME/icons/hicolor).
#include <fmt/format.h>

#include <string_view>

#include "base/app_icon.hpp"
#include "base/config.hpp"
#include "base/files.hpp"
#include "platform/app_icon.hpp"
#include "platform/environment.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

// Whether `file` already holds exactly `png`. Anything unreadable, or larger than the picture,
// counts as different.
bool holds(const fs::path& file, std::span<const std::uint8_t> png) {
  std::error_code ec;
  // A link or anything else that is not a regular file at the icon's place counts as different, so
  // the caller rewrites it instead of trusting what the link points to.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return false;
  // Comparing sizes first spares reading a file whose length already differs from the picture.
  if (fs::file_size(file, ec) != png.size() || ec) return false;
  auto text = files::read_file(file);
  if (!text) return false;
  return std::string_view(*text) ==
         std::string_view(reinterpret_cast<const char*>(png.data()), png.size());
}

}  // namespace

std::string app_icon_name() {
  return std::string(kAppIdentifier);
}

fs::path app_icon_theme_folder() {
  return xdg_data_folder() / "icons";
}

fs::path app_icon_file(int size) {
  // The size fills both halves of the folder name: size 48 gives hicolor/48x48/apps/<name>.png.
  return app_icon_theme_folder() / "hicolor" / fmt::format("{0}x{0}", size) / "apps" /
         (app_icon_name() + ".png");
}

std::expected<fs::path, std::string> install_app_icon() {
  for (const app_icon::Image& image : app_icon::images()) {
    const fs::path file = app_icon_file(image.size);
    // Sizes already in place are left untouched; the first failed write returns at once, keeping
    // the sizes written before it.
    if (holds(file, image.png)) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    if (auto written = files::write_atomic(file, bytes, files::TempName::AppendTmp); !written) {
      return std::unexpected(fmt::format("{}: {}", file.string(), written.error()));
    }
  }
  // The answer is the largest size's file.
  return app_icon_file(app_icon::kLargestSize);
}

}  // namespace vm::platform
