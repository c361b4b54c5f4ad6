// The fake shop's server core: TLS on loopback, the request log, faults, and the public API.
#include "fake_shop/fake_shop.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "fake_shop/shop_impl.hpp"

namespace vm::fake_shop {

// ---- small helpers shared by the handlers ---------------------------------------------------

Answer json_answer(int status, const Json& body) {
  // content_type is set to JSON here; any Answer fields not named keep their defaults.
  return Answer{.status = status, .body = body.dump(), .content_type = "application/json"};
}

// The message is sent as the single "error" member of a JSON object.
Answer error_answer(int status, std::string_view message) {
  return json_answer(status, Json{{"error", message}});
}

Answer html_answer(int status, std::string body) {
  return Answer{
      .status = status, .body = std::move(body), .content_type = "text/html; charset=utf-8"};
}

std::optional<Json> parse_json(std::string_view body) {
  // Passing allow_exceptions as false makes a parse failure return a discarded value instead of
  // throwing.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Uses wall-clock time, so values can be compared with times seen by other processes.
std::int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Any value outside the four named states reads as "pending".
std::string_view state_word(SignInState state) {
  switch (state) {
    case SignInState::pending:
      return "pending";
    case SignInState::approved:
      return "approved";
    case SignInState::denied:
      return "denied";
    case SignInState::expired:
      return "expired";
  }
  return "pending";
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // std::ranges::equal also compares lengths, so strings of different lengths never match.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> find_value(const Headers& pairs, std::string_view name,
                                      bool ignore_case) {
  // The first matching pair in order wins when a name repeats.
  for (const auto& [key, value] : pairs) {
    if (ignore_case ? iequals(key, name) : key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_value(headers, name, true);
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  return find_value(params, name, false);
}

// Unlike Impl::bearer, the scheme here is matched without regard to case, and "Bearer " with
// nothing after it gives an empty token.
std::optional<std::string> RecordedRequest::bearer() const {
  auto value = header("authorization");
  if (!value || value->size() < 7 || !iequals(value->substr(0, 7), "bearer ")) return std::nullopt;
  return value->substr(7);
}

// ---- the server core ------------------------------------------------------------------------

void FakeShop::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Control calls are never logged and never subject to faults; they are matched only against the
  // control routes.
  if (req.path.starts_with("/_control/")) {
    emit(dispatch(control_routes, req), res, {});
    return;
  }
  // The request is logged before any fault acts, so even a refused request appears in the log.
  const RequestFaults faults = record(req);
  if (faults.refuse) {
    // Close the connection under the request: the client gets no answer at all.
    if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    if (options.log_requests) {
      std::fprintf(stderr, "%s %s -> refused\n", req.method.c_str(), req.target.c_str());
    }
    return;
  }
  // The wait ends early when the shop stops, so stop() is not held up by a long delay. wait_for
  // releases mu while it sleeps.
  if (faults.delay) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, *faults.delay, [&] { return stopping; });
  }
  // A fail fault replaces the answer completely, so the shop route never runs for that request.
  Answer answer = faults.fail ? *faults.fail : dispatch(shop_routes, req);
  if (options.log_requests) {
    std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), answer.status);
  }
  emit(std::move(answer), res, faults);
}

