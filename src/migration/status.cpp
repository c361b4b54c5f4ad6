/*
 * Builds the view of a move from the old manager that the front end reads, and changes the move's
 * journal. Each operation loads the journal, saves any change, then answers by calling
 * `migration_status` again, so the view returned is read back after the save. `start_migration`
 * writes a fresh journal only while `started` is zero. `set_guided_account` with an account starts
 * the move first, which is only a read when it has already started.
 */
#include "migration/status.hpp"

#include <fmt/format.h>

#include "base/unix_time.hpp"
#include "migration/handoff.hpp"
#include "migration/purchases.hpp"
#include "migration/retirement.hpp"

namespace vm {

void to_json(json::Json& j, const MigrationView& view) {
  j = json::Json::object();
  j["enabled"] = view.enabled;
  j["journal"] = view.journal;
  j["requested"] = view.requested;
  // An absent hint is written as JSON null, so the key is always present.
  j["email_hint"] = view.email_hint ? json::Json(*view.email_hint) : json::Json(nullptr);
}

void to_json(json::Json& j, const MigrationAdvance& advance) {
  j = json::Json::object();
  j["view"] = advance.view;
  j["phase"] = advance.phase;
  j["message"] = advance.message;
  j["ready"] = advance.ready;
}

std::expected<MigrationView, std::string> migration_status() {
  auto journal = load_journal();
  if (!journal) return std::unexpected(std::move(journal.error()));
  MigrationView view;
  // Requested when the in-process flag is set or the program was launched in the legacy migration
  // way.
  view.requested = migration_requested.load() || legacy_migration_launch();
  // The saved hint is read only once a move is requested or started; otherwise it stays empty and
  // serializes as null.
  if (view.requested || journal->started != 0) view.email_hint = saved_email_hint();
  view.journal = std::move(*journal);
  return view;
}

std::expected<MigrationView, std::string> start_migration(LegacyRetirement& retirement) {
  auto journal = load_journal();
  if (!journal) return std::unexpected(std::move(journal.error()));
  // A started move is neither inspected again nor overwritten, so repeated calls only read the
  // current view.
  if (journal->started != 0) return migration_status();
  std::vector<std::string> products = old_manager_products();
  // Only whether the inspection passes matters here; a missing executable is the finish's concern.
  if (auto inspected = run_legacy_script(false, retirement); !inspected) {
    return std::unexpected(std::move(inspected.error()));
  }
  Journal fresh;
  // A non-zero `started` is what the early return above and `migration_status` treat as a move
  // under way.
  fresh.started = unix_now();
  fresh.products = std::move(products);
  if (auto saved = save_journal(fresh); !saved) return std::unexpected(std::move(saved.error()));
  return migration_status();
}

std::expected<MigrationView, std::string> set_guided_account(
    const std::optional<std::string>& account, LegacyRetirement& retirement) {
  if (account) {
    if (auto started = start_migration(retirement); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  auto journal = load_journal();
  if (!journal) return std::unexpected(std::move(journal.error()));
  // With an account on an unfinished move that has an inventory, the product list becomes the
  // inventory and every earlier verification is dropped. Pausing with no account keeps both lists.
  if (account && !journal->complete && !journal->inventory_products.empty()) {
    journal->products = journal->inventory_products;
    journal->verified.clear();
  }
  // An empty optional clears the binding, which pauses the move.
  journal->guided_account = account;
  if (auto saved = save_journal(*journal); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return migration_status();
}

bool is_guided_account(const Journal& journal, std::string_view email) {
  // An empty address never matches, even if the stored account is itself empty.
  return !email.empty() && journal.guided_account && *journal.guided_account == email;
}

std::string unconfirmed_product_message(std::string_view slug) {
  auto row = migration_product(slug);
  // A slug missing from the migration table still gets a message, naming "This product".
  const std::string_view name = row ? row->display_name : std::string_view("This product");
  return fmt::format(
      "{} could not be confirmed for automatic setup. Refresh your Library or contact support. "
      "Your old apps have been kept.",
      name);
}

}  // namespace vm
