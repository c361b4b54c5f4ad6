// The fake shop: a real HTTPS server on loopback that stands in for the online shop in tests and
// in the demo. It serves the shop's desktop interface, search, product pictures and downloads from
// fixture data, records every request, and lets a test steer it (approve a sign-in, revoke a
// token, make a path fail, wait or stall) through this class or through its control interface
// under "/_control/".
//
// It is a test tool: it is never linked into the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::fake_shop {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Where "ca.pem", "server.pem" and "server.key" are written. Required for HTTPS.
  std::filesystem::path data_dir{};
  // The fixture folder; empty means the fixtures bundled with the sources.
  std::filesystem::path fixtures_dir{};
  // 0 picks a free port.
  std::uint16_t port = 0;
  // Print one line per request to stderr (the standalone program does).
  bool log_requests = false;
  // Plain HTTP instead of HTTPS: no certificates, an "http://" origin, and no `refuse`.
  bool plain_http = false;
};

// One request as the shop received it. Control requests ("/_control/...") are not recorded.
struct RecordedRequest {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order since the last clear
  std::string method{};
  std::string path{};   // without the query
  std::string query{};  // the raw query text after "?", empty when there is none
  Headers params{};     // the decoded query pairs
  Headers headers{};    // as received
  std::string body{};
  std::int64_t received_at_ms = 0;  // Unix milliseconds

  // The first value of a header (case-insensitive name), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  bool has_authorization() const { return header("authorization").has_value(); }
  // The token of an "authorization: Bearer <token>" header, or none.
  std::optional<std::string> bearer() const;
};

struct Account {
  std::string email{};
  std::string name{};
  std::optional<std::string> avatar{};
  // False: the account exists but has no way to sign in yet (the migration's "setup" verdict).
  bool sign_in_method = true;
};

// Bytes served under "/downloads/{name}".
struct Blob {
  std::string bytes{};
  std::string content_type = "application/octet-stream";
  // The Content-Disposition value; none sends no such header. Left empty, the default
  // `attachment; filename="{name}"` is used.
  std::optional<std::string> disposition = std::string();
  // False sends the body chunked, without Content-Length.
  bool content_length = true;
  // True answers 401 unless the request carries a live bearer token.
  bool require_bearer = true;
  // When set, the bytes are this file's (read as they are sent, so a large file never sits in
  // memory); `bytes` is then ignored.
  std::filesystem::path file{};
  // A short body: the answer states the whole length but the connection closes after this many
  // bytes of the body.
  std::optional<std::size_t> cut_after{};
  // A Content-Length that does not match: the answer states this length but sends the whole
  // body (a longer one runs past it; a shorter one stops and the connection closes). Ignored
  // for a chunked body.
  std::optional<std::uint64_t> stated_length{};
  // When not zero, the body is this many zero bytes, made as they are sent (a large body that
  // never sits in memory); `bytes` and `file` are then ignored.
  std::uint64_t zeros = 0;
};

// Where a registered download is served and what its library record must say about it.
struct DownloadInfo {
  std::string url{};
  std::string sha256{};  // lower-case hexadecimal
  std::uint64_t size = 0;
};

struct ReceivedReport {
  Json payload{};
  std::optional<std::string> email{};  // the account of the bearer token, when one was sent
  std::int64_t received_at_ms = 0;
};

enum class SignInState { pending, approved, denied, expired };

struct SignInInfo {
  std::string user_code{};
  std::string device_name{};
  SignInState state = SignInState::pending;
  std::optional<std::string> email{};  // the approving account
};

// The host the release feed lives on. The shop serves it on its own port: a client sends its
// connections for this name to 127.0.0.1:PORT (libcurl's connect-to), and the shop's certificate
// carries the name.
inline constexpr std::string_view kFeedHost = "downloads.velmora.shop";

// One release of a companion app on the release feed.
struct FeedRelease {
  std::string app{};      // "Halvex", "HalvexXP", "Halvex2020", "Halvex2024", ...
  std::string version{};  // "1.2.0"
  // What the setup writes into "install-config.json": "edition" (the general marker, the
  // edition and the products), "general" (the general marker only) or "none".
  std::string marker = "edition";
  std::vector<std::string> products{};  // the slugs the marker names
  std::optional<std::uint32_t> relocation{};
};

// Where a published release is served.
struct FeedInfo {
  std::string manifest_url{};    // "https://downloads.velmora.shop/feed/{app lower}/latest.json"
  std::string installer_url{};   // "https://downloads.velmora.shop/downloads/{name}?v={version}"
  std::string manifest_path{};   // "/feed/{app lower}/latest.json", for faults
  std::string installer_path{};  // "/downloads/{name}", for faults
  std::string sha256{};
  std::uint64_t size = 0;
};

struct StallOptions {
  // Bytes of the body sent before the answer stops.
  std::size_t after_bytes = 0;
  // Without a release within this time the connection is closed, body unfinished.
  std::chrono::milliseconds timeout{30'000};
  // How many answers stall; -1 for every one until the faults are cleared.
  int times = 1;
};

struct ThrottleOptions {
  // The body goes out in pieces of this many bytes...
  std::size_t piece_bytes = 1024;
  // ...with this pause after each piece.
  std::chrono::milliseconds pause{20};
  // How many answers are throttled; -1 for every one until the faults are cleared.
  int times = -1;
};

class FakeShop {
 public:
  FakeShop();
  ~FakeShop();
  FakeShop(const FakeShop&) = delete;
  FakeShop& operator=(const FakeShop&) = delete;

  // Writes the test CA and server certificate, loads the fixtures and starts listening on
  // 127.0.0.1. Answers the port.
  std::expected<std::uint16_t, std::string> start(Options options);
  // Stops listening, releases every held answer and waits for the server's threads.
  void stop();

