/*
 * Completes the move from the old manager once the journal, the handoff flag and the installed
 * products all check out. It verifies this program's signature, then reads each product's proof;
 * between the two reads it checks library ownership and, once per app, the signature of that app's
 * executable. Only after both passes agree does it run the legacy retirement and save the journal
 * marked complete. Any failing check returns its text and leaves the journal as it was.
 */
#include "migration/finish.hpp"

#include <algorithm>
#include <map>

#include "base/unix_time.hpp"
#include "install/app_versions.hpp"
#include "install/arp.hpp"
#include "migration/handoff.hpp"
#include "migration/maker_signature.hpp"
#include "migration/purchases.hpp"
#include "migration/verification.hpp"

namespace vm {

namespace fs = std::filesystem;

bool products_unchanged(const Journal& journal) {
  // A zero start time means the move never started, and an empty product list leaves nothing to
  // finish.
  if (journal.started == 0 || journal.products.empty()) return false;
  const std::vector<std::string>& expected =
      journal.inventory_products.empty() ? journal.products : journal.inventory_products;
  // Vector equality is order-sensitive, so the same products in a different order count as
  // changed.
  return old_manager_products() == expected;
}

std::expected<MigrationView, std::string> finish_migration(const shop::Library& library,
                                                           const FinishFacilities& facilities) {
  auto journal = load_journal();
  if (!journal) return std::unexpected(std::move(journal.error()));
  // An already completed move returns its status without checking anything again.
  if (journal->complete) return migration_status();
  if (!handoff_ready.load()) return std::unexpected(std::string(kOpenNewManagerText));
  if (!products_unchanged(*journal)) return std::unexpected(std::string(kProductsChangedText));

  auto own = facilities.own_program();
  if (!own) return std::unexpected(std::move(own.error()));
  if (auto signed_ok = verify_maker_signature(facilities.authenticode, fs::path(*own));
      !signed_ok) {
    return std::unexpected(std::move(signed_ok.error()));
  }

  // First pass: ownership, the edition's proof, and the signature of each app's executable once.
  std::map<std::string, Proof, std::less<>> proofs;
  std::vector<std::string_view> checked_apps;
  for (const std::string& slug : journal->products) {
    auto row = migration_product(slug);
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto owned = check_library_ownership(library, slug, row->app); !owned) {
      return std::unexpected(std::move(owned.error()));
    }
    auto proof = verify_installed_product(facilities.registry, slug);
    if (!proof) return std::unexpected(std::move(proof.error()));
    proofs[slug] = std::move(*proof);
    // Several products may share one app, and its executable's signature is verified only on the
    // first of them.
    if (std::ranges::find(checked_apps, row->app) != checked_apps.end()) continue;
    const auto entry = install::read_app_uninstall_entry(facilities.registry, row->app);
    // A product whose app has no uninstall entry counts as not installed.
    if (!entry) return std::unexpected(std::string(kInstallationMissingText));
    if (auto signed_ok = verify_maker_signature(
            facilities.authenticode, install::app_exe_path(fs::path(entry->dir), row->app));
        !signed_ok) {
      return std::unexpected(std::move(signed_ok.error()));
    }
    checked_apps.push_back(row->app);
  }

  // Second pass: nothing may have changed since the first.
  for (const std::string& slug : journal->products) {
    auto again = verify_installed_product(facilities.registry, slug);
    if (!again) return std::unexpected(std::move(again.error()));
    const std::uint64_t now = unix_now();
    const auto kept = proofs.find(slug);
    // The second read must match the first in version and executable hash, and the first proof's
    // time must be non-zero and not in the future.
    if (kept == proofs.end() || kept->second.at == 0 || kept->second.at > now ||
        kept->second.version != again->version || kept->second.exe_hash != again->exe_hash) {
      return std::unexpected(std::string(kAppChangedText));
    }
  }

  auto retained = run_legacy_script(true, facilities.retirement);
  if (!retained) return std::unexpected(std::move(retained.error()));
  // The journal is marked complete only after the retirement has succeeded.
  journal->complete = true;
  journal->old_manager_retained = *retained;
  if (auto saved = save_journal(*journal); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return migration_status();
}

}  // namespace vm
