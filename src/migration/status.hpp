#pragma once
// What the front end reads of a move from the old manager (the migration view) and the two
// operations that change its course: starting it, and guiding or pausing it for an account.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "migration/journal.hpp"
#include "migration/retirement.hpp"

namespace vm {

struct MigrationView {
  bool enabled = true;
  Journal journal;
  bool requested = false;
  std::optional<std::string> email_hint;
};

// {enabled, journal, requested, email_hint}, in that order.
void to_json(json::Json& j, const MigrationView& view);

// The answer of one guided step: the view read after it, its phase ("waiting", "setting-up" or
// "complete"), a sentence for the user, and the editions installed and verified at that moment.
struct MigrationAdvance {
  MigrationView view;
  std::string phase;
  std::string message;
  std::vector<std::string> ready;
};

// {view, phase, message, ready}, in that order.
void to_json(json::Json& j, const MigrationAdvance& advance);

// The record as it stands, whether a move was asked for in this process, and the e-mail hint
// while a move is requested or started.
std::expected<MigrationView, std::string> migration_status();

// Starts the move when it has not started: inspects the old manager with `retirement`, then
// writes a fresh record with the products its saved purchases cover. A started move is only read.
std::expected<MigrationView, std::string> start_migration(LegacyRetirement& retirement);

// Binds the move to `account` (starting it first) or, with none, pauses it.
std::expected<MigrationView, std::string> set_guided_account(
    const std::optional<std::string>& account, LegacyRetirement& retirement);

// The address is not empty and the move is guided for exactly it.
bool is_guided_account(const Journal& journal, std::string_view email);

// "{} could not be confirmed for automatic setup. ..." with the edition's display name.
std::string unconfirmed_product_message(std::string_view slug);

}  // namespace vm
