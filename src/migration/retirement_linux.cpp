#include "migration/retirement_linux.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "migration/legacy_values.hpp"
#include "platform/authenticode.hpp"
#include "platform/environment.hpp"
#include "platform/legacy_retirement.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell_links.hpp"

namespace vm {
namespace fs = std::filesystem;
namespace text = retirement_text;
using json::Json;
using platform::Hive;
using platform::RegistryValue;
using platform::ValueType;

namespace {

// The files of the retirement beside and inside the old manager's folder are read as files another
// program may have put there: only regular files, never waited on, and never beyond these sizes.
// An undo record holds a few registry values and the shortcuts' bytes in Base64. One is written
// only up to a quarter of what is read, so that a later run always reads it back, also once a
// roll-back has saved it again in its own layout.
constexpr std::size_t kRecordMaxBytes = std::size_t{64} << 20;
constexpr std::size_t kRecordWriteMaxBytes = kRecordMaxBytes / 4;
// A receipt names one folder.
constexpr std::size_t kReceiptMaxBytes = 64 * 1024;

// A failure that ends the run with its message, as a terminating error ends the script.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string_view message) {
  throw Failure{std::string(message)};
}

std::string path_text(const fs::path& p) {
  return p.string();
}

// Made absolute and normalised, trailing "/" trimmed.
std::string full_path(const fs::path& p) {
  std::string s = path_text(fs::absolute(p).lexically_normal());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A file (not a folder), as Test-Path -PathType Leaf sees it.
bool is_file(const fs::path& p) {
  std::error_code ec;
  const fs::file_status s = fs::symlink_status(p, ec);
  return fs::exists(s) && !fs::is_directory(s);
}

// True when `value` starts the program `exe`: equal to its path, or its path in double quotes,
// alone or followed by a blank (letter case ignored).
bool starts_manager(std::string_view value, std::string_view exe) {
  const std::string v = ascii_lower(value);
  const std::string e = ascii_lower(exe);
  const std::string quoted = "\"" + e + "\"";
  return v == e || v == quoted || v.starts_with(quoted + " ");
}

// A registry value's data as the record keeps it.
Json value_json(const RegistryValue& v) {
  switch (v.type()) {
    case ValueType::String:
    case ValueType::ExpandString:
      return v.as_string().value_or("");
    case ValueType::MultiString:
      return v.as_multi_string().value_or(std::vector<std::string>{});
    case ValueType::Dword:
      if (auto n = v.as_dword()) return *n;
      break;
    case ValueType::Qword:
      if (auto n = v.as_qword()) return *n;
      break;
    default:
      break;
  }
  Json bytes = Json::array();
  for (std::uint8_t b : v.data()) bytes.push_back(b);
  return bytes;
}

// The value a record entry describes; none when its kind and data do not fit together.
std::optional<RegistryValue> value_from_json(std::string_view kind, const Json& data) {
  if (kind == "String" && data.is_string()) return RegistryValue::string(data.get<std::string>());
  if (kind == "ExpandString" && data.is_string()) {
    return RegistryValue::expand_string(data.get<std::string>());
  }
  if (kind == "MultiString" && data.is_array()) {
    std::vector<std::string> items;
    for (const Json& item : data) {
      if (!item.is_string()) return std::nullopt;
      items.push_back(item.get<std::string>());
    }
    return RegistryValue::multi_string(items);
  }
  if (kind == "DWord" && data.is_number_unsigned() && data.get<std::uint64_t>() <= UINT32_MAX) {
    return RegistryValue::dword(static_cast<std::uint32_t>(data.get<std::uint64_t>()));
  }
  if (kind == "QWord" && data.is_number_unsigned()) {
    return RegistryValue::qword(data.get<std::uint64_t>());
  }
  if (data.is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const Json& b : data) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    if (kind == "Binary") return RegistryValue::binary(std::move(bytes));
    if (kind == "None") return RegistryValue::raw(ValueType::None, std::move(bytes));
  }
  return std::nullopt;
}

// Whether a roll-back may have stopped while it wrote the registration back, as the undo record
// at `path` tells: the record is there, reads as a JSON object, says "prepared", and the backup of
// the folder it names holds no receipt. A roll-back takes the receipt away before it moves or
// writes anything back, so beside a receipt the retirement is complete and no roll-back has
// begun.
bool roll_back_unfinished(const fs::path& path) {
  if (!exists_no_follow(path)) return false;
  auto bytes = files::read_outside_file(path, kRecordMaxBytes);
  if (!bytes) return false;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("phase") ||
      (*parsed)["phase"] != "prepared" || !parsed->contains("original") ||
      !(*parsed)["original"].is_string()) {
    return false;
  }
  const std::string backup = (*parsed)["original"].get<std::string>() + std::string(kBackupSuffix);
  return !exists_no_follow(fs::path(backup) / kReceiptName);
}

