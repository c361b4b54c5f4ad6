#pragma once
// What one usage report carries, and the small rules its values follow: the installation's
// identifier, the Windows edition and build as the registry names them, and the JSON form the shop
// receives (compact, keys in a fixed order).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "platform/registry.hpp"

namespace vm::report {

// The product a report concerns: an install, update, failed install or uninstall.
struct ReportProduct {
  std::string slug;
  std::optional<std::string> version;
  std::optional<std::string> detail;
  bool operator==(const ReportProduct&) const = default;
};

struct ReportOs {
  std::string name = "Windows";
  std::string build;
  bool operator==(const ReportOs&) const = default;
};

// One record of "installed.json" as a report lists it.
struct ReportedProduct {
  std::string slug;
  std::string version;
  std::string kind;
  bool operator==(const ReportedProduct&) const = default;
};

struct ReportSettings {
  bool auto_update = true;
  bool close_to_tray = false;
  bool start_with_windows = false;
  bool operator==(const ReportSettings&) const = default;
};

struct ReportPayload {
  std::string install_id;
  std::string version;
  std::string event;
  ReportOs os;
  std::string arch = "x86_64";
  std::vector<std::string> sims;
  std::vector<ReportedProduct> products;
  ReportSettings settings;
  std::optional<ReportProduct> product;  // the key is left out when there is none
  bool operator==(const ReportPayload&) const = default;
};

// {slug, version, detail}; a none as null.
void to_json(json::Json& j, const ReportProduct& p);
// {install_id, version, event, os {name, build}, arch, sims, products [{slug, version, kind}],
// settings {auto_update, close_to_tray, start_with_windows}, product?}.
void to_json(json::Json& j, const ReportPayload& p);
// The body sent to the shop: the payload as compact JSON.
std::string report_body(const ReportPayload& p);

// The preview shown when gathering could not run: no install id, "Windows" without a build,
// nothing found, the settings' defaults.
ReportPayload fallback_preview_payload();

// ---- the install id
// ------------------------------------------------------------------------------

// Whether `text` is a UUID in one of the four usual text forms: 32 hexadecimal digits; the
// 8-4-4-4-12 groups joined by hyphens; that form in braces; that form after "urn:uuid:" (the
// prefix in any letter case). Digits in either case.
bool is_uuid_text(std::string_view text);

// A new random version-4 UUID, hyphenated, lower case, from OpenSSL's generator.
std::string new_install_id();
// The same from 16 given bytes: the version and variant bits are set, the rest kept.
std::string install_id_from_bytes(std::array<std::uint8_t, 16> bytes);

// ---- the operating system
// ------------------------------------------------------------------------

// HKLM, where Windows keeps its edition, release and build.
inline constexpr std::string_view kWindowsVersionKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The build text as an unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

// The edition and build from the registry's version key. Builds from 22000 on are Windows 11 even
// where the product name still says "Windows 10"; the update revision (UBR) counts only as a
// 4-byte DWORD. A key that cannot be opened gives "Windows" and an empty build.
ReportOs read_os_info(const platform::Registry& registry);

}  // namespace vm::report
