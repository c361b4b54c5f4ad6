#pragma once
// A companion app's edition as this Manager installs it, for the tests of the checks that read one
// back: the Manager's record, the Apps-and-features entry ("DisplayVersion" and "InstallLocation"
// under the app's name), the edition marker in "install-config.json" and the program "{app}.exe"
// (the signed maker.exe) in `folder`. A test changes or leaves out parts before `put_in_place`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "install/registry.hpp"
#include "platform/linux/registry_store.hpp"

namespace vm::test {

// An "install-config.json" with the edition marker of `app` for one product (a string) or, with
// `list`, for several (an array).
std::string edition_marker(std::string_view app, const json::Json& products, bool list = false);

struct EditionLayout {
  EditionLayout(std::filesystem::path folder, std::string_view slug, std::string_view app,
                std::string_view version);

  // Writes the parts that are there (the record replaces every saved record); a part that cannot
  // be written fails the test.
  void put_in_place(platform::RegistryStore& store) const;

  std::filesystem::path folder;
  std::string app;
  install::InstalledProduct record;  // kind "app", the version, a made-up SHA-256
  bool record_present = true;
  std::optional<std::string> entry_version;  // none: no entry
  std::optional<std::string> config;         // none: no "install-config.json"
  std::optional<std::string> exe;            // the program's bytes; none: no program
};

}  // namespace vm::test
