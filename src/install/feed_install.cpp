#include "install/feed_install.hpp"

#include "install/feed_source.hpp"
#include "lib/app.hpp"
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

std::expected<std::pair<shop::LibraryItem, shop::InstallSource>, CommandError> library_app_item(
    const AppState& state, std::string_view slug) {
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  if (library) {
    for (const shop::LibraryItem& item : library->items) {
      if (item.product.slug != slug) continue;
      if (item.download || !item.install) {
        return std::unexpected(
            command_error("invalid", "the Manager does not install that product as an app"));
      }
      return std::pair(item, *item.install);
    }
  }
  return std::unexpected(command_error("invalid", "that product is not in your library"));
}

AppProbe app_probe_job(App& app, std::string_view app_name) {
  return app.runtime().blocking([&] {
    return AppProbe{read_app_uninstall_entry(app, app_name), is_exe_running(app, app_name)};
  });
}

}  // namespace vm::install
