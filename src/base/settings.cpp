/*
 * Reads and writes the settings file as JSON. read maps a JSON object to Settings, settings_text
 * writes it back, and load_settings falls back to defaults when the file is missing or unparsable.
 * modify_settings runs load, change and save under one process-wide mutex so that concurrent
 * changes do not overwrite each other. The query functions give an absent value its default.
 */
#include "base/settings.hpp"

#include <mutex>

#include "base/data_dir.hpp"
#include "base/files.hpp"

namespace vm {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Settings Settings::read(const json::Obj& o) {
  Settings s;
  // "locations" must be an object of strings when present; null there is a wrong type.
  s.locations = o.or_default<std::map<std::string, std::string>>("locations", {});
  s.auto_update = o.opt<bool>("auto_update");
  s.close_to_tray = o.opt<bool>("close_to_tray");
  s.reporting = o.opt<bool>("reporting");
  s.install_id = o.opt<std::string>("install_id");
  s.setup_done = o.opt<bool>("setup_done");
  s.minimise_to_tray = o.opt<bool>("minimise_to_tray");
  return s;
}

std::string settings_text(const Settings& s) {
  json::Json doc = json::Json::object();
  json::Json locations = json::Json::object();
  for (const auto& [sim, folder] : s.locations) locations[sim] = folder;
  doc["locations"] = std::move(locations);
  doc["auto_update"] = json::or_null(s.auto_update);
  // The earlier name of the tray choice is never written; its value moves to "close_to_tray" so the
  // first save after an update does not lose the user's choice.
  doc["close_to_tray"] = json::or_null(s.close_to_tray ? s.close_to_tray : s.minimise_to_tray);
  doc["reporting"] = json::or_null(s.reporting);
  doc["install_id"] = json::or_null(s.install_id);
  doc["setup_done"] = json::or_null(s.setup_done);
  return json::dump_pretty(doc);
}

// Any parse failure yields default Settings, so a damaged file reads as all defaults with setup
// pending.
Settings parse_settings(std::string_view text) {
  auto read = json::read_text<Settings>(text);
  return read ? *read : Settings{};
}

Settings load_settings() {
  auto bytes = files::read_file(settings_path());
  if (!bytes) return Settings{};
  return parse_settings(*bytes);
}

// Takes no lock itself; a change that depends on the stored values goes through modify_settings.
std::expected<void, std::string> save_settings(const Settings& s) {
  return files::write_atomic(settings_path(), settings_text(s), files::TempName::AppendTmp);
}

std::expected<void, std::string> modify_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  Settings s = load_settings();
  change(s);
  return save_settings(s);
}

bool auto_update_enabled(const Settings& s) {
  return s.auto_update.value_or(true);
}
bool reporting_enabled(const Settings& s) {
  return s.reporting.value_or(true);
}
// A stored close_to_tray wins; otherwise the earlier key's value, else false.
bool close_to_tray_enabled(const Settings& s) {
  if (s.close_to_tray) return *s.close_to_tray;
  return s.minimise_to_tray.value_or(false);
}
// Absent or false counts as pending: only a stored true ends setup.
bool setup_pending(const Settings& s) {
  return s.setup_done != true;
}

// Each of these reads the file anew, so a value saved by modify_settings shows on the next call.
bool auto_update_enabled() {
  return auto_update_enabled(load_settings());
}
bool close_to_tray_enabled() {
  return close_to_tray_enabled(load_settings());
}
bool reporting_enabled() {
  return reporting_enabled(load_settings());
}
bool setup_pending() {
  return setup_pending(load_settings());
}

std::expected<void, std::string> save_close_to_tray(bool on) {
  return modify_settings([on](Settings& s) { s.close_to_tray = on; });
}

std::expected<void, std::string> mark_setup_done() {
  return modify_settings([](Settings& s) { s.setup_done = true; });
}

}  // namespace vm
