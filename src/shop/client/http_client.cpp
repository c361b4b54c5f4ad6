/*
 * Sends HTTP requests through pooled libcurl easy handles, verifying TLS against a certificate
 * store this code builds itself. TrustStore::load parses an optional extra PEM file at once and
 * the system bundle on a background thread; each request waits for that result before installing
 * the store through the SSL context callback. HttpRequest gathers method, URL, headers, body and a
 * first deferred error; HttpClient::send turns it into libcurl options, and a Transfer record
 * links the header, body and progress callbacks, which parse the final head, stream the body to a
 * StreamHandler and enforce cancellation and time limits. fetch wraps send to collect a body up to
 * a cap.
 */
#include "shop/client/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "build_config.hpp"

namespace vm::shop {
namespace {

using Clock = std::chrono::steady_clock;

// At most eight idle handles are kept; give_back frees any handle beyond that.
constexpr std::size_t kIdleHandles = 8;
// Used only when libcurl reports no CA bundle path of its own.
constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Leading spaces and tabs and trailing spaces, tabs, CR and LF are removed; inner white space is
// kept.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::expected<void, std::string> init_library() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Global init runs once per process and its result is remembered, so a failed init is reported
  // by every later call without a retry.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  // The HTTPS check runs on every call: a libcurl that lists no "https" protocol or lacks the SSL
  // feature is refused.
  for (const char* const* p = info->protocols; p != nullptr && *p != nullptr; ++p) {
    if (std::string_view(*p) == "https") https = true;
  }
  if (!https || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string("this libcurl cannot speak HTTPS"));
  }
  return {};
}

// Whether the library's TLS layer takes a certificate store from us (an OpenSSL build does).
bool takes_trust_store() {
  // A throwaway handle is probed once: setting the SSL context callback succeeds only when the TLS
  // backend supports it; the answer is cached for the process.
  static const bool supported = [] {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return false;
    const CURLcode rc = curl_easy_setopt(probe, CURLOPT_SSL_CTX_FUNCTION,
                                         static_cast<curl_ssl_ctx_callback>(nullptr));
    curl_easy_cleanup(probe);
    return rc == CURLE_OK;
  }();
  return supported;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Adds every certificate of a PEM text to the store; answers how many it holds.
int add_pem_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int added = 0;
  // Only entries carrying a certificate count, and only successful additions; the result counts
  // this call's additions, so zero means the text gave no usable certificate.
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  // Clears what parsing or refused additions left on OpenSSL's per-thread error queue, so a later
  // TLS call on this thread does not report it.
  ERR_clear_error();
  return added;
}

CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store) {
  // set1 takes its own reference, so every SSL context shares the one store while the TrustStore
  // keeps ownership.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// One exchange's state, shared with the library's callbacks.
struct Transfer {
  // Pointers into send's arguments and settings, valid only while curl_easy_perform runs.
  CURL* curl = nullptr;
  const ClientSettings* settings = nullptr;
  const StreamHandler* handler = nullptr;
  const SendOptions* options = nullptr;

  // A head is built in `reading` and moves to `head` only at the blank line ending a final answer;
  // interim heads are thrown away.
  std::optional<AnswerHead> reading;  // the head being read
  std::optional<AnswerHead> head;     // the final head
  // The first reason a callback stopped the transfer; send prefers it over libcurl's error text.
  std::optional<std::string> stop_reason;
  bool cancelled = false;
  bool stopped = false;

  // The idle timer in on_progress starts only once this is set, so slow connecting is not counted
  // as silence.
  bool request_sent = false;
  bool timed_out = false;
  curl_off_t last_upload = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = Clock::now();
  Clock::time_point head_at{};
  std::optional<std::uint64_t> declared_length;  // the final head's Content-Length
};

// Examples: "HTTP/1.1 200 OK" and "HTTP/2 404" give 200 and 404; "HTTP/1.1 2000" fails, since
// exactly three digits must follow the first space.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  unsigned code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end - rest.data() != 3) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

// libcurl calls this for each header line of every answer, status lines included; returning len
// continues, returning 0 aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const std::string_view raw(data, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // Each status line starts a fresh head, so "100 Continue" followed by "200 OK" leaves only the
  // 200 head.
  if (line.starts_with("HTTP/")) {
    const auto status = parse_status_line(line);
    // A malformed status line leaves `reading` empty, so the header lines after it are skipped.
    if (!status) return len;  // the library reports the malformed answer itself
    t.reading = AnswerHead{*status, {}};
    return len;
  }
  if (!t.reading) return len;
  if (line.empty()) {
    const std::uint16_t status = t.reading->status;
    // 1xx answers other than 101 Switching Protocols are interim; 101 is kept as final.
    if (status >= 100 && status < 200 && status != 101) {
      t.reading.reset();  // an interim answer; the final head follows
      return len;
    }
    t.head = std::move(t.reading);
    t.reading.reset();
    t.last_activity = Clock::now();
    t.head_at = t.last_activity;
    t.declared_length = t.head->content_length();
    // A false from on_head aborts here, before any body byte is delivered.
    if (t.handler->on_head && !t.handler->on_head(*t.head)) {
      t.stopped = true;
      t.stop_reason = "stopped by the caller";
      return 0;
    }
    return len;
  }
  // A folded continuation line joins the previous header's value after one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t.reading->headers.empty()) {
    auto& value = t.reading->headers.back().second;
    value += ' ';
    value += trim_ows(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Names are lowercased, which lets content_length compare against "content-length" byte for
  // byte.
  std::string name = ascii_lower(line.substr(0, colon));
  t.reading->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_activity = Clock::now();
  // A false from on_data aborts the transfer and marks it stopped.
  if (t.handler->on_data && !t.handler->on_data(std::string_view(data, len))) {
    t.stopped = true;
    t.stop_reason = "stopped by the caller";
    return 0;
  }
  return len;
}

// The time the body may take: `body_limit`, plus its length at `body_floor_rate` when one is set.
Clock::duration body_allowance(const Transfer& t, curl_off_t downloaded) {
  const SendOptions& o = *t.options;
  const Clock::duration limit = *o.body_limit;
  // Without a floor rate, or with a zero one, the allowance is just body_limit.
  if (!o.body_floor_rate || *o.body_floor_rate == 0) return limit;
  const std::uint64_t rate = *o.body_floor_rate;
  // Without a declared length the bytes so far are used, so the allowance grows as data arrives.
  const std::uint64_t length =
      t.declared_length.value_or(static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0)));
  // Beyond a century the limit no longer matters; the cap keeps the sum from overflowing.
  constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
  // Example: limit 30 s, rate 1000 B/s, length 2500 gives 2 s plus 500 ms, so 32.5 s in all.
  const std::uint64_t seconds = length / rate;
  const std::uint64_t ms =
      seconds >= kCenturyMs / 1000 ? kCenturyMs : seconds * 1000 + (length % rate) * 1000 / rate;
  return limit + std::chrono::milliseconds(ms);
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  // Cancellation is checked first, so it wins over any timeout reached at the same moment.
  if (t.options->cancel != nullptr && t.options->cancel->load()) {
    t.cancelled = true;
    t.stop_reason = "cancelled";
    return 1;
  }
  const auto now = Clock::now();
  // head_limit counts from the start of send; body_limit counts from the moment the head was
  // complete.
  if (!t.head && t.options->head_limit && now - t.started > *t.options->head_limit) {
    t.timed_out = true;
    t.stop_reason = "operation timed out: no answer head in time";
    return 1;
  }
  if (t.head && t.options->body_limit && now - t.head_at > body_allowance(t, downloaded)) {
    t.timed_out = true;
    t.stop_reason = "operation timed out: the body took too long";
    return 1;
  }
  const auto& limit = t.settings->read_limit;
  // Without read_limit the callback only enforces cancellation and the head and body limits.
  if (!limit) return 0;
  if (!t.request_sent) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The request counts as sent once libcurl reports a pre-transfer time, any upload or download
    // progress, or a head.
    if (pretransfer > 0 || uploaded > 0 || downloaded > 0 || t.head) {
      t.request_sent = true;
      t.last_activity = now;
    }
    return 0;
  }
  // Upload progress counts as activity; download activity is marked by the body and head
  // callbacks.
  if (uploaded != t.last_upload) {
    t.last_upload = uploaded;
    t.last_activity = now;
  }
  // Example: read_limit 90 s and no byte for 91 s stops the transfer with that message.
  if (now - t.last_activity > *limit) {
    t.stop_reason = fmt::format("operation timed out: nothing received for {} ms", limit->count());
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---- the trust store --------------------------------------------------------------------------

struct TrustStore::Impl {
  // Filled by load on the calling thread, then by the background parse; get() waits for that parse
  // before the store is used.
  StorePtr store;
  // True once the store holds what it should; false: the library's own defaults serve instead.
  std::shared_future<bool> ready;

  // Waits for the system bundle; none: the library's own store.
  X509_STORE* get() const { return ready.get() ? store.get() : nullptr; }
};

TrustStore::TrustStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrustStore::~TrustStore() {
  // The parsing thread uses the store; it ends before the store goes.
  if (impl_->ready.valid()) impl_->ready.wait();
}

std::expected<std::shared_ptr<const TrustStore>, std::string> TrustStore::load(
    const std::filesystem::path& extra) {
  auto impl = std::make_unique<Impl>();
  impl->store.reset(X509_STORE_new());
  if (!impl->store) return std::unexpected(std::string("could not set up the certificate store"));
  // As the library does for its own store: an intermediate certificate in the store may anchor a
  // chain.
  X509_STORE_set_flags(impl->store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  // The extra file is read at once, so a missing or certificate-free file is an error from load
  // itself.
  if (!extra.empty()) {
    auto extra_pem = files::read_file(extra);
    if (!extra_pem) {
      return std::unexpected(
          fmt::format("could not read the CA file {}: {}", extra.string(), extra_pem.error()));
    }
    if (add_pem_certificates(impl->store.get(), *extra_pem) == 0) {
      return std::unexpected(
          fmt::format("the CA file {} holds no PEM certificate", extra.string()));
    }
  }
  if (auto ready = init_library(); !ready) return std::unexpected(ready.error());
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // libcurl's own bundle path is preferred; the fixed fallback applies only when it names none.
  std::string system_path = info->cainfo != nullptr ? info->cainfo : kFallbackCaBundle;
  // Nothing else touches the store until `ready` says it is done.
  impl->ready = std::async(std::launch::async, [store = impl->store.get(),
                                                system_path = std::move(system_path),
                                                has_extra = !extra.empty()] {
                  int system_count = 0;
                  // An unreadable system bundle is not an error; it only leaves system_count at
                  // zero.
                  if (auto system = files::read_file(system_path)) {
                    system_count = add_pem_certificates(store, *system);
                  }
                  // Without a readable system bundle and without an extra file the library's
                  // own defaults serve better than an empty store.
                  return system_count > 0 || has_extra;
                }).share();
  // The store pointer captured by the thread stays valid because the TrustStore destructor waits
  // for it.
  return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
}

// ---- free helpers ------------------------------------------------------------------------------

std::string user_agent() {
  return fmt::format("VelmoraManager/{} ({})", build::kVersion, "Windows");
}

ClientSettings shop_client_settings(std::string_view shop_url,
                                    const std::filesystem::path& extra_ca_file) {
  ClientSettings s;
  s.user_agent = user_agent();
  s.total_limit = std::chrono::seconds(20);
  s.https_only = !shop_url.starts_with("http://");
  s.extra_ca_file = extra_ca_file;
  return s;
}

// Downloads have no total time limit; they are bounded by a 20 s connect limit and a 90 s idle
// limit instead.
ClientSettings download_client_settings(const std::filesystem::path& extra_ca_file) {
  ClientSettings s;
  s.user_agent = user_agent();
  s.connect_limit = std::chrono::seconds(20);
  s.read_limit = std::chrono::seconds(90);
  s.https_only = true;
  s.extra_ca_file = extra_ca_file;
  return s;
}

// Unreserved bytes pass through, space becomes "+" and every other byte becomes %XX: "a b@c"
// becomes "a+b%40c".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is allowed; CR, LF, other controls and DEL make a value invalid.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::optional<std::string> AnswerHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Names compare case-insensitively, and the first match wins.
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> AnswerHead::content_length() const {
  // Any Transfer-Encoding header means no known length.
  if (header("transfer-encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [n, v] : headers) {
    if (n != "content-length") continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Example: "10" and a repeated "10" give 10; "10" beside "12", an empty value or "1x" gives
    // none.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  return length;
}

// ---- requests ----------------------------------------------------------------------------------

HttpRequest::HttpRequest(const HttpClient& client, std::string method, std::string url)
    : client_(&client), method_(std::move(method)), url_(std::move(url)) {}

HttpRequest& HttpRequest::query(std::string_view name, std::string_view value) {
  // Each call appends a pair: query("q","a b") on "…/s" gives "…/s?q=a+b", and a second call adds
  // "&…".
  url_ += url_.find('?') == std::string::npos ? '?' : '&';
  url_ += form_encode(name);
  url_ += '=';
  url_ += form_encode(value);
  return *this;
}

HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  // Any earlier header of the same name, in any case, is removed, so the last value set wins.
  std::erase_if(headers_, [&](const Header& h) { return ascii_iequals(h.name, name); });
  headers_.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

HttpRequest& HttpRequest::body(std::string bytes, std::string_view content_type) {
  body_ = std::move(bytes);
  return header("content-type", std::string(content_type));
}

HttpRequest& HttpRequest::fail(std::string error) {
  // Only the first failure is kept; send returns it without contacting the network.
  if (!failure_) failure_ = std::move(error);
  return *this;
}

HttpRequest& HttpRequest::set_path(std::string path) {
  path_ = std::move(path);
  return *this;
}

// ---- the client --------------------------------------------------------------------------------

struct HttpClient::Impl {
  ClientSettings settings;
  std::shared_ptr<const TrustStore> trust_store;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Reset clears the previous transfer's options while the handle keeps its open connections
        // for reuse.
        curl_easy_reset(h);
        return h;
      }
    }
    // A null result here is reported by send as "could not start a transfer".
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<const TrustStore> HttpClient::trust_store() const {
  return impl_->trust_store;
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(
    ClientSettings settings) {
  if (auto ready = init_library(); !ready) return std::unexpected(ready.error());
  if (!takes_trust_store()) {
    return std::unexpected(
        std::string("this libcurl does not let the program set its trusted CAs"));
  }
  auto impl = std::make_unique<Impl>();
  // A shared store is used as given without waiting; only a client that loaded its own store waits
  // for it below.
  if (settings.trust_store) {
    impl->trust_store = settings.trust_store;
  } else {
    auto store = TrustStore::load(settings.extra_ca_file);
    if (!store) return std::unexpected(store.error());
    // A client with a store of its own is ready to send once made, as its first request may
    // run against a clock.
    (void)(*store)->impl().get();
    impl->trust_store = std::move(*store);
  }
  impl->settings = std::move(settings);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const ClientSettings& HttpClient::settings() const {
  return impl_->settings;
}

SendResult HttpClient::send(const HttpRequest& request, const StreamHandler& handler,
                            const SendOptions& options) const {
  SendResult result;
  if (request.failure()) {
    result.error = *request.failure();
    return result;
  }
  // An already raised cancel flag returns before a handle is taken.
  if (options.cancel != nullptr && options.cancel->load()) {
    result.error = "cancelled";
    result.cancelled = true;
    return result;
  }
  CURL* curl = impl_->take();
  if (curl == nullptr) {
    result.error = "could not start a transfer";
    return result;
  }
  const ClientSettings& s = impl_->settings;

  Transfer t;
  t.curl = curl;
  t.settings = &s;
  t.handler = &handler;
  t.options = &options;

  std::unique_ptr<curl_slist, SlistFree> header_list;
  // libcurl returns the list head, so ownership passes to the new pointer without a double free; a
  // failed append keeps the list and skips that line.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& h : request.headers()) {
    // An empty value needs the "name;" form, or the library drops the field.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // An empty "Expect:" stops libcurl adding "Expect: 100-continue" for request bodies.
  add_header("Expect:");

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  // Redirects are never followed; a 3xx head is returned to the caller as is.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off proxy use, including proxies named by environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (s.total_limit)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_limit->count()));
  if (s.connect_limit) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_limit->count()));
  }
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  // Same append-and-take pattern as add_header, over the settings' connect-to overrides.
  for (const std::string& entry : s.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (next != nullptr) {
      (void)connect_to.release();
      connect_to.reset(next);
    }
  }
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
  // A null store, when the system bundle was unusable and no extra file was given, leaves
  // libcurl's default verification in place.
  if (X509_STORE* store = impl_->trust_store->impl().get(); store != nullptr) {
    // The library loads no CA file of its own; the shared store replaces its empty one.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method() == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method() == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method().c_str());
    }
    // The size is set before the copy, so libcurl copies exactly that many bytes, including any
    // embedded NUL.
    const std::string& body = request.body() ? *request.body() : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(curl);
  // The error buffer lives on this stack and the connect-to list is freed on return, so neither
  // may stay set on a pooled handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  impl_->give_back(curl);

  result.head = std::move(t.head);
  result.cancelled = t.cancelled;
  result.stopped = t.stopped;
  result.timed_out = t.timed_out;
  // Precedence: a callback's reason, then libcurl's error text or code, then a completed transfer
  // that yielded no head.
  if (t.stop_reason) {
    result.error = std::move(t.stop_reason);
  } else if (rc != CURLE_OK) {
    result.error =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  } else if (!result.head) {
    result.error = "the server sent no answer head";
  }
  return result;
}

Exchange HttpClient::fetch(const HttpRequest& request, std::size_t body_cap,
                           const SendOptions& options) const {
  Exchange out;
  bool too_large = false;
  StreamHandler handler;
  handler.on_data = [&](std::string_view piece) {
    // Comparing against the space left cannot overflow, since the body never exceeds body_cap: cap
    // 100 with 90 held accepts 10 bytes and rejects 11.
    if (piece.size() > body_cap - out.body.size()) {
      too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  SendResult sent = send(request, handler, options);
  out.head = std::move(sent.head);
  out.error = std::move(sent.error);
  out.timed_out = sent.timed_out;
  // Overrides the generic stop text from send with the cap that was exceeded.
  if (too_large) out.error = fmt::format("the answer is larger than {} bytes", body_cap);
  return out;
}

}  // namespace vm::shop
