/*
 * Builds the JSON form of a usage report and the values it carries. The payload's to_json writes
 * each key in a fixed order and nests the product through the ReportProduct overload; report_body
 * dumps that result compactly. The install id is checked by is_uuid_text against its text forms
 * and made by new_install_id, which draws 16 random bytes and lets install_id_from_bytes set the
 * version and variant bits. read_os_info reads the Windows version key and joins product name,
 * release and build, and parse_build_number decides whether the name is raised to Windows 11.
 */
#include "report/report_payload.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <limits>
#include <random>

#include "base/ascii.hpp"
#include "build_config.hpp"
#include "shop/search.hpp"

namespace vm::report {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits joined by hyphens.
bool is_hyphenated_uuid(std::string_view text) {
  // The 36 characters are 32 digits and 4 hyphens, so positions 8, 13, 18 and 23 must hold the
  // hyphens and every other position a digit.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Every occurrence, left to right, without overlaps.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Searching resumes after the inserted text, so a `to` that contains `from` is not matched
    // again; "Windows 10" becomes "Windows 11" once, not repeatedly.
    at += to.size();
  }
  return text;
}

// A value read as text: REG_SZ and REG_EXPAND_SZ unexpanded, REG_MULTI_SZ with its items on
// lines of their own; none for a missing value or one of another type.
std::optional<std::string> read_text_value(const platform::Registry& registry,
                                           std::string_view name) {
  auto value = registry.read_value(platform::Hive::LocalMachine, kWindowsVersionKey, name);
  if (!value) return std::nullopt;
  return value->as_text();
}

std::string trimmed(std::string_view text) {
  return std::string(shop::trim_white_space(text));
}

}  // namespace

void to_json(json::Json& j, const ReportProduct& p) {
  j = json::Json::object();
  j["slug"] = p.slug;
  j["version"] = json::or_null(p.version);
  j["detail"] = json::or_null(p.detail);
}

void to_json(json::Json& j, const ReportPayload& p) {
  j = json::Json::object();
  j["install_id"] = p.install_id;
  j["version"] = p.version;
  j["event"] = p.event;
  json::Json os = json::Json::object();
  os["name"] = p.os.name;
  os["build"] = p.os.build;
  j["os"] = std::move(os);
  j["arch"] = p.arch;
  j["sims"] = p.sims;
  json::Json products = json::Json::array();
  for (const ReportedProduct& product : p.products) {
    json::Json item = json::Json::object();
    item["slug"] = product.slug;
    item["version"] = product.version;
    item["kind"] = product.kind;
    products.push_back(std::move(item));
  }
  j["products"] = std::move(products);
  json::Json settings = json::Json::object();
  settings["auto_update"] = p.settings.auto_update;
  settings["close_to_tray"] = p.settings.close_to_tray;
  settings["start_with_windows"] = p.settings.start_with_windows;
  j["settings"] = std::move(settings);
  // Assigning the product goes through its own to_json, so its missing version or detail becomes
  // null; with no product the key is left out rather than set to null.
  if (p.product) j["product"] = *p.product;
}

std::string report_body(const ReportPayload& p) {
  return json::dump_compact(json::Json(p));
}

ReportPayload fallback_preview_payload() {
  ReportPayload p;
  p.version = build::kVersion;
  p.event = "preview";
  return p;
}

bool is_uuid_text(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The length picks the form: 32 bare digits, 36 hyphenated, 38 braced; any other length can only
  // be the urn form, whose tail must then be exactly 36 characters.
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 36) return is_hyphenated_uuid(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  // substr clamps to the text's length, so a text shorter than the prefix simply fails the
  // comparison and falls through to false.
  if (ascii_iequals(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return is_hyphenated_uuid(text.substr(kUrnPrefix.size()));
  }
  return false;
}

std::string install_id_from_bytes(std::array<std::uint8_t, 16> b) {
  // Keeps the low nibble of byte 6 and sets the high one to 4, so the third group always starts
  // with "4"; for example 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits of byte 8 and sets the top two to binary 10, so the fourth group starts
  // with 8, 9, a or b; for example 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string new_install_id() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes answers 1 only on success; any other answer means the bytes cannot be relied on, so
  // they are drawn again from the fallback.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not be seeded; the system's own source is the next best.
    std::random_device device;
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  return install_id_from_bytes(bytes);
}

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps n at most 4294967295 before the next multiplication, so it
    // never wraps 64 bits; "4294967296" is refused on its last digit.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

ReportOs read_os_info(const platform::Registry& registry) {
  const auto opened = registry.key_exists(platform::Hive::LocalMachine, kWindowsVersionKey);
  // A key that cannot be read counts the same as a missing one.
  if (!opened || !*opened) return ReportOs{"Windows", ""};

  const std::string product = read_text_value(registry, "ProductName").value_or("");
  std::optional<std::string> release = read_text_value(registry, "DisplayVersion");
  // ReleaseId is read only when DisplayVersion is missing or not text; likewise CurrentBuild below
  // is read only when CurrentBuildNumber yields nothing.
  if (!release) release = read_text_value(registry, "ReleaseId");
  std::optional<std::string> build_text = read_text_value(registry, "CurrentBuildNumber");
  if (!build_text) build_text = read_text_value(registry, "CurrentBuild");
  std::uint32_t ubr = 0;
  if (auto value = registry.read_value(platform::Hive::LocalMachine, kWindowsVersionKey, "UBR")) {
    // A missing UBR, or one of another type, leaves 0, and a 0 adds no revision to the build.
    ubr = value->as_dword().value_or(0);
  }

  ReportOs os;
  os.name = trimmed(product);
  if (os.name.empty()) os.name = "Windows";
  const std::string build = trimmed(build_text.value_or(""));
  // Example: "Windows 10 Pro", build "22631", release "23H2" and UBR 2861 give "Windows 11 Pro
  // 23H2" and build "22631.2861"; build "19045" keeps "Windows 10"; a build that does not parse
  // keeps the name unchanged.
  if (const auto number = parse_build_number(build); number && *number >= 22000) {
    os.name = replace_all(std::move(os.name), "Windows 10", "Windows 11");
  }
  if (const std::string r = trimmed(release.value_or("")); !r.empty()) {
    os.name += " " + r;
  }
  os.build = build;
  // The revision is appended only to a non-empty build, so a lone UBR never yields a build such as
  // ".2861".
  if (!build.empty() && ubr != 0) os.build = fmt::format("{}.{}", build, ubr);
  return os;
}

}  // namespace vm::report