std::string registry_message(const platform::RegistryError& e) {
  return e.message;
}

class Work {
 public:
  Work(platform::Registry& registry, const platform::ProcessTable& processes,
       const SignatureCheck& signatures, const RetirementPlaces& places,
       const LinuxRetirement::ChangeHook& hook)
      : registry_(registry),
        processes_(processes),
        signatures_(signatures),
        places_(places),
        hook_(hook) {}

  // Invoke-LegacyMigration; answers the run's output.
  std::string invoke(bool removal);

 private:
  void changed(std::string_view point) {
    if (!hook_) return;
    if (auto r = hook_(point); !r) fail(r.error());
  }

  std::string resolve_root(std::string_view path);
  std::string assert_tree(const fs::path& folder);
  void move_tree(const std::string& folder, const std::string& expected, const std::string& backup);
  void assert_signature(const fs::path& exe);
  void save_transaction(const fs::path& path, std::string_view bytes);
  void restore_transaction(const std::string& folder, const std::string& backup,
                           const fs::path& record_path, Json record);

  std::vector<fs::path> link_places() const {
    std::vector<fs::path> out;
    for (const fs::path& dir : {places_.programs_folder, places_.desktop_folder}) {
      if (!dir.empty()) out.push_back(dir / places_.link_name);
    }
    return out;
  }

  platform::Registry& registry_;
  const platform::ProcessTable& processes_;
  const SignatureCheck& signatures_;
  const RetirementPlaces& places_;
  const LinuxRetirement::ChangeHook& hook_;
};

// Resolve-LegacyManagerRoot
std::string Work::resolve_root(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) fail(text::kLocationInvalid);
  const std::string folder = full_path(fs::path(path));
  const std::string last = path_text(fs::path(folder).filename());
  if (!ascii_iequals(last, kOldManagerApp)) fail(text::kNotDedicated);
  const std::string folder_lower = ascii_lower(folder);
  for (const fs::path& guarded : places_.guarded_folders) {
    if (guarded.empty()) continue;
    const std::string g = ascii_lower(full_path(guarded));
    if (g == folder_lower || g.starts_with(folder_lower + "/")) fail(text::kIncludesUserFolder);
  }
  return folder;
}

// Assert-MigrationTree
std::string Work::assert_tree(const fs::path& folder) {
  const std::string full = full_path(folder);
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(full, ec);
  if (!fs::exists(own)) fail(fmt::format("Cannot find path '{}' because it does not exist.", full));
  const bool is_folder =
      fs::is_symlink(own) ? fs::is_directory(fs::status(full, ec)) : fs::is_directory(own);
  if (!is_folder) fail(text::kNotAFolder);
  for (fs::path p = full; !p.empty(); p = p.parent_path()) {
    if (fs::is_symlink(fs::symlink_status(p, ec))) fail(text::kLinkedFolder);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> stack{full};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status s = it->symlink_status(ec);
      if (fs::is_symlink(s)) fail(text::kLinkedInside);
      if (fs::is_directory(s)) stack.push_back(it->path());
    }
    if (ec) fail(ec.message());
  }
  return full;
}

