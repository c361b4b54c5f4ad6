#include "install/feed_install.hpp"

#include "install/feed_source.hpp"
#include "migration/journal.hpp"

namespace vm::install {

std::expected<Manifest, std::string> fetch_release_manifest(const shop::InstallSource& source,
                                                            const shop::HttpClient&) {
  if (auto checked = check_feed_url(source.manifest); !checked) {
    return std::unexpected(checked.error());
  }
  return std::unexpected(std::string(kFeedNotSupportedText));
}

std::expected<InstalledProduct, std::string> install_from_feed(
    const std::optional<std::filesystem::path>&, const InstallContext&, const shop::LibraryItem&,
    const shop::InstallSource& source, bool) {
  if (auto checked = check_feed_source(source); !checked) return std::unexpected(checked.error());
  return std::unexpected(std::string(kFeedNotSupportedText));
}

bool no_legacy_install(App&, std::string_view slug) {
  return !migration_product(slug).has_value();
}

std::expected<void, std::string> msfs_split_cleanup(App&, const std::vector<shop::LibraryItem>&) {
  return {};
}

}  // namespace vm::install
