#pragma once
// The finish of a move from the old manager: every edition verified twice over, the maker's
// signature on this program and on each edition's executable, then the old manager retired and
// the record marked complete.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "migration/journal.hpp"
#include "migration/retirement.hpp"
#include "migration/status.hpp"
#include "platform/authenticode.hpp"
#include "platform/registry.hpp"
#include "shop/library.hpp"

namespace vm {

inline constexpr std::string_view kOpenNewManagerText =
    "Open the new Manager before finishing setup.";
inline constexpr std::string_view kProductsChangedText =
    "Installed products changed. The old Manager has been kept.";
inline constexpr std::string_view kAppChangedText =
    "An app changed while setup was checking it. Resume setup before the old Manager is removed.";

// What the finish checks with and retires through.
struct FinishFacilities {
  const platform::Registry& registry;
  const platform::Authenticode& authenticode;
  LegacyRetirement& retirement;
  // The running program's own file as text (`exe_path_text`), or the system's error text.
  std::function<std::expected<std::string, std::string>()> own_program;
};

// The move has started, covers at least one product, and the old manager's saved purchases still
// cover exactly the products it started with (`inventory_products` when the list was narrowed).
bool products_unchanged(const Journal& journal);

// The finish step; the first failing check answers its text. Nothing on the PC changes before the
// retirement, and a failed retirement leaves the record as it was.
std::expected<MigrationView, std::string> finish_migration(const shop::Library& library,
                                                           const FinishFacilities& facilities);

}  // namespace vm
