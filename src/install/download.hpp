#pragma once
// The shop pipeline of an install: the product's file is streamed from the shop into the data
// folder's "downloads" folder while its SHA-256 is computed (one pass, the file is never read a
// second time), checked against what the shop published, given its final name, and handed on: a
// zip package to the unpacker, a setup program to the setup-program run.
//
// The session token goes only to addresses under the shop origin. Nothing is left in the downloads
// folder when the download fails, is cancelled or does not match. The digest is what guards the
// installed file; the shop's size is only advisory (the progress total when the server states no
// length), so a body larger than it is fine. Only a runaway body is stopped, before it fills the
// disk: one past its stated length, or, without one, far past the shop's size.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/install_context.hpp"
#include "install/registry.hpp"
#include "shop/library.hpp"

namespace vm::install {

inline constexpr std::string_view kInstallLogTarget = "velmora_manager_lib::install";
inline constexpr std::string_view kDownloadLogTarget = "velmora_manager_lib::install::download";

// ---- text rules -------------------------------------------------------------------------------

// The data folder's "downloads" folder; nothing is created.
std::filesystem::path downloads_dir();

// Whether the session token may go with a request for `url`: it begins, byte for byte, with the
// shop origin followed by "/". Another host, another port, another letter case, or the origin
// itself without a path are all off the origin.
bool is_under_shop_origin(std::string_view url, std::string_view shop_url);

// An address for a log line: everything from the first "?" or "#" on is left out, so access data
// carried in a download link never reaches the log.
std::string address_for_log(std::string_view url);

// The digest to compare with: the published text trimmed of white space and lower-cased, when it
// is exactly 64 hexadecimal digits; none otherwise.
std::optional<std::string> expected_sha256(std::string_view published);

// The file name a Content-Disposition value names: "filename*=" (percent-decoded, after its
// charset and language) wherever it stands, else "filename="; none when neither is there.
std::optional<std::string> content_disposition_filename(std::string_view value);

// Whether a header value may be read for a file name: printable ASCII (the blank included) and
// tabs only.
bool is_plain_header_value(std::string_view value);

// A name that is safe as one file name on Windows and here: the last path component only; every
// character below U+0020, from U+007F to U+009F, each of " * / : < > ? \ | and every bidirectional
// control replaced by "_" (anything else, accents and "&" and "'" included, stays); white space
// trimmed at both ends, then leading dots removed (trailing ones stay); at most 120 characters.
// May be empty.
std::string sanitize_download_name(std::string_view text);
std::optional<std::string> sanitize_disposition_name(const std::optional<std::string>& name);

// "{safe slug}-{first 12 characters of the published sha256, as published}".
std::string download_stem(std::string_view slug, std::string_view published_sha256);

// "{stem}-{disposition}" for a non-empty disposition name, else "{stem}.{extension}".
std::string final_download_name(std::string_view stem_name,
                                const std::optional<std::string>& disposition_name,
                                std::string_view default_extension);

// What a runaway body is allowed before it is stopped, beyond twice the shop's size.
inline constexpr std::uint64_t kRunawayAllowance = std::uint64_t{64} << 20;

// The most bytes a download body may bring: its stated length when the server gave one, else
// twice the size the shop published plus `kRunawayAllowance` (saturating).
std::uint64_t download_body_limit(std::optional<std::uint64_t> content_length,
                                  std::uint64_t published_size);

// "503 Service Unavailable"; "<unknown status code>" after a code without a standard phrase.
std::string status_with_reason(std::uint16_t status);

// ---- the pipeline -----------------------------------------------------------------------------

struct DownloadedFile {
  std::filesystem::path path;
  // The sanitized Content-Disposition name, present whenever the header named one (even when it
  // sanitized to nothing).
  std::optional<std::string> disposition_name;
  std::uint64_t bytes = 0;
};

// The download step: request, stream, length and digest checks, final name. The body goes to
// `part` while it arrives ("{stem}.part" when none is given).
std::expected<DownloadedFile, std::string> download_product_file(
    const InstallContext& ctx, std::string_view slug, const shop::DownloadRef& download,
    const std::filesystem::path& stem, std::string_view default_extension,
    const std::optional<std::filesystem::path>& part = std::nullopt);

// The whole pipeline for a library item with a shop download: the new record (not yet stored) or
// the error text; exactly "cancelled" when the cancel flag stopped it.
std::expected<InstalledProduct, std::string> install_shop_download(
    const std::optional<std::string>& sim, const InstallContext& ctx, const shop::LibraryItem& item,
    const shop::DownloadRef& download);

}  // namespace vm::install
