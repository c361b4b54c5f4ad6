/*
 * Keeps the process's migration hand-off state: a nonce taken from a "--legacy-migration" launch,
 * whether the process's own arguments carried that flag, and two atomic flags. The nonce and
 * own-flag live in one function-local static behind a mutex, so capture, remember and the readers
 * may run on different threads, while the atomics are used without it. write_handoff_ready reads
 * the nonce through migration_nonce, so capture_migration_args must run first for the ready file
 * to be written.
 */
#include "migration/handoff.hpp"

#include <algorithm>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "lib/app.hpp"

namespace vm {
namespace {

struct HandoffState {
  std::mutex mutex;
  std::optional<std::string> nonce;
  bool own_legacy_flag = false;
};

HandoffState& state() {
  static HandoffState s;
  return s;
}

bool is_nonce(const std::string& s) {
  // Exactly 64 hex digits in either case; a 63-digit value or one holding "g" fails.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::atomic<bool> migration_requested{false};
std::atomic<bool> handoff_ready{false};

void capture_migration_args(const std::vector<std::string>& args) {
  // The flag may sit anywhere in the list, before or after the nonce pair; without it no nonce is
  // kept.
  if (std::find(args.begin(), args.end(), "--legacy-migration") == args.end()) return;
  if (args.size() <= 1) return;
  // Stopping at i + 1 keeps args[i + 1] in range, so a final "--migration-nonce" with no value is
  // passed over.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--migration-nonce") continue;
    // Only the first usable occurrence counts, valid or not.
    if (!is_nonce(args[i + 1])) return;
    std::lock_guard lock(state().mutex);
    state().nonce = args[i + 1];
    return;
  }
}

std::optional<std::string> migration_nonce() {
  std::lock_guard lock(state().mutex);
  return state().nonce;
}

void remember_process_args(const std::vector<std::string>& args) {
  const bool flag = std::find(args.begin(), args.end(), "--legacy-migration") != args.end();
  std::lock_guard lock(state().mutex);
  state().own_legacy_flag = flag;
}

bool legacy_migration_launch() {
  std::lock_guard lock(state().mutex);
  return state().nonce.has_value() || state().own_legacy_flag;
}

std::expected<void, std::string> write_handoff_ready() {
  // Without a nonce no file is written, yet handoff_ready is still set.
  if (auto nonce = migration_nonce()) {
    json::Json doc = json::Json::object();
    doc["nonce"] = *nonce;
    doc["ready"] = true;
    auto written =
        files::write_direct(data_dir() / "legacy-handoff-ready.json", json::dump_compact(doc));
    // A failed write returns before handoff_ready is set, so the flag turns true only after the
    // write reported success.
    if (!written) return written;
  }
  handoff_ready = true;
  return {};
}

std::expected<void, std::string> emit_migration_handoff(App& app) {
  return app.shell().emit("migration-handoff", nullptr);
}

void reset_handoff_state_for_tests() {
  std::lock_guard lock(state().mutex);
  state().nonce.reset();
  state().own_legacy_flag = false;
  migration_requested = false;
  handoff_ready = false;
}

}  // namespace vm
