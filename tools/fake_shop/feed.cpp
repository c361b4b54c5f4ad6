// The release feed: per-app manifests under "/feed/{app}/latest.json" and the companion setup
// programs they name under "/downloads/".
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "fake_shop/shop_impl.hpp"

namespace vm::fake_shop {
namespace {

// Texts go into single-quoted shell words: a quote ends the word, so none may be inside.
std::string shell_safe(std::string_view text) {
  // Drops, rather than escapes, each single quote, newline and carriage return, so "it's" becomes
  // "its"; every other byte is kept as is.
  std::string out;
  for (char c : text) {
    if (c != '\'' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Replaces every occurrence of `hole`; the next search starts after the inserted value, so a value
// that itself contains the hole is not filled again and the loop ends.
void fill(std::string& text, std::string_view hole, std::string_view value) {
  for (std::size_t at = text.find(hole); at != std::string::npos;
       at = text.find(hole, at + value.size())) {
    text.replace(at, hole.size(), value);
  }
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
  // hence the extra byte: 5 bytes need 4 * ((5 + 2) / 3) = 8 characters and a 9-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so the resize trims it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The manifest reports the stored digest and size, not ones computed from the blob, so a digest
// changed by break_feed_digest is what clients read.
Json manifest_json(const FeedEntry& entry) {
  Json manifest = {{"version", entry.release.version},
                   {"exe", entry.exe},
                   {"sha256", entry.info.sha256},
                   {"size", entry.info.size}};
  // relocation is written only when the release has one.
  if (entry.release.relocation) manifest["relocation"] = *entry.release.relocation;
  return manifest;
}

}  // namespace

// The app name is lowered, so "MyApp" gives "/feed/myapp/latest.json", matching the lower-case
// keys of `feed`.
std::string FakeShop::feed_manifest_path(std::string_view app) {
  return fmt::format("/feed/{}/latest.json", lower(app));
}

// Builds the setup script from the template, stores it as a downloadable blob and replaces the
// app's feed entry; because the entry is fresh, any raw body or broken digest set earlier is gone
// after a republish.
FeedInfo FakeShop::Impl::publish_locked(FeedRelease release) {
  std::string script = fixtures.setup_template;
  fill(script, "@APP@", shell_safe(release.app));
  fill(script, "@VERSION@", shell_safe(release.version));
  fill(script, "@MARKER@", shell_safe(release.marker));
  std::string products;
  // Products are joined with single spaces: ["a", "b"] becomes "a b".
  for (const auto& p : release.products) products += (products.empty() ? "" : " ") + p;
  fill(script, "@PRODUCTS@", shell_safe(products));
  // The program goes in as base64, which holds no quotes, so it skips shell_safe; with no program
  // the hole is filled with nothing.
  fill(script, "@PROGRAM@", feed_program ? base64(*feed_program) : std::string());

  // Every byte other than a letter, digit or dot becomes a dash: version "1.2 beta" of app "MyApp"
  // gives the file name "feed-myapp-1.2-beta.exe".
  std::string safe_version;
  for (char c : release.version) {
    safe_version += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '-';
  }
  const std::string name = fmt::format("feed-{}-{}.exe", lower(release.app), safe_version);
  Blob blob;
  blob.bytes = std::move(script);
  blob.content_type = "application/vnd.microsoft.portable-executable";
  blob.require_bearer = false;
  const std::string feed_origin = fmt::format("https://{}", kFeedHost);

  FeedEntry entry;
  entry.info.manifest_path = FakeShop::feed_manifest_path(release.app);
  entry.info.manifest_url = feed_origin + entry.info.manifest_path;
  entry.info.installer_path = "/downloads/" + name;
  entry.info.installer_url =
      fmt::format("{}/downloads/{}?v={}", feed_origin, name, release.version);
  entry.info.sha256 = sha256_hex(blob.bytes);
  entry.info.size = blob.bytes.size();
  entry.exe = "downloads/" + name;
  entry.release = std::move(release);
  // Download info is computed from the blob before the blob is moved into `blobs`.
  blob_infos[name] = compute_download_info(name, blob);
  blobs[name] = std::move(blob);
  // The info is copied out before the entry is moved into the map.
  const FeedInfo info = entry.info;
  feed[lower(entry.release.app)] = std::move(entry);
  return info;
}

void FakeShop::Impl::add_feed_routes() {
  shop_routes.push_back(Route{"GET", std::regex("/feed/([^/]+)/latest\\.json"),
                              [this](const httplib::Request&, const std::smatch& m) {
                                std::lock_guard lock(mu);
                                // The path segment is looked up as sent; feed keys are lower case,
                                // so only a lower-case app name finds its manifest.
                                auto entry = feed.find(m[1].str());
                                if (entry == feed.end())
                                  return error_answer(404, "no such release");
                                // A body set by set_feed_manifest_body is answered as given, with
                                // status 200, whether or not it is valid JSON.
                                if (entry->second.raw_body) {
                                  return Answer{.body = *entry->second.raw_body,
                                                .content_type = "application/json"};
                                }
                                return json_answer(200, manifest_json(entry->second));
                              }});
}

std::string FakeShop::feed_connect_to() const {
  return fmt::format("{}:443:127.0.0.1:{}", kFeedHost, port());
}

FeedInfo FakeShop::publish_release(FeedRelease release) {
  std::lock_guard lock(impl_->mu);
  return impl_->publish_locked(std::move(release));
}

bool FakeShop::break_feed_digest(std::string_view app) {
  std::lock_guard lock(impl_->mu);
  auto entry = impl_->feed.find(lower(app));
  if (entry == impl_->feed.end()) return false;
  // Another digest of the same form: the first digit flipped.
  std::string& digest = entry->second.info.sha256;
  // Only the stored digest changes: "a3..." becomes "03..." and "0f..." becomes "1f...", while the
  // blob keeps its bytes, so the manifest no longer matches the download; republishing restores a
  // matching digest.
  digest[0] = digest[0] == '0' ? '1' : '0';
  return true;
}

// Returns false for an unknown app; the body stays until the app is republished or withdrawn.
bool FakeShop::set_feed_manifest_body(std::string_view app, std::string body) {
  std::lock_guard lock(impl_->mu);
  auto entry = impl_->feed.find(lower(app));
  if (entry == impl_->feed.end()) return false;
  entry->second.raw_body = std::move(body);
  return true;
}

void FakeShop::set_feed_program(std::optional<std::string> bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->feed_program = std::move(bytes);
  // Releases are copied out first because each publish_locked call overwrites the feed entry it
  // came from; republishing also drops any raw bodies and broken digests.
  std::vector<FeedRelease> current;
  for (const auto& [app, entry] : impl_->feed) current.push_back(entry.release);
  for (FeedRelease& release : current) impl_->publish_locked(std::move(release));
}

// Only the feed entry is erased, so the manifest answers 404; the setup blob stays in `blobs` and
// can still be downloaded.
void FakeShop::withdraw_release(std::string_view app) {
  std::lock_guard lock(impl_->mu);
  impl_->feed.erase(lower(app));
}

}  // namespace vm::fake_shop