  std::uint16_t port() const;
  std::string origin() const;             // "https://127.0.0.1:{port}"
  std::filesystem::path ca_file() const;  // empty with plain HTTP
  std::filesystem::path fixtures_dir() const;

  // ---- sign-in -----------------------------------------------------------------------------
  // The `interval` and `expires_in` that the next sign-ins are given (defaults: 5 s, 600 s).
  void set_sign_in_timing(std::uint64_t interval_s, std::uint64_t expires_in_s);
  // Each acts on the pending sign-in with that user code, or on the latest pending one when the
  // code is empty; false when there is none. Approving signs in the given e-mail (the default
  // account when empty; an unknown e-mail gets an account of its own).
  bool approve_pending(std::string_view user_code = {}, std::string_view email = {});
  bool deny_pending(std::string_view user_code = {});
  bool expire_pending(std::string_view user_code = {});
  std::vector<SignInInfo> sign_ins() const;

  // ---- accounts and tokens -----------------------------------------------------------------
  std::string default_email() const;
  void set_account(Account account);
  // The library items of an account, in the shape of the shop's answer, with the fixture
  // shorthands (see README): "{origin}" in texts, a product given by its slug, a download whose
  // `sha256` is "" filled in from what the shop serves.
  void set_library(std::string_view email, Json items);
  // The manager's update feed, served as it is (any text) at both of its addresses,
  // "/download/latest.json" and "/shop-manager/latest.json"; none answers 404. Until it is set,
  // and again after a reset or `serve_current_update_feed`, the feed names the manager's own
  // version (`current_update_feed`): a real shop always has one, and it offers nothing newer.
  void set_update_feed(std::optional<std::string> document);
  void serve_current_update_feed();
  static std::string current_update_feed();
  // A live token for the account, as if it had signed in.
  std::string issue_token(std::string_view email);
  void revoke_token(std::string_view token);
  void revoke_all_tokens();
  // The last six-digit code that "/api/desktop/auth/account" e-mailed to the address and that was
  // not used yet; none when there is none.
  std::optional<std::string> account_code(std::string_view email) const;

  // ---- downloads ---------------------------------------------------------------------------
  DownloadInfo register_download(std::string name, Blob blob);

  // ---- release feed -------------------------------------------------------------------------
  // Publishes a release: its setup program (the fixture companion setup with the app, version,
  // marker and products filled in) under "/downloads/feed-{app lower}-{version}.exe", served
  // without a bearer token, and the manifest naming it under "/feed/{app lower}/latest.json".
  FeedInfo publish_release(FeedRelease release);
  // The manifest of the app states a digest that does not match its setup program.
  bool break_feed_digest(std::string_view app);
  // The manifest of the app answers exactly this body from now on (an unreadable manifest).
  bool set_feed_manifest_body(std::string_view app, std::string body);
  // The app's manifest answers 404 until a release is published again.
  void withdraw_release(std::string_view app);
  // The bytes every companion setup installs as the app's executable "{app}.exe" (a signed
  // Windows program, for the move from the old manager); none: a small script (the default).
  // Publishes every current release again with it.
  void set_feed_program(std::optional<std::string> bytes);
  // "downloads.velmora.shop:443:127.0.0.1:PORT": libcurl's connect-to entry that sends a
  // client's connections for the feed host to this shop.
  std::string feed_connect_to() const;
  // The app's manifest path ("/feed/{app lower}/latest.json").
  static std::string feed_manifest_path(std::string_view app);

  // ---- faults ------------------------------------------------------------------------------
  // A path is matched exactly, or as a prefix when it ends with "*". Control paths are exempt.
  // The next `times` requests to the path answer this status, body and headers.
  void fail_next(std::string path, int status, std::string body = {}, Headers headers = {},
                 int times = 1);
  // Answers to the path wait this long first (`times` -1: until the faults are cleared).
  void delay(std::string path, std::chrono::milliseconds wait, int times = -1);
  // Answers to the path send their head and `after_bytes` of the body, then hold the rest until
  // `release_stalls` (then the rest follows) or the stall's timeout (then the connection closes).
  void stall(std::string path, StallOptions options = {});
  void release_stalls();
  // Answers to the path trickle: their body goes out in small pieces with a pause after each.
  void throttle(std::string path, ThrottleOptions options = {});
  // The next `times` requests to the path get their connection closed without an answer.
  void refuse(std::string path, int times = 1);
  void clear_faults();

  // ---- request log and reports -------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until the log holds `nth` requests to the path and answers the nth; none on timeout.
  std::optional<RecordedRequest> wait_for_request(std::string_view path,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t nth = 1) const;
  void clear_requests();

  std::vector<ReceivedReport> reports() const;
  // Waits for the first report (with that `event`, when given) received since the last reset.
  std::optional<ReceivedReport> wait_for_report(std::chrono::milliseconds timeout,
                                                std::string_view event = {}) const;

  // Back to the fixtures: accounts, libraries, sign-ins, tokens, registered downloads, faults,
  // the request log and the reports are all reset; held answers are released.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes a fresh test CA ("ca.pem") and a server certificate signed by it for 127.0.0.1 and
// localhost ("server.pem", "server.key") into `dir`. The CA's key is never written.
struct CertificateFiles {
  std::filesystem::path ca{};
  std::filesystem::path certificate{};
  std::filesystem::path key{};
};
std::expected<CertificateFiles, std::string> write_test_certificates(
    const std::filesystem::path& dir);

// Helpers shared by the shop and its tests.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of a file's bytes, read in pieces; empty when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file);
// The SHA-256 of `count` zero bytes.
std::string sha256_zeros_hex(std::uint64_t count);
std::string random_hex(std::size_t bytes);

}  // namespace vm::fake_shop