// Builds the log entry outside the lock, then takes mu. That way the sequence number, the log
// order and the fault bookkeeping are all updated together.
RequestFaults FakeShop::Impl::record(const httplib::Request& req) {
  RecordedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  entry.params.assign(req.params.begin(), req.params.end());
  entry.headers.assign(req.headers.begin(), req.headers.end());
  // Drops the address pseudo-headers that httplib adds, so only headers the client sent are
  // recorded.
  std::erase_if(entry.headers, [](const auto& h) {
    return h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
           h.first == "LOCAL_PORT";
  });
  entry.body = req.body;
  entry.received_at_ms = unix_ms();

  RequestFaults taken;
  std::lock_guard lock(mu);
  // seq follows log order, starting from 1 after a reset or after clear_requests.
  entry.seq = next_seq++;
  log.push_back(std::move(entry));
  // One fault of each kind per request, the earliest one set.
  bool seen[5] = {};
  for (Fault& fault : faults) {
    auto& done = seen[static_cast<int>(fault.kind)];
    // Faults are scanned in the order they were added. The earliest matching fault of each kind is
    // used, and later ones of the same kind wait.
    if (done || fault.remaining == 0 || !path_matches(fault.path, req.path)) continue;
    done = true;
    // A negative remaining count means unlimited and is never decremented.
    if (fault.remaining > 0) --fault.remaining;
    switch (fault.kind) {
      case FaultKind::refuse:
        taken.refuse = true;
        break;
      case FaultKind::delay:
        taken.delay = fault.wait;
        break;
      case FaultKind::stall:
        taken.stall = fault;
        break;
      case FaultKind::throttle:
        taken.throttle = fault;
        break;
      case FaultKind::fail: {
        // An explicit content-type header becomes the answer's type and is removed from the header
        // list so it is not sent twice. Otherwise a body that is not valid JSON, including an
        // empty one, is sent as text/plain.
        Answer answer{.status = fault.status, .body = fault.body, .headers = fault.headers};
        if (auto type = find_value(fault.headers, "content-type", true)) {
          answer.content_type = *type;
          std::erase_if(answer.headers,
                        [](const auto& h) { return iequals(h.first, "content-type"); });
        } else if (!Json::accept(fault.body)) {  // checked without building a document
          answer.content_type = "text/plain";
        }
        taken.fail = std::move(answer);
        break;
      }
    }
  }
  // Faults whose count has reached zero are removed here, so the list only holds faults that can
  // still act.
  std::erase_if(faults, [](const Fault& f) { return f.remaining == 0; });
  // Records the release generation at the time of the request. Only a release_stalls call made
  // after this point frees the stall.
  taken.release_generation = release_generation;
  // Wakes wait_for_request callers, which check the log again.
  changed.notify_all();
  return taken;
}

void FakeShop::Impl::emit(Answer answer, httplib::Response& res, const RequestFaults& faults) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  const bool from_file = !answer.file.empty();
  const bool generated = answer.zeros > 0;
  const bool shaped = faults.stall || faults.throttle || answer.cut_after || answer.stated_length;
  // A plain in-memory body goes out directly. Shaping an empty body has nothing to pace, so it
  // takes this path too.
  if (!from_file && !generated && !answer.chunked && (!shaped || answer.body.empty())) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  std::uint64_t size = generated ? answer.zeros : answer.body.size();
  if (from_file) {
    std::error_code ec;
    // A body from a file takes its length from the file at the moment the answer is sent.
    size = std::filesystem::file_size(answer.file, ec);
    if (ec) {
      res.status = 500;
      res.set_content(R"({"error":"the file cannot be read"})", "application/json");
      return;
    }
  }
  // The body is shared, so copies of the provider lambda do not copy the bytes and the bytes
  // outlive this call.
  auto body = std::make_shared<const std::string>(std::move(answer.body));
  // A stated length the body does not reach ends with the connection closed under it.
  const std::uint64_t stated = answer.chunked ? size : answer.stated_length.value_or(size);
  auto send = [this, body, file = answer.file, generated, size, stated,
               cut_after = answer.cut_after, stall = faults.stall, throttle = faults.throttle,
               generation = faults.release_generation](httplib::DataSink& sink) {
    // The file is opened again on each call to send. The "e" flag asks glibc for close-on-exec.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(nullptr, &std::fclose);
    if (!file.empty()) {
      in.reset(std::fopen(file.c_str(), "rbe"));
      if (!in) return false;
    }
    // Without throttling the body is sent in 64 KiB pieces. A throttle piece size of 0 is raised
    // to 1.
    const std::size_t piece =
        throttle ? std::max<std::size_t>(throttle->piece_bytes, 1) : std::size_t{64 * 1024};
    std::string buffer;
    // Sends bytes [from, to) of the body in pieces (pausing after each when throttled).
    auto send_range = [&](std::uint64_t from, std::uint64_t to) {
      for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at));
        const char* data = nullptr;
        if (in) {
          buffer.resize(n);
          // A short read, for example from a file that shrank, aborts the answer.
          if (std::fread(buffer.data(), 1, n, in.get()) != n) return false;
          data = buffer.data();
        } else if (generated) {
          // Generated bodies reuse a single zero-filled buffer that only grows.
          if (buffer.size() < n) buffer.resize(n, '\0');
          data = buffer.data();
        } else {
          data = body->data() + at;
        }
        if (!sink.write(data, n)) return false;
        at += n;
        // A pause returns false when the shop stops, which ends the answer.
        if (throttle && !pause_unless_stopping(throttle->wait)) return false;
      }
      return true;
    };
    // Example: size 1000, cut_after 300, a stall after 100 bytes. Bytes 0..100 are sent, then the
    // stall waits, then bytes 100..300 follow. Because 300 is less than 1000, send returns false.
    const std::uint64_t limit = cut_after ? std::min<std::uint64_t>(*cut_after, size) : size;
    const std::uint64_t first = stall ? std::min<std::uint64_t>(stall->after_bytes, limit) : limit;
    if (!send_range(0, first)) return false;
    // A stall that times out or is interrupted by stop drops the connection instead of finishing
    // the body.
    if (stall && !wait_for_release(*stall, generation)) return false;
    if (!send_range(first, limit)) return false;
    // A short body ends with the connection closed under it.
    return limit == size && size >= stated;
  };
  // For chunked answers, done() ends the stream only after the whole body went out. A failed send
  // leaves it unfinished.
  if (answer.chunked) {
    res.set_chunked_content_provider(answer.content_type,
                                     [send](std::size_t, httplib::DataSink& sink) {
                                       if (!send(sink)) return false;
                                       sink.done();
                                       return true;
                                     });
  } else {
    // The provider ignores the offset and length it is given and writes the whole body in one
    // call.
    res.set_content_provider(
        stated, answer.content_type,
        [send](std::size_t, std::size_t, httplib::DataSink& sink) { return send(sink); });
  }
}