// Move-MigrationTree
void Work::move_tree(const std::string& folder, const std::string& expected,
                     const std::string& backup) {
  const std::string source = assert_tree(folder);
  const std::string backup_full = full_path(backup);
  if (!ascii_iequals(source, full_path(expected)) ||
      !ascii_iequals(path_text(fs::path(backup_full).parent_path()),
                     path_text(fs::path(source).parent_path())) ||
      !ascii_iequals(backup_full, source + std::string(kBackupSuffix))) {
    fail(text::kUnexpectedPath);
  }
  if (exists_no_follow(backup_full)) fail(text::kBackupExists);
  std::error_code ec;
  fs::rename(source, backup_full, ec);
  if (ec) fail(ec.message());
  (void)files::sync_folder(fs::path(source).parent_path());
}

// Assert-LegacyManagerSignature
void Work::assert_signature(const fs::path& exe) {
  auto sig = signatures_(exe);
  if (!sig) fail(sig.error());
  if (sig->status != platform::SignatureStatus::Valid) {
    fail(fmt::format(fmt::runtime(text::kSignatureUnverified),
                     platform::signature_status_name(sig->status)));
  }
  if (!legacy_signer_accepted(*sig)) fail(text::kUnknownPublisher);
}

// Save-MigrationTransaction: the record is flushed under path + ".tmp", then put in place; an
// existing record is kept as path + ".previous". The record's name always names a whole record.
// The receipt is written the same way. The ".tmp" and ".previous" files are made anew: whatever
// has their names (a stale copy, a FIFO, a link) is replaced, never opened.
void Work::save_transaction(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path_text(path) + ".tmp";
  const fs::path previous = path_text(path) + ".previous";
  if (auto written = files::write_fresh(tmp, bytes); !written) fail(written.error());
  std::error_code ec;
  if (exists_no_follow(path)) {
    fs::remove(previous, ec);
    if (::link(path.c_str(), previous.c_str()) != 0) {
      // A file system without hard links: a copy.
      auto kept = files::read_outside_file(path, kRecordMaxBytes);
      if (!kept) fail(kept.error());
      if (auto copied = files::write_fresh(previous, *kept); !copied) fail(copied.error());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) fail(ec.message());
  if (auto synced = files::sync_folder(path.parent_path()); !synced) fail(synced.error());
}

// Restore-MigrationTransaction
void Work::restore_transaction(const std::string& folder, const std::string& backup,
                               const fs::path& record_path, Json record) {
  const Json* version = record.contains("version") ? &record["version"] : nullptr;
  const Json* original = record.contains("original") ? &record["original"] : nullptr;
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      original == nullptr || !original->is_string() || original->get<std::string>() != folder ||
      backup != folder + std::string(kBackupSuffix)) {
    fail(text::kRecordMismatch);
  }
  const auto list = [&](const char* key) {
    const Json* v = record.contains(key) ? &record[key] : nullptr;
    if (v == nullptr || v->is_null()) return Json::array();
    return v->is_array() ? *v : Json::array({*v});
  };
  const Json links = list("links");
  const Json startup = list("startup");
  const Json registration = list("registration");

  const std::vector<fs::path> allowed = link_places();
  for (const Json& link : links) {
    const bool ok = link.is_object() && link.contains("path") && link["path"].is_string() &&
                    std::ranges::any_of(allowed, [&](const fs::path& p) {
                      return ascii_iequals(link["path"].get<std::string>(), path_text(p));
                    });
    if (!ok) fail(text::kUnexpectedShortcut);
  }
  const std::string exe = path_text(fs::path(folder) / kLegacyManagerExe);
  for (const Json& entry : startup) {
    const bool ok = entry.is_object() && entry.contains("value") && entry["value"].is_string() &&
                    starts_manager(entry["value"].get<std::string>(), exe);
    if (!ok) fail(text::kUnexpectedStartup);
  }

  const bool from_backup = exists_no_follow(backup);
  const std::string source = from_backup ? backup : folder;
  assert_tree(source);
  assert_signature(fs::path(source) / kLegacyManagerExe);
  std::error_code ec;
  if (from_backup) {
    if (exists_no_follow(folder)) fail(text::kBothFolders);
    // What the retirement itself wrote into the backup does not go back into the program folder.
    // The receipt goes first: while it is there, a later run takes the retirement for complete.
    const std::string receipt_tmp = std::string(kReceiptName) + ".tmp";
    for (std::string_view name :
         {std::string_view(kReceiptName), std::string_view(receipt_tmp), kRegistrationCopyName}) {
      fs::remove(fs::path(backup) / name, ec);
      if (ec) fail(ec.message());
    }
    fs::rename(backup, folder, ec);
    if (ec) fail(ec.message());
    (void)files::sync_folder(fs::path(folder).parent_path());
    changed(change_point::kFolderRestored);
  }

  if (auto r = registry_.create_key(Hive::CurrentUser, kLegacyUninstallKey); !r) {
    fail(registry_message(r.error()));
  }
  // The name and the publisher go back last: until the key holds every other value again, it does
  // not read as a registration, and a run after a crash here finishes the roll-back from the
  // record.
  std::vector<std::pair<std::string, RegistryValue>> values;
  for (const Json& entry : registration) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("kind") || !entry["kind"].is_string() || !entry.contains("value")) {
      fail(text::kRecordMismatch);
    }
    auto value = value_from_json(entry["kind"].get<std::string>(), entry["value"]);
    if (!value) fail(text::kRecordMismatch);
    values.emplace_back(entry["name"].get<std::string>(), std::move(*value));
  }
  const auto identifies = [](const auto& named) {
    return ascii_iequals(named.first, "DisplayName") || ascii_iequals(named.first, "Publisher");
  };
  std::ranges::stable_partition(values, [&](const auto& named) { return !identifies(named); });
  for (const auto& [name, value] : values) {
    if (auto r = registry_.write_value(Hive::CurrentUser, kLegacyUninstallKey, name, value); !r) {
      fail(registry_message(r.error()));
    }
  }
  changed(change_point::kRegistrationRestored);

  for (const Json& link : links) {
    const Json& b64 = link.contains("bytes") ? link["bytes"] : Json();
    const auto bytes = b64.is_string() ? base64_decode(b64.get<std::string>()) : std::nullopt;
    if (!bytes) fail(text::kUnexpectedShortcut);
    if (auto w = files::write_atomic(link["path"].get<std::string>(), *bytes,
                                     files::TempName::AppendTmp);
        !w) {
      fail(w.error());
    }
  }
  changed(change_point::kShortcutsRestored);

  if (!startup.empty()) {
    if (auto r = registry_.create_key(Hive::CurrentUser, kLegacyRunKey); !r) {
      fail(registry_message(r.error()));
    }
    for (const Json& entry : startup) {
      const std::string kind = entry.contains("kind") && entry["kind"].is_string()
                                   ? entry["kind"].get<std::string>()
                                   : "";
      const std::string value = entry["value"].get<std::string>();
      const RegistryValue v = kind == "ExpandString" ? RegistryValue::expand_string(value)
                                                     : RegistryValue::string(value);
      if (!entry.contains("name") || !entry["name"].is_string()) fail(text::kUnexpectedStartup);
      if (auto r = registry_.write_value(Hive::CurrentUser, kLegacyRunKey,
                                         entry["name"].get<std::string>(), v);
          !r) {
        fail(registry_message(r.error()));
      }
    }
    changed(change_point::kStartupRestored);
  }

  record["phase"] = "rolled-back";
  save_transaction(record_path, record.dump(2));
  changed(change_point::kRecordRolledBack);
}

