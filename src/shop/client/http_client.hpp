#pragma once
// The HTTP client the program talks to the shop with (and downloads through), on libcurl.
//
// A client holds its settings (user agent, time limits, HTTPS only, trusted CAs) and a small pool
// of idle transfer handles so connections are reused; every request uses a handle of its own, so
// any number of threads may send on one client at once. Redirects are never followed: a 3xx is an
// answer like any other. Proxies from the environment are not used.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::shop {

// "VelmoraManager/0.2.41 (Windows)"
std::string user_agent();

// The CAs clients trust: the system's CA bundle plus one extra CA file. The extra file is read
// when the store is loaded (an unreadable file, or one without a certificate, fails the load); the
// system bundle, the larger part, is parsed on a thread of its own, and a transfer that needs the
// store before then waits for it. Clients given one store share it, so the bundle is parsed once.
class TrustStore {
 public:
  static std::expected<std::shared_ptr<const TrustStore>, std::string> load(
      const std::filesystem::path& extra_ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TrustStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ClientSettings {
  std::string user_agent;
  // The whole exchange: connecting, sending, the answer head and the whole body. None: no limit.
  std::optional<std::chrono::milliseconds> total_limit;
  // Establishing the connection (TCP and TLS). None: the library's default.
  std::optional<std::chrono::milliseconds> connect_limit;
  // An idle limit: from sending the request until the answer head, and then for each wait for
  // the next piece of the body (it starts again after every piece received). None: no limit.
  std::optional<std::chrono::milliseconds> read_limit;
  // Refuse "http://" addresses (the refusal is a failure to send).
  bool https_only = true;
  // One more trusted CA file (PEM) on top of the system store; empty for none.
  std::filesystem::path extra_ca_file;
  // A store loaded before (from the same `extra_ca_file`) to share, whose first transfer may wait
  // for the system bundle; none: the client loads its own and waits for it while being made.
  std::shared_ptr<const TrustStore> trust_store;
  // Where connections go instead of the host an address names, in libcurl's connect-to form
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; TLS and the Host header keep the address's name.
  // Empty in the program; the test harness sends the download host to the fake shop.
  std::vector<std::string> connect_to;
};

// The settings of the client for the shop's desktop interface: 20 s in all, HTTPS only unless
// `shop_url` begins with "http://" (byte-exact).
ClientSettings shop_client_settings(std::string_view shop_url,
                                    const std::filesystem::path& extra_ca_file);
// The settings of the download client: 20 s to connect, 90 s idle, always HTTPS only.
ClientSettings download_client_settings(const std::filesystem::path& extra_ca_file);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Space as "+", the unreserved bytes A-Z a-z 0-9 - . _ ~ as they are, every other byte as %XX
// with upper-case hex digits.
std::string form_encode(std::string_view text);

// Whether `value` may be sent as a header value: no control character other than a tab (so no
// CR, LF or NUL) and no DEL.
bool is_valid_header_value(std::string_view value);

// The head of an answer: its status and its header fields (names in lower case, arrival order).
struct AnswerHead {
  std::uint16_t status = 0;
  HeaderList headers;

  // The first value of the header field (name matched without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The body length when the answer states it exactly (a Content-Length, not chunked).
  std::optional<std::uint64_t> content_length() const;
};

class HttpClient;

// A request, built and not yet sent. A request marked failed is never sent; sending it gives
// that failure as the client's error text.
class HttpRequest {
 public:
  struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // kept out of any description or debug output
  };

  HttpRequest(const HttpClient& client, std::string method, std::string url);

  // Appends one query pair, both sides form-encoded.
  HttpRequest& query(std::string_view name, std::string_view value);
  // Sets a header field, replacing an earlier one of the same name (case-insensitive).
  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
  HttpRequest& body(std::string bytes, std::string_view content_type);
  // Marks the request failed with `error`; a request already marked keeps its first failure.
  HttpRequest& fail(std::string error);

  const HttpClient& client() const { return *client_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }  // with the query
  const std::vector<Header>& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // A path the caller names the request by (the shop builders set the path they were given).
  const std::string& path() const { return path_; }
  HttpRequest& set_path(std::string path);

 private:
  const HttpClient* client_;
  std::string method_;
  std::string url_;
  std::string path_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::string> failure_;
};

// What the caller does with an answer while it arrives.
struct StreamHandler {
  // Called once, when the final answer head has arrived. False stops the exchange.
  std::function<bool(const AnswerHead&)> on_head;
  // Called for every piece of the body, in order. False stops the exchange.
  std::function<bool(std::string_view)> on_data;
};

struct SendOptions {
  // Looked at while the exchange runs (also while it waits); when set, the exchange stops and
  // its error is "cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // How long the exchange may take until the final answer head has arrived, counted from the
  // start. None: only the client's own limits.
  std::optional<std::chrono::milliseconds> head_limit;
  // How long the body may take, counted from the arrival of the answer head.
  std::optional<std::chrono::milliseconds> body_limit;
  // With `body_limit`, a floor rate in bytes per second for a long body: the body may take
  // `body_limit` plus the time its length takes at this rate, the length being the one the head
  // declares or, without one, what has arrived so far. None or 0: `body_limit` alone.
  std::optional<std::uint64_t> body_floor_rate{};
};

struct SendResult {
  // The final answer head; none when the request was not sent or no head arrived.
  std::optional<AnswerHead> head;
  // Why the exchange did not complete (the client's error text); none when it completed.
  std::optional<std::string> error;
  bool cancelled = false;  // stopped through SendOptions::cancel
  bool stopped = false;    // stopped by a handler that answered false
  bool timed_out = false;  // stopped by SendOptions::head_limit or body_limit
};

// An answer read whole into memory.
struct Exchange {
  std::optional<AnswerHead> head;    // none: not sent, or no answer head arrived
  std::string body;                  // what arrived of the body
  std::optional<std::string> error;  // with a head: the failure while reading the body
  bool timed_out = false;            // stopped by SendOptions::head_limit or body_limit
};

class HttpClient {
 public:
  // Builds a client. Fails when the TLS set-up cannot be made (an unreadable CA file, a library
  // without HTTPS).
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(ClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientSettings& settings() const;
  // The CAs this client trusts, to share with another client.
  std::shared_ptr<const TrustStore> trust_store() const;

  HttpRequest get(std::string url) const { return HttpRequest(*this, "GET", std::move(url)); }
  HttpRequest post(std::string url) const { return HttpRequest(*this, "POST", std::move(url)); }

  // Sends the request once and streams the answer to the handler.
  SendResult send(const HttpRequest& request, const StreamHandler& handler,
                  const SendOptions& options = {}) const;

  // Sends the request once and reads the whole body, at most `body_cap` bytes: a longer body
  // ends the exchange with an error.
  Exchange fetch(const HttpRequest& request, std::size_t body_cap,
                 const SendOptions& options = {}) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::shop