// Returns false when the shop began stopping during the pause.
bool FakeShop::Impl::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  return !changed.wait_for(lock, pause, [&] { return stopping; });
}

// Waits until release_stalls moves the generation, or until stop. A timeout and a stop both return
// false.
bool FakeShop::Impl::wait_for_release(const Fault& stall, std::uint64_t generation) {
  std::unique_lock lock(mu);
  const bool released = changed.wait_for(
      lock, stall.wait, [&] { return stopping || release_generation != generation; });
  return released && !stopping;
}

// Routes are tried in registration order with a full regex match. The first match whose method
// fits wins, and GET routes also answer HEAD. A path that matches some route but not the method
// answers 405.
Answer FakeShop::Impl::dispatch(const std::vector<Route>& routes, const httplib::Request& req) {
  bool path_known = false;
  for (const Route& route : routes) {
    std::smatch match;
    if (!std::regex_match(req.path, match, route.pattern)) continue;
    path_known = true;
    const bool same_method =
        route.method == req.method || (route.method == "GET" && req.method == "HEAD");
    if (same_method) return route.handler(req, match);
  }
  if (path_known) return error_answer(405, "method not allowed");
  // An address the shop does not serve (yet) answers a plain page, as a web server would.
  return Answer{.status = 404, .body = "Not Found", .content_type = "text/plain"};
}

// The caller must hold mu; start and reset both call this under the lock. Bumping
// release_generation frees any stalled answers still in progress. The fixture releases are
// republished through publish_locked, which also runs under the lock.
void FakeShop::Impl::load_data() {
  accounts.clear();
  libraries.clear();
  for (const auto& [account, library] : fixtures.accounts) {
    accounts[account.email] = account;
    libraries[account.email] = library;
  }
  // Digests are computed here again for every fixture download, which keeps download_info lookups
  // cheap later.
  blobs = fixtures.downloads;
  update_feed = current_update_feed();
  blob_infos.clear();
  for (const auto& [name, blob] : blobs) blob_infos[name] = compute_download_info(name, blob);
  sign_ins.clear();
  account_codes.clear();
  sign_in_interval = 5;
  sign_in_expires_in = 600;
  tokens.clear();
  faults.clear();
  ++release_generation;
  log.clear();
  next_seq = 1;
  reports.clear();
  feed.clear();
  feed_program.reset();
  for (const auto& release : fixtures.releases) {
    FeedRelease r;
    r.app = release.value("app", "");
    r.version = release.value("version", "");
    // A fixture release without a marker gets "edition".
    r.marker = release.value("marker", "edition");
    r.products = release.value("products", std::vector<std::string>{});
    if (release.contains("relocation")) r.relocation = release["relocation"].get<std::uint32_t>();
    publish_locked(std::move(r));
  }
  changed.notify_all();
}

