#pragma once
// A companion app's release manifest on the allowed download host: the latest release's version,
// where its setup program lies, its digest and size, and whether its setup can move an installed
// app. Read afresh for every use; nothing here is cached or written.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_read.hpp"

namespace vm::shop {
class HttpClient;
}

namespace vm::install {

struct Manifest {
  std::string version;
  std::string exe;
  std::string sha256;
  std::uint64_t size = 0;
  // Present when the setup program can move an installed app; only its presence counts.
  std::optional<std::uint32_t> relocation;

  // Strict: keys not listed are skipped; a missing, doubled or ill-typed key, a null
  // "relocation", a negative number or one out of range are unreadable.
  static Manifest read(const json::Obj& o);
  bool operator==(const Manifest&) const = default;
};

// The limits of each of the two waits on the release server: for the answer head, then for the
// whole body.
inline constexpr std::chrono::milliseconds kManifestWaitLimit{20'000};

// A manifest document's text as `fetch_release_manifest` reads it: nothing, or the text of
// "the release manifest could not be read: {}" / "the release manifest is incomplete".
std::expected<Manifest, std::string> parse_release_manifest(std::string_view body);

// The origin ("https://" and the program's own spelling of the allowed host) and the manifest
// behind the address, or the error text. No credential is sent; redirects are not followed.
std::expected<std::pair<std::string, Manifest>, std::string> fetch_release_manifest(
    std::string_view address, const shop::HttpClient& client,
    std::chrono::milliseconds wait_limit = kManifestWaitLimit);

// "{origin}/{exe, each piece percent-encoded}?v={version, percent-encoded}", or the refusal text
// for an empty `exe` or one with "..", a leading "/", "\" or "?".
std::expected<std::string, std::string> installer_url(std::string_view origin, std::string_view exe,
                                                      std::string_view version);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace vm::install
