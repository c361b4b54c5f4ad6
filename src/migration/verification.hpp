#pragma once
// The checks a move makes before the old manager may go: the signed-in account owns the product,
// and the edition installed on this PC is the one this Manager installed (its record, its
// Apps-and-features entry and the edition marker its setup wrote agree). A verified edition yields
// a `Proof`. Nothing here changes a file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "migration/journal.hpp"
#include "platform/registry.hpp"
#include "shop/library.hpp"

namespace vm {

inline constexpr std::string_view kInstallThroughManagerText =
    "Install this product through the new Manager first";
inline constexpr std::string_view kInstallationMissingText = "The product installation is missing";
inline constexpr std::string_view kAppSettingsUnreadableText =
    "Existing app settings could not be read";
inline constexpr std::string_view kEditionNotConfirmedText =
    "The installed app has not been confirmed as the new Manager edition. Install it from your "
    "Library.";
inline constexpr std::string_view kInstalledAppUnreadableText = "Installed app could not be read";
inline constexpr std::string_view kPurchaseNotLinkedText =
    "This product is not linked to your shop account yet. Link your existing purchase to this "
    "account, then continue; you do not need to buy it again.";

// The proof of the product's installed edition, or the text of the first check that fails.
std::expected<Proof, std::string> verify_installed_product(const platform::Registry& registry,
                                                           std::string_view slug);

// Nothing when the library holds an item of the slug whose release-feed source names the app and
// passes the source check; otherwise `kPurchaseNotLinkedText`.
std::expected<void, std::string> check_library_ownership(const shop::Library& library,
                                                         std::string_view slug,
                                                         std::string_view app);

// The slug is in the migration table and the library owns it with the row's app.
bool owns_migration_product(const shop::Library& library, std::string_view slug);

// `verify_installed_product` succeeds; the proof is dropped.
bool is_product_ready(const platform::Registry& registry, std::string_view slug);

// The slugs, in their order, whose installed edition verifies.
std::vector<std::string> ready_products(const platform::Registry& registry,
                                        const std::vector<std::string>& slugs);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in pieces of 64 KiB.
std::expected<std::string, std::string> hash_file_sha256(const std::filesystem::path& path);

// The file parsed as one JSON value (strictly); any failure answers `kAppSettingsUnreadableText`.
std::expected<json::Json, std::string> read_json_file(const std::filesystem::path& path);

// The running program's own file as text, or the system's error text.
std::expected<std::string, std::string> exe_path_text();

}  // namespace vm
