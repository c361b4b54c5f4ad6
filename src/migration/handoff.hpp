#pragma once
// The hand-off from the old manager: the nonce it passes on the command line and two
// process-lifetime flags. None of it is stored on disk; nothing clears it once set.
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vm {
class App;

// Keeps the nonce of "--legacy-migration ... --migration-nonce <64 hex>" (in any order), replacing
// an earlier one. Anything else leaves the kept nonce alone.
void capture_migration_args(const std::vector<std::string>& args);

// The nonce captured so far.
std::optional<std::string> migration_nonce();

// True when a nonce was captured or the process's own arguments hold "--legacy-migration".
bool legacy_migration_launch();
// Start-up records the process's own arguments for `legacy_migration_launch`.
void remember_process_args(const std::vector<std::string>& args);

extern std::atomic<bool> migration_requested;
extern std::atomic<bool> handoff_ready;

// Writes "legacy-handoff-ready.json" when a nonce was captured, then sets `handoff_ready`.
std::expected<void, std::string> write_handoff_ready();

// Sends "migration-handoff" with a null payload to the window.
std::expected<void, std::string> emit_migration_handoff(App& app);

// Forgets everything (tests only).
void reset_handoff_state_for_tests();

}  // namespace vm