std::string Work::invoke(bool removal) {
  // 1
  const std::string default_root = resolve_root(path_text(places_.local_app_data / kOldManagerApp));
  const fs::path record_path = default_root + std::string(kTransactionSuffix);

  // 2
  std::optional<std::vector<std::pair<std::string, RegistryValue>>> registration;
  auto key = registry_.key_exists(Hive::CurrentUser, kLegacyUninstallKey);
  if (!key) fail(registry_message(key.error()));
  const bool key_present = *key;
  std::optional<std::string> install_location;
  if (key_present) {
    auto names = registry_.value_names(Hive::CurrentUser, kLegacyUninstallKey);
    if (!names) fail(registry_message(names.error()));
    registration.emplace();
    for (const std::string& name : *names) {
      auto v = registry_.read_value(Hive::CurrentUser, kLegacyUninstallKey, name);
      if (!v) fail(registry_message(v.error()));
      registration->emplace_back(name, *v);
    }
    const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : *registration) {
        if (ascii_iequals(n, name)) return v.as_text();
      }
      return std::nullopt;
    };
    const bool recognised =
        text_of("DisplayName") == kLegacyDisplayName && text_of("Publisher") == kLegacyPublisher;
    install_location = text_of("InstallLocation");
    const bool unfinished = roll_back_unfinished(record_path);
    if (recognised && (install_location || !unfinished)) {
      install_location = install_location.value_or("");
    } else if (unfinished) {
      // A roll-back that stopped while it wrote the registration back leaves the key partly
      // written (one written by an earlier version may even hold the name and the publisher but
      // no location yet); the undo record still says "prepared" and holds every value, so the
      // key is not read as a registration and the roll-back of the interrupted retirement (below)
      // finishes from the record. Beside a completed retirement, a key there is read as it is.
      registration.reset();
      install_location.reset();
    } else {
      fail(text::kRegistrationUnverified);
    }
  }

  // 3
  std::string root = registration ? resolve_root(*install_location) : default_root;

  // 4
  std::optional<Json> pending;
  if (exists_no_follow(record_path)) {
    // Anything but a regular file in the record's place (a FIFO, a folder) cannot be read either.
    auto bytes = files::read_outside_file(record_path, kRecordMaxBytes);
    if (!bytes) fail(text::kRecordUnreadable);
    auto parsed = json::parse_strict(*bytes);
    if (!parsed) fail(text::kRecordUnreadable);
    const Json& r = *parsed;
    const bool valid = r.is_object() && r.contains("version") && r["version"].is_number_integer() &&
                       r["version"].get<std::int64_t>() == 1 && r.contains("phase") &&
                       r["phase"].is_string() &&
                       (r["phase"] == "prepared" || r["phase"] == "rolled-back") &&
                       r.contains("original") && r["original"].is_string();
    if (!valid) fail(text::kRecordInvalid);
    const std::string original = r["original"].get<std::string>();
    const std::string resolved = resolve_root(original);
    if (resolved != original || (registration && !ascii_iequals(resolved, root))) {
      fail(text::kLocationChanged);
    }
    root = resolved;
    pending = std::move(*parsed);
  }

  // 5
  if (!ascii_iequals(root, default_root) &&
      (exists_no_follow(default_root) ||
       exists_no_follow(default_root + std::string(kBackupSuffix)))) {
    fail(text::kSecondInstallation);
  }

  // 6
  const std::string backup = root + std::string(kBackupSuffix);
  const fs::path receipt = fs::path(backup) / kReceiptName;

  // 7 (the drive of the folder is the root folder, always there)
  if (!exists_no_follow(root) && !exists_no_follow(backup) && !pending) {
    return registration ? std::string(kLegacyExecutableMissing) + "\n" : std::string();
  }

  // 8. A receipt that is not JSON at all (empty, or cut short by a crash while an earlier version
  // wrote it in place) proves nothing: it counts as missing, and the retirement is rolled back from
  // the undo record below. One that cannot be read (such as a FIFO or a folder in its place, which
  // no retirement leaves) is no proof of either, and is left to support.
  if (!exists_no_follow(root) && !key_present && exists_no_follow(receipt)) {
    auto bytes = files::read_outside_file(receipt, kReceiptMaxBytes);
    if (!bytes) fail(text::kPreviousNeedsReview);
    if (auto parsed = json::parse_strict(*bytes)) {
      if (parsed->is_object() && parsed->contains("complete") && (*parsed)["complete"] == true &&
          parsed->contains("original") && (*parsed)["original"] == root) {
        return {};
      }
      fail(text::kPreviousNeedsReview);
    }
  }

  // 9
  if (pending && (*pending)["phase"] == "prepared") {
    restore_transaction(root, backup, record_path, *pending);
    fail(text::kInterruptedRecovered);
  }

  // 10
  assert_tree(root);

  // 11
  if (!registration || !ascii_iequals(resolve_root(*install_location), root)) {
    fail(text::kRegistrationMismatch);
  }

  // 12
  auto running = processes_.running_processes();
  if (!running) fail(running.error());
  for (const platform::RunningProcess& p : *running) {
    if (ascii_iequals(p.exe_name, kLegacyManagerExe) || ascii_iequals(p.exe_name, kOldManagerApp)) {
      fail(text::kManagerRunning);
    }
  }

  // 13
  const fs::path exe = fs::path(root) / kLegacyManagerExe;
  if (!is_file(exe)) {
    if (exists_no_follow(backup) || pending) fail(text::kRecoveryFilesReview);
    return std::string(kLegacyExecutableMissing) + "\n";
  }

  // 14
  assert_signature(exe);

  // 15
  std::vector<fs::path> shortcuts;
  for (const fs::path& link : link_places()) {
    if (!is_file(link)) continue;
    auto target = platform::shell_link_target(link);
    if (!target || !ascii_iequals(path_text(*target), path_text(exe)))
      fail(text::kShortcutElsewhere);
    shortcuts.push_back(link);
  }

  // 16
  if (!removal) return {};

  // 17
  Json links = Json::array();
  for (const fs::path& link : shortcuts) {
    auto bytes = files::read_outside_file(link, platform::kShellLinkMaxBytes);
    if (!bytes) fail(bytes.error());
    links.push_back(Json{{"path", path_text(link)}, {"bytes", base64_encode(*bytes)}});
  }
  Json startup = Json::array();
  auto run_key = registry_.key_exists(Hive::CurrentUser, kLegacyRunKey);
  if (!run_key) fail(registry_message(run_key.error()));
  if (*run_key) {
    auto names = registry_.value_names(Hive::CurrentUser, kLegacyRunKey);
    if (!names) fail(registry_message(names.error()));
    for (const std::string& name : *names) {
      auto v = registry_.read_value(Hive::CurrentUser, kLegacyRunKey, name);
      if (!v) fail(registry_message(v.error()));
      const auto value = v->as_text();
      if (!value || !starts_manager(*value, path_text(exe))) continue;
      startup.push_back(Json{{"name", name},
                             {"kind", std::string(platform::value_type_name(v->type()))},
                             {"value", *value}});
    }
  }
  Json values = Json::array();
  for (const auto& [name, v] : *registration) {
    values.push_back(Json{{"name", name},
                          {"kind", std::string(platform::value_type_name(v.type()))},
                          {"value", value_json(v)}});
  }

  // 18
  Json record = Json{{"version", 1},           {"original", root}, {"phase", "prepared"},
                     {"registration", values}, {"links", links},   {"startup", startup}};
  const std::string record_bytes = record.dump(2);
  // Only a record that a later run can read back.
  if (record_bytes.size() > kRecordWriteMaxBytes) {
    fail(
        fmt::format("The migration recovery record would be larger than {} MiB. All files have "
                    "been kept.",
                    kRecordWriteMaxBytes >> 20));
  }
  save_transaction(record_path, record_bytes);
  changed(change_point::kRecordSaved);

  // 19
  move_tree(root, root, backup);
  changed(change_point::kMoved);

  // 20
  try {
    Json copy = Json::object();
    for (const auto& [name, v] : *registration) {
      if (!name.starts_with("PS")) copy[name] = value_json(v);
    }
    // Only into a regular file (or a new one): a FIFO or a link there fails at once.
    const fs::path copy_path = fs::path(backup) / kRegistrationCopyName;
    if (auto w = files::write_direct(copy_path, copy.dump(2)); !w) {
      fail(fmt::format("{}: {}", path_text(copy_path), w.error()));
    }
    changed(change_point::kRegistrationCopied);
    for (const fs::path& link : shortcuts) {
      std::error_code ec;
      if (!fs::remove(link, ec) || ec) fail(ec ? ec.message() : "the shortcut is not there");
      changed(change_point::kShortcutRemoved);
    }
    for (const Json& entry : startup) {
      if (auto r = registry_.delete_value(Hive::CurrentUser, kLegacyRunKey,
                                          entry["name"].get<std::string>());
          !r) {
        fail(registry_message(r.error()));
      }
      changed(change_point::kRunValueRemoved);
    }
    if (auto r = registry_.delete_tree(Hive::CurrentUser, kLegacyUninstallKey); !r) {
      fail(registry_message(r.error()));
    }
    changed(change_point::kRegistrationRemoved);
    // Whole or not at all, as the undo record: flushed under a temporary name, then renamed.
    save_transaction(receipt, Json{{"complete", true}, {"original", root}}.dump(2));
    changed(change_point::kReceiptWritten);
  } catch (const Failure&) {
    // 21
    restore_transaction(root, backup, record_path, record);
    throw;
  }
  return {};
}

}  // namespace