// sent is true whenever an Authorization header exists, even a malformed one. An email is set only
// for a known, unrevoked token. Here the scheme must be exactly "Bearer " followed by at least one
// character.
FakeShop::Impl::Bearer FakeShop::Impl::bearer(const httplib::Request& req) const {
  Bearer result;
  if (!req.has_header("Authorization")) return result;
  result.sent = true;
  const std::string value = req.get_header_value("Authorization");
  if (value.size() <= 7 || value.substr(0, 7) != "Bearer ") return result;
  auto token = tokens.find(value.substr(7));
  if (token != tokens.end() && !token->second.revoked) result.email = token->second.email;
  return result;
}

// ---- the public API -------------------------------------------------------------------------

FakeShop::FakeShop() : impl_(std::make_unique<Impl>()) {
  // Control routes reach the public API through this back pointer.
  impl_->owner = this;
}

// Stopping in the destructor joins the listener thread before impl_ is destroyed.
FakeShop::~FakeShop() {
  stop();
}

// Order matters: the server is bound before the origin is known, the fixtures are loaded with that
// origin, and only then does the listener start. Any failure before listening returns an error.
std::expected<std::uint16_t, std::string> FakeShop::start(Options options) {
  Impl& s = *impl_;
  if (s.server) return std::unexpected("the fake shop is already running");
  // TLS needs a folder to write the test certificates into. Plain HTTP does not.
  if (options.data_dir.empty() && !options.plain_http) {
    return std::unexpected("the fake shop needs a data folder for its certificates");
  }

  std::unique_ptr<httplib::Server> server;
  std::filesystem::path ca_file;
  if (options.plain_http) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto certificates = write_test_certificates(options.data_dir);
    if (!certificates) return std::unexpected(certificates.error());
    server = std::make_unique<httplib::SSLServer>(certificates->certificate.c_str(),
                                                  certificates->key.c_str());
    ca_file = certificates->ca;
  }
  if (!server->is_valid()) return std::unexpected("the server could not be set up");
  // One request per connection: no client ever reuses a connection that a fault closed, and
  // stopping never waits for idle connections.
  server->set_keep_alive_max_count(1);
  // Read and write timeouts are 10 s, and request bodies are capped at 64 MiB.
  server->set_read_timeout(10);
  server->set_write_timeout(10);
  server->set_payload_max_length(64u << 20);
  // 64 worker threads let many delayed or stalled requests be held at once without blocking the
  // others.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Each method gets a catch-all pattern that sends everything to handle, which does its own
  // routing.
  const httplib::Server::Handler handler = [&s](const httplib::Request& req,
                                                httplib::Response& res) { s.handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  // Port 0 asks for any free port on loopback. A failed bind to a chosen port becomes -1.
  const int port = options.port == 0
                       ? server->bind_to_any_port("127.0.0.1")
                       : (server->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0)
    return std::unexpected(fmt::format("could not listen on 127.0.0.1:{}", options.port));

  s.options = options;
  s.port = static_cast<std::uint16_t>(port);
  s.origin = fmt::format("{}://127.0.0.1:{}", options.plain_http ? "http" : "https", port);
  s.ca_file = ca_file;
  s.fixtures_dir = options.fixtures_dir.empty() ? bundled_fixtures_dir() : options.fixtures_dir;
  // The fixtures receive the origin so that the URLs they contain point at this server.
  auto fixtures = load_fixtures(s.fixtures_dir, s.origin);
  if (!fixtures) return std::unexpected("fixtures: " + fixtures.error());
  {
    std::lock_guard lock(s.mu);
    s.fixtures = std::move(*fixtures);
    s.stopping = false;
    s.load_data();
  }
  // Routes are added only on the first start. A restart after stop reuses them, because the
  // handlers capture this Impl and not the server.
  if (s.shop_routes.empty()) {
    s.add_shop_routes();
    s.add_control_routes();
  }

  // A client that hangs up while an answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  s.server = std::move(server);
  // The listener thread uses the socket bound above. The loop then polls for up to about 5 s, in 1
  // ms steps, until the server reports that it is running.
  s.listener = std::thread([server = s.server.get()] { server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !s.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() joins the listener thread and clears the server, so start can be called again.
  if (!s.server->is_running()) {
    stop();
    return std::unexpected("the fake shop did not start listening");
  }
  return s.port;
}

// Setting stopping under mu and notifying wakes delays, stalls, throttle pauses and waits, so
// server->stop() and the join do not hang on them. stopping stays true until the next start.
void FakeShop::stop() {
  Impl& s = *impl_;
  if (!s.server) return;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.changed.notify_all();
  }
  s.server->stop();
  if (s.listener.joinable()) s.listener.join();
  s.server.reset();
}

std::uint16_t FakeShop::port() const {
  return impl_->port;
}
std::string FakeShop::origin() const {
  return impl_->origin;
}
std::filesystem::path FakeShop::ca_file() const {
  return impl_->ca_file;
}
std::filesystem::path FakeShop::fixtures_dir() const {
  return impl_->fixtures_dir;
}

// Both values are in seconds.
void FakeShop::set_sign_in_timing(std::uint64_t interval_s, std::uint64_t expires_in_s) {
  std::lock_guard lock(impl_->mu);
  impl_->sign_in_interval = interval_s;
  impl_->sign_in_expires_in = expires_in_s;
}

// The caller must hold mu. The search runs newest first and refreshes expiry on every sign-in it
// visits. An empty code returns the newest sign-in still pending.
SignIn* FakeShop::Impl::find_sign_in(std::string_view user_code) {
  for (auto it = sign_ins.rbegin(); it != sign_ins.rend(); ++it) {
    refresh_expiry(*it);
    if (user_code.empty() ? it->state == SignInState::pending : it->user_code == user_code) {
      return &*it;
    }
  }
  return nullptr;
}

// A pending sign-in becomes expired once its deadline passes; states other than pending are never
// changed here.
void FakeShop::Impl::refresh_expiry(SignIn& sign_in) {
  if (sign_in.state == SignInState::pending && Clock::now() >= sign_in.expires) {
    sign_in.state = SignInState::expired;
  }
}

// The caller must hold mu. A new account is named after the part before '@', or the whole email if
// there is none, and gets an empty library. An existing account is returned unchanged.
Account& FakeShop::Impl::ensure_account(const std::string& email) {
  auto [it, added] = accounts.try_emplace(email);
  if (added) {
    it->second.email = email;
    it->second.name = email.substr(0, email.find('@'));
    libraries[email] = Json::array();
  }
  return it->second;
}

// The caller must hold mu. The token is random_hex(32) and starts out unrevoked, and its account
// is created if needed.
std::string FakeShop::Impl::issue_token_locked(const std::string& email) {
  ensure_account(email);
  std::string token = random_hex(32);
  tokens[token] = Token{email, false};
  return token;
}

namespace {

bool settle_sign_in(FakeShop::Impl& s, std::string_view user_code, SignInState state,
                    std::string_view email) {
  std::lock_guard lock(s.mu);
  SignIn* sign_in = s.find_sign_in(user_code);
  // Because find_sign_in refreshes expiry first, a sign-in past its deadline can no longer be
  // approved or denied.
  if (!sign_in || sign_in->state != SignInState::pending) return false;
  sign_in->state = state;
  if (state == SignInState::approved) {
    // Approving without an email signs in as the first fixture account.
    const std::string who(email.empty() ? s.fixtures.accounts.front().account.email : email);
    s.ensure_account(who);
    sign_in->email = who;
  }
  return true;
}

}  // namespace

bool FakeShop::approve_pending(std::string_view user_code, std::string_view email) {
  return settle_sign_in(*impl_, user_code, SignInState::approved, email);
}

bool FakeShop::deny_pending(std::string_view user_code) {
  return settle_sign_in(*impl_, user_code, SignInState::denied, {});
}

bool FakeShop::expire_pending(std::string_view user_code) {
  return settle_sign_in(*impl_, user_code, SignInState::expired, {});
}

std::vector<SignInInfo> FakeShop::sign_ins() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SignInInfo> out;
  // Expiry is refreshed while listing, so the reported states reflect the current time.
  for (SignIn& sign_in : impl_->sign_ins) {
    impl_->refresh_expiry(sign_in);
    out.push_back({sign_in.user_code, sign_in.device_name, sign_in.state, sign_in.email});
  }
  return out;
}

