/*
 * Reads a companion app's release manifest from the allowed download host and builds the address
 * of its setup program. fetch_release_manifest checks the address with check_feed_url and sends
 * one GET through the shop HTTP client, with a body cap and two waits. It hands the body to
 * parse_release_manifest, which reads it through Manifest::read and then requires a usable
 * version, exe, digest and size. installer_url joins the origin that fetch_release_manifest
 * returns with the manifest's exe and version, each encoded by percent_encode.
 */
#include "install/feed_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "install/feed_source.hpp"
#include "install/sims.hpp"
#include "shop/client/http_client.hpp"

namespace vm::install {
namespace {

// What the HTTP client says of a body it cannot decode; it never names the field at fault.
constexpr std::string_view kDecodeErrorText = "error decoding response body";
// Given for a timeout before the head arrives and for one while the body is read, so both waits
// read the same to the user.
constexpr std::string_view kNoTimeText = "the release server did not answer in time";
// Manifests are small; a body beyond this is not one.
constexpr std::size_t kManifestBodyCap = std::size_t{1} << 20;

// Blank means empty once white space is trimmed, so a version of "  " counts as missing.
bool holds_non_blank(std::string_view text) {
  return !trim_white_space(text).empty();
}

}  // namespace

Manifest Manifest::read(const json::Obj& o) {
  Manifest m;
  m.version = o.req<std::string>("version");
  m.exe = o.req<std::string>("exe");
  m.sha256 = o.req<std::string>("sha256");
  m.size = o.req<std::uint64_t>("size");
  // Read only when the key is present, so an absent key leaves the optional empty.
  if (o.has("relocation")) m.relocation = o.req<std::uint32_t>("relocation");
  return m;
}

std::expected<Manifest, std::string> parse_release_manifest(std::string_view body) {
  auto manifest = json::read_text<Manifest>(body);
  if (!manifest) {
    // Every read failure gives this same text; the reason the JSON reader had is not passed on.
    return std::unexpected(
        fmt::format("the release manifest could not be read: {}", kDecodeErrorText));
  }
  // The digest must be exactly 64 characters long, the length of a SHA-256 digest in hex, and a
  // size of zero counts as incomplete.
  if (!holds_non_blank(manifest->version) || !holds_non_blank(manifest->exe) ||
      manifest->sha256.size() != 64 || manifest->size == 0) {
    return std::unexpected("the release manifest is incomplete");
  }
  return manifest;
}

std::expected<std::pair<std::string, Manifest>, std::string> fetch_release_manifest(
    std::string_view address, const shop::HttpClient& client,
    std::chrono::milliseconds wait_limit) {
  // The request goes to the origin that check_feed_url rebuilt plus the checked path, never to
  // `address` as given.
  auto checked = check_feed_url(address);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto& [origin, path] = *checked;

  shop::HttpRequest request = client.get(origin + path);
  request.header("accept", "application/json");
  request.header("cache-control", "no-cache");
  shop::SendOptions options;
  options.head_limit = wait_limit;
  options.body_limit = wait_limit;
  // Each of the two waits gets the whole `wait_limit`, and at most kManifestBodyCap bytes of body
  // are taken.
  const shop::Exchange answer = client.fetch(request, kManifestBodyCap, options);
  // With no head, a timeout is told apart from a connection failure, whose text falls back to "no
  // answer".
  if (!answer.head) {
    if (answer.timed_out) return std::unexpected(std::string(kNoTimeText));
    return std::unexpected(
        fmt::format("could not reach the release server: {}", answer.error.value_or("no answer")));
  }
  // Any status outside 200-299, such as 304 or 404, fails before the body is looked at.
  if (answer.head->status < 200 || answer.head->status > 299) {
    return std::unexpected(
        fmt::format("the release server answered {} for the manifest", answer.head->status));
  }
  // The head came, but the body wait ran out or reading the body failed.
  if (answer.timed_out) return std::unexpected(std::string(kNoTimeText));
  if (answer.error) {
    return std::unexpected(
        fmt::format("the release manifest could not be read: {}", *answer.error));
  }
  auto manifest = parse_release_manifest(answer.body);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::pair{std::move(origin), std::move(*manifest)};
}

std::expected<std::string, std::string> installer_url(std::string_view origin, std::string_view exe,
                                                      std::string_view version) {
  // Checked on the raw text before encoding, so "a/../b", "/setup.exe", "a\b.exe" and "x?y" are
  // all refused.
  if (exe.empty() || exe.find("..") != std::string_view::npos || exe.starts_with('/') ||
      exe.find_first_of("\\?") != std::string_view::npos) {
    return std::unexpected("the release manifest names an installer the Manager will not fetch");
  }
  std::string path;
  // Splits at each "/" and encodes the pieces alone, so slashes survive: exe "setup/My App.exe"
  // with version "1.2 b" gives "{origin}/setup/My%20App.exe?v=1.2%20b".
  for (;;) {
    const std::size_t slash = exe.find('/');
    path += percent_encode(exe.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path += '/';
    exe.remove_prefix(slash + 1);
  }
  return fmt::format("{}/{}?v={}", origin, path, percent_encode(version));
}

std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Taken as unsigned so a high byte such as 0xC3 splits into the digits "C" and "3", giving
    // "%C3"; a space gives "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace vm::install