RetirementPlaces RetirementPlaces::from_system() {
  RetirementPlaces places;
  places.local_app_data = platform::local_app_data_folder();
  places.guarded_folders = {platform::user_profile_folder(), platform::roaming_app_data_folder(),
                            platform::local_app_data_folder()};
  if (auto root = platform::system_root()) places.guarded_folders.emplace_back(*root);
  places.programs_folder = platform::programs_folder();
  places.desktop_folder = platform::desktop_folder().value_or(fs::path());
  places.link_name = platform::shell_link_file_name(kOldManagerApp);
  return places;
}

LinuxRetirement::LinuxRetirement(platform::Registry& registry,
                                 const platform::ProcessTable& processes, SignatureCheck signatures,
                                 RetirementPlaces places, ChangeHook hook)
    : registry_(registry),
      processes_(processes),
      signatures_(std::move(signatures)),
      places_(std::move(places)),
      hook_(std::move(hook)) {}

std::expected<std::string, std::string> LinuxRetirement::run(bool removal) {
  try {
    return Work(registry_, processes_, signatures_, places_, hook_).invoke(removal);
  } catch (const Failure& f) {
    return std::unexpected(f.message + "\n");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()) + "\n");
  }
}

std::unique_ptr<LegacyRetirement> make_legacy_retirement(
    platform::Registry& registry, const platform::ProcessTable& processes,
    const platform::Authenticode& authenticode) {
  // The old manager's program file is checked by the given Authenticode reader, reported in
  // Windows' terms as the script reads them.
  return std::make_unique<LinuxRetirement>(
      registry, processes,
      [&authenticode](const fs::path& exe) { return authenticode.file_signature(exe); },
      RetirementPlaces::from_system());
}

}  // namespace vm