std::optional<std::string> FakeShop::account_code(std::string_view email) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->account_codes.find(std::string(email));
  if (it == impl_->account_codes.end()) return std::nullopt;
  return it->second.code;
}

std::string FakeShop::default_email() const {
  std::lock_guard lock(impl_->mu);
  // Returns an empty string when the fixtures hold no accounts.
  return impl_->fixtures.accounts.empty() ? std::string()
                                          : impl_->fixtures.accounts.front().account.email;
}

void FakeShop::set_account(Account account) {
  std::lock_guard lock(impl_->mu);
  // ensure_account creates the library for a new email; the assignment then replaces every field,
  // including the email.
  impl_->ensure_account(account.email) = std::move(account);
}

// The feed document announces the version this build was made with and lists no platforms.
std::string FakeShop::current_update_feed() {
  return Json{{"version", VELMORA_FAKE_SHOP_MANAGER_VERSION},
              {"notes", "The version this build is."},
              {"pub_date", "2026-01-01T00:00:00Z"},
              {"platforms", Json::object()}}
      .dump();
}

void FakeShop::serve_current_update_feed() {
  set_update_feed(current_update_feed());
}

// nullopt means no update feed is served.
void FakeShop::set_update_feed(std::optional<std::string> document) {
  std::lock_guard lock(impl_->mu);
  impl_->update_feed = std::move(document);
}

