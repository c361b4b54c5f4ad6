/*
 * Runs the checks that allow the old manager to be retired: purchase ownership through the shop
 * library, and whether the installed edition is the new Manager's. `verify_installed_product`
 * chains four sources in a fixed order (the migration table row, the Manager's install record, the
 * Apps-and-features entry, and the edition marker in the app's install config) and returns the
 * text of the first one that fails. When all agree, it hashes the app's executable into a `Proof`.
 * `is_product_ready` and `ready_products` reduce that check to yes or no, and the two file helpers
 * read the inputs it uses.
 */
#include "migration/verification.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/unix_time.hpp"
#include "base/utf8.hpp"
#include "install/app_versions.hpp"
#include "install/arp.hpp"
#include "install/edition_marker.hpp"
#include "install/feed_source.hpp"
#include "install/fixed_values.hpp"
#include "install/registry.hpp"
#include "platform/shell_links.hpp"

namespace vm {

namespace fs = std::filesystem;

namespace {

// Size of the buffer for each `read` while hashing; file size is not limited.
constexpr std::size_t kHashChunk = 64 * 1024;

// Lets `unique_ptr` free the OpenSSL context on every return path, including the early error
// returns in the hash loop.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::expected<Proof, std::string> verify_installed_product(const platform::Registry& registry,
                                                           std::string_view slug) {
  auto row = migration_product(slug);
  if (!row) return std::unexpected(std::move(row.error()));
  // No record means this Manager did not install the product, which is reported before the
  // registry is read.
  const std::optional<install::InstalledProduct> record = install::find_installed(slug);
  if (!record) return std::unexpected(std::string(kInstallThroughManagerText));
  const std::optional<install::InstalledApp> entry =
      install::read_app_uninstall_entry(registry, row->app);
  if (!entry) return std::unexpected(std::string(kInstallationMissingText));
  const fs::path folder(entry->dir);
  // Any read or parse failure of the config becomes the settings-unreadable text and not the
  // system's error.
  auto config = read_json_file(folder / fs::path(std::string(install::kInstallConfigFile)));
  if (!config) return std::unexpected(std::move(config.error()));
  const std::optional<install::EditionMarker> marker = install::edition_marker_of(*config);
  // All four must hold. Example: record version "2.1" with an entry version "2.0" fails even with
  // a marker that serves the slug. Only the presence of the record's `sha256` is checked; its
  // value is never compared.
  const bool confirmed = record->kind == "app" && record->version == entry->version &&
                         record->sha256.has_value() && marker && marker->serves(slug);
  if (!confirmed) return std::unexpected(std::string(kEditionNotConfirmedText));
  // The time is taken before hashing, so the proof's time is when the checks passed, not when the
  // hash finished.
  const std::uint64_t at = unix_now();
  auto hash = hash_file_sha256(install::app_exe_path(folder, row->app));
  if (!hash) return std::unexpected(std::move(hash.error()));
  return Proof{at, entry->version, std::move(*hash)};
}

std::expected<void, std::string> check_library_ownership(const shop::Library& library,
                                                         std::string_view slug,
                                                         std::string_view app) {
  for (const shop::LibraryItem& item : library.items) {
    // Items for another slug, items without an install source, and sources naming another app are
    // skipped.
    if (item.product.slug != slug || !item.install || item.install->app != app) continue;
    // A refused source is passed over; a later item may still prove the purchase.
    if (install::check_feed_source(*item.install)) return {};
  }
  return std::unexpected(std::string(kPurchaseNotLinkedText));
}

bool owns_migration_product(const shop::Library& library, std::string_view slug) {
  auto row = migration_product(slug);
  // A slug missing from the table answers false without searching the library.
  return row && check_library_ownership(library, slug, row->app).has_value();
}

bool is_product_ready(const platform::Registry& registry, std::string_view slug) {
  // The failure text is discarded; callers that need the reason call `verify_installed_product`.
  return verify_installed_product(registry, slug).has_value();
}

std::vector<std::string> ready_products(const platform::Registry& registry,
                                        const std::vector<std::string>& slugs) {
  std::vector<std::string> ready;
  for (const std::string& slug : slugs) {
    // Input order is kept, and a slug listed twice is tested and returned twice.
    if (is_product_ready(registry, slug)) ready.push_back(slug);
  }
  return ready;
}

std::expected<std::string, std::string> hash_file_sha256(const fs::path& path) {
  // An open failure is reported with the fixed unreadable-app text, while a failed read below
  // returns the system's error text.
  auto fd = files::open_outside_file(path);
  if (!fd) return std::unexpected(std::string(kInstalledAppUnreadableText));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("could not start a SHA-256"));
  }
  std::vector<unsigned char> buffer(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(files::os_error_text(errno));
    }
    // End of file; an empty file yields the digest of zero bytes.
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(std::string("could not compute a SHA-256"));
    }
  }
  // The buffer is sized for the largest digest; `len` receives 32 for SHA-256, giving 64 hex
  // digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &len) != 1) {
    return std::unexpected(std::string("could not compute a SHA-256"));
  }
  return hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

std::expected<json::Json, std::string> read_json_file(const fs::path& path) {
  // The install-config size cap applies to any path passed here.
  auto text = files::read_outside_file(path, install::kInstallConfigMaxBytes);
  if (!text) return std::unexpected(std::string(kAppSettingsUnreadableText));
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::unexpected(std::string(kAppSettingsUnreadableText));
  return std::move(*parsed);
}

std::expected<std::string, std::string> exe_path_text() {
  auto file = platform::program_file();
  if (!file) return std::unexpected(std::move(file.error()));
  return display_path(*file);
}

}  // namespace vm
