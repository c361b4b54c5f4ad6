#pragma once
// The edition marker a companion app's setup writes into "install-config.json" in the folder it
// installs into:
//   {"distribution": "velmora-manager", "edition": "Halvex2024", "product": "halvex-2024"}
// or with "products": ["<slug>", ...] in place of "product". Every reader of the marker goes
// through `read_edition_marker` (or `edition_marker_of` for a value it has already parsed).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace vm::install {

// The marker of one installation. It exists only when the general part ("distribution" equal to
// "velmora-manager") is there.
struct EditionMarker {
  // The "edition" member when it is a text.
  std::optional<std::string> edition;
  // The "product" member when it is a text, else every text element of a "products" list, in
  // order (other elements are skipped).
  std::vector<std::string> products;

  // The edition part is there and names this app, compared exactly.
  bool names_edition(std::string_view app) const;
  // The slug is the one product or one of the list's texts, compared exactly.
  bool serves(std::string_view slug) const;

  bool operator==(const EditionMarker&) const = default;
};

// The marker of a parsed "install-config.json"; none when the value is not an object or lacks the
// general part.
std::optional<EditionMarker> edition_marker_of(const json::Json& config);

// The marker of "install-config.json" in the folder; none when the file is missing, is no regular
// file, is larger than `kInstallConfigMaxBytes`, cannot be read or parsed (strictly: a key given
// twice is unreadable), or carries no marker.
std::optional<EditionMarker> read_edition_marker(const std::filesystem::path& folder);

}  // namespace vm::install