void FakeShop::set_library(std::string_view email, Json items) {
  std::lock_guard lock(impl_->mu);
  impl_->ensure_account(std::string(email));
  // Items that expand_fixture cannot expand leave the account with an empty library instead of an
  // error.
  auto expanded = expand_fixture(std::move(items), impl_->origin, impl_->fixtures.catalog);
  impl_->libraries[std::string(email)] = expanded ? std::move(*expanded) : Json::array();
}

std::string FakeShop::issue_token(std::string_view email) {
  std::lock_guard lock(impl_->mu);
  return impl_->issue_token_locked(std::string(email));
}

void FakeShop::revoke_token(std::string_view token) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->tokens.find(std::string(token)); it != impl_->tokens.end()) {
    it->second.revoked = true;
  }
}

void FakeShop::revoke_all_tokens() {
  std::lock_guard lock(impl_->mu);
  for (auto& [token, entry] : impl_->tokens) entry.revoked = true;
}

DownloadInfo FakeShop::Impl::compute_download_info(const std::string& name,
                                                   const Blob& blob) const {
  // zeros takes precedence over file, and file over bytes. A file whose size cannot be read
  // reports size 0. The URL is built from the server's origin.
  DownloadInfo info{fmt::format("{}/downloads/{}", origin, name), {}, 0};
  if (blob.zeros > 0) {
    info.sha256 = sha256_zeros_hex(blob.zeros);
    info.size = blob.zeros;
  } else if (blob.file.empty()) {
    info.sha256 = sha256_hex(blob.bytes);
    info.size = blob.bytes.size();
  } else {
    std::error_code ec;
    info.sha256 = sha256_file_hex(blob.file);
    info.size = std::filesystem::file_size(blob.file, ec);
    if (ec) info.size = 0;
  }
  return info;
}

