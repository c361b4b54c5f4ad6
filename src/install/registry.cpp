/*
 * Keeps the installed-products registry on disk only: every read parses installed.json afresh, and
 * every change writes the whole list back through an atomic replace using an appended .tmp name.
 * modify_installed is the single load-change-save path, and upsert_installed and remove_installed
 * are built on it, while save_installed writes without loading. A function-local mutex orders
 * these writers within the process. Reads take no lock, so a read running beside a save may see
 * the file from before or after it.
 */
#include "install/registry.hpp"

#include <algorithm>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/files.hpp"

namespace vm::install {
namespace {

// A function-local static, so the mutex exists on first use whatever order other files' statics
// are initialized in.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Callers must already hold registry_mutex; std::mutex is not recursive, and modify_installed
// holds it across its load and this save.
std::expected<void, std::string> save_unlocked(const std::vector<InstalledProduct>& products) {
  return files::write_atomic(installed_json_path(), installed_text(products),
                             files::TempName::AppendTmp);
}

// Removes every match, not just the first, so duplicate slugs in the file collapse on the next
// upsert or remove.
void drop_slug(std::vector<InstalledProduct>& products, std::string_view slug) {
  std::erase_if(products, [slug](const InstalledProduct& p) { return p.slug == slug; });
}

}  // namespace

// slug, version, path and installed_at are required; kind falls back to installer and both lists
// to empty, so records written without them still read.
InstalledProduct InstalledProduct::read(const json::Obj& o) {
  InstalledProduct p;
  p.slug = o.req<std::string>("slug");
  p.version = o.req<std::string>("version");
  p.kind = o.or_default<std::string>("kind", "installer");
  p.sim = o.opt<std::string>("sim");
  p.target = o.opt<std::string>("target");
  p.placed = o.or_default<std::vector<std::string>>("placed", {});
  p.uninstall = o.or_default<std::vector<std::string>>("uninstall", {});
  p.path = o.req<std::string>("path");
  p.sha256 = o.opt<std::string>("sha256");
  p.installed_at = o.req<std::uint64_t>("installed_at");
  p.app = o.opt<std::string>("app");
  p.quiet_args = o.opt<std::string>("quiet_args");
  return p;
}

void to_json(json::Json& j, const InstalledProduct& p) {
  j = json::Json::object();
  j["slug"] = p.slug;
  j["version"] = p.version;
  j["kind"] = p.kind;
  j["sim"] = json::or_null(p.sim);
  j["target"] = json::or_null(p.target);
  j["placed"] = p.placed;
  j["uninstall"] = p.uninstall;
  j["path"] = p.path;
  j["sha256"] = json::or_null(p.sha256);
  j["installed_at"] = p.installed_at;
  j["app"] = json::or_null(p.app);
  j["quiet_args"] = json::or_null(p.quiet_args);
}

InstalledFile InstalledFile::read(const json::Obj& o) {
  return InstalledFile{o.req<std::vector<InstalledProduct>>("products")};
}

std::filesystem::path installed_json_path() {
  return data_dir() / "installed.json";
}

// A read error becomes the error text; on success the product list is moved out of the parsed
// file.
std::expected<std::vector<InstalledProduct>, std::string> parse_installed(std::string_view text) {
  auto file = json::read_text<InstalledFile>(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->products);
}

std::string installed_text(const std::vector<InstalledProduct>& products) {
  json::Json doc = json::Json::object();
  doc["products"] = json::Json::array();
  for (const InstalledProduct& p : products) doc["products"].push_back(p);
  return json::dump_pretty(doc);
}

// A read failure and a parse failure both give an empty list, so a change made through
// modify_installed afterwards writes back only what that change produces.
std::vector<InstalledProduct> load_installed() {
  auto bytes = files::read_file(installed_json_path());
  if (!bytes) return {};
  auto products = parse_installed(*bytes);
  if (!products) return {};
  return std::move(*products);
}

// Loads the whole file on each call; the range-for keeps the temporary vector alive and binds a
// mutable reference, so the match can be moved out.
std::optional<InstalledProduct> find_installed(std::string_view slug) {
  for (InstalledProduct& p : load_installed()) {
    if (p.slug == slug) return std::move(p);
  }
  return std::nullopt;
}

std::expected<void, std::string> save_installed(const std::vector<InstalledProduct>& products) {
  std::lock_guard lock(registry_mutex());
  return save_unlocked(products);
}

// The lock spans load, change and save, so two concurrent calls apply one after the other and
// neither loses the other's change; change runs under the lock, which is why it must not wait.
std::expected<void, std::string> modify_installed(
    const std::function<void(std::vector<InstalledProduct>&)>& change) {
  std::lock_guard lock(registry_mutex());
  std::vector<InstalledProduct> products = load_installed();
  change(products);
  return save_unlocked(products);
}

// Drop then append moves an updated record to the end: upserting b into [a, b, c] gives [a, c, b].
std::expected<void, std::string> upsert_installed(const InstalledProduct& record) {
  return modify_installed([&record](std::vector<InstalledProduct>& products) {
    drop_slug(products, record.slug);
    products.push_back(record);
  });
}

std::expected<void, std::string> remove_installed(std::string_view slug) {
  return modify_installed(
      [slug](std::vector<InstalledProduct>& products) { drop_slug(products, slug); });
}

}  // namespace vm::install
