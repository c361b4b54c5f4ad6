/*
 * Builds a companion app's edition from one slug, app name and version, then writes it out. The
 * constructor fills every part: a record with kind "app", a current-user uninstall entry with that
 * version, a marker naming the slug as its one product, and the bytes of the signed maker.exe. A
 * test edits or clears the public fields between construction and put_in_place, which creates the
 * folder and writes only the parts still present.
 */
#include "support/edition_layout.hpp"

#include <gtest/gtest.h>

#include "install/fixed_values.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {

namespace fs = std::filesystem;

// `products` goes under the plural key when `list` is set and under the singular one otherwise;
// the app goes under the edition key.
std::string edition_marker(std::string_view app, const json::Json& products, bool list) {
  json::Json config = json::Json::object();
  config[std::string(install::kMarkerDistributionKey)] =
      std::string(install::kMarkerDistributionValue);
  config[std::string(install::kMarkerEditionKey)] = std::string(app);
  config[std::string(list ? install::kMarkerProductsKey : install::kMarkerProductKey)] = products;
  return config.dump();
}

EditionLayout::EditionLayout(fs::path folder_in, std::string_view slug, std::string_view app_in,
                             std::string_view version)
    : folder(std::move(folder_in)),
      app(app_in),
      entry_version(std::string(version)),
      config(edition_marker(app_in, std::string(slug))),
      exe(read_file(signed_programs() / "maker.exe")) {
  record.slug = std::string(slug);
  record.version = std::string(version);
  record.kind = "app";
  record.sha256 = std::string(64, 'a');
  record.app = app;
}

void EditionLayout::put_in_place(platform::RegistryStore& store) const {
  fs::create_directories(folder);
  if (record_present) {
    // ASSERT_TRUE returns from this function when it fails, so one failed step leaves every later
    // part unwritten.
    ASSERT_TRUE(install::save_installed({record}));
  }
  if (entry_version) {
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + app;
    using platform::Hive;
    using platform::RegistryValue;
    ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
    ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "DisplayVersion",
                                  RegistryValue::string(*entry_version)));
    ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "InstallLocation",
                                  RegistryValue::string(folder.string())));
  }
  if (config) write_file(folder / "install-config.json", *config);
  if (exe) write_file(folder / (app + ".exe"), *exe);
}

}  // namespace vm::test