DownloadInfo FakeShop::Impl::download_info(const std::string& name, const Blob& blob) const {
  // Uses the digest cached by load_data or register_download, and computes one only for a name not
  // cached.
  if (auto known = blob_infos.find(name); known != blob_infos.end()) return known->second;
  return compute_download_info(name, blob);
}

DownloadInfo FakeShop::register_download(std::string name, Blob blob) {
  // The digest of a large file takes a while; it is computed before the shop is locked.
  const DownloadInfo info = impl_->compute_download_info(name, blob);
  std::lock_guard lock(impl_->mu);
  // A name already registered is replaced, along with its cached info.
  impl_->blob_infos[name] = info;
  impl_->blobs[std::move(name)] = std::move(blob);
  return info;
}

namespace {

// New faults go to the end, so an earlier fault of the same kind still takes precedence in record.
void add_fault(FakeShop::Impl& s, Fault fault) {
  std::lock_guard lock(s.mu);
  s.faults.push_back(std::move(fault));
}

}  // namespace

void FakeShop::fail_next(std::string path, int status, std::string body, Headers headers,
                         int times) {
  add_fault(*impl_, Fault{.kind = FaultKind::fail,
                          .path = std::move(path),
                          .remaining = times,
                          .status = status,
                          .body = std::move(body),
                          .headers = std::move(headers)});
}

void FakeShop::delay(std::string path, std::chrono::milliseconds wait, int times) {
  add_fault(
      *impl_,
      Fault{.kind = FaultKind::delay, .path = std::move(path), .remaining = times, .wait = wait});
}

void FakeShop::stall(std::string path, StallOptions options) {
  add_fault(*impl_, Fault{.kind = FaultKind::stall,
                          .path = std::move(path),
                          .remaining = options.times,
                          .wait = options.timeout,
                          .after_bytes = options.after_bytes});
}

void FakeShop::throttle(std::string path, ThrottleOptions options) {
  add_fault(*impl_, Fault{.kind = FaultKind::throttle,
                          .path = std::move(path),
                          .remaining = options.times,
                          .wait = options.pause,
                          .piece_bytes = options.piece_bytes});
}

// Answers already stalled see the generation change and continue. Stalls recorded later wait for
// the next release.
void FakeShop::release_stalls() {
  std::lock_guard lock(impl_->mu);
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

void FakeShop::refuse(std::string path, int times) {
  add_fault(*impl_, Fault{.kind = FaultKind::refuse, .path = std::move(path), .remaining = times});
}

// Leaves the log and release_generation as they are.
void FakeShop::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> FakeShop::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeShop::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  std::ranges::copy_if(impl_->log, std::back_inserter(out),
                       [&](const RecordedRequest& r) { return path_matches(path, r.path); });
  return out;
}

// nth counts matches in log order, and 0 is treated as 1. The predicate is checked again each time
// record notifies. The result is nullopt on timeout or when the shop stops.
std::optional<RecordedRequest> FakeShop::wait_for_request(std::string_view path,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t nth) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const RecordedRequest& r : impl_->log) {
      if (path_matches(path, r.path) && ++seen == std::max<std::size_t>(nth, 1)) {
        found = r;
        return true;
      }
    }
    return impl_->stopping;
  });
  return found;
}

void FakeShop::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  // Sequence numbers start again at 1. wait_for_request also counts only requests logged after
  // this call.
  impl_->next_seq = 1;
}

std::vector<ReceivedReport> FakeShop::reports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reports;
}

// Returns the first matching report in the order received, not the newest.
std::optional<ReceivedReport> FakeShop::wait_for_report(std::chrono::milliseconds timeout,
                                                        std::string_view event) const {
  std::unique_lock lock(impl_->mu);
  std::optional<ReceivedReport> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const ReceivedReport& report : impl_->reports) {
      if (event.empty() || report.payload.value("event", "") == event) {
        found = report;
        return true;
      }
    }
    return impl_->stopping;
  });
  return found;
}

void FakeShop::reset() {
  std::lock_guard lock(impl_->mu);
  // load_data expects mu to be held, which this lock provides.
  impl_->load_data();
}

}  // namespace vm::fake_shop
