// Inside the fake shop: its state, shared by the server core, the shop's endpoints and the control
// interface. One mutex guards all of it; it is never held while an answer waits or is sent.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "fake_shop/fixtures.hpp"

namespace vm::fake_shop {

using Clock = std::chrono::steady_clock;

// What a handler answers; the server core turns it into the HTTP answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  Headers headers{};
  bool chunked = false;                          // no Content-Length
  std::filesystem::path file{};                  // the body is this file's bytes instead of `body`
  std::optional<std::size_t> cut_after{};        // the connection closes after this many body bytes
  std::optional<std::uint64_t> stated_length{};  // the Content-Length sent, whatever the body
  std::uint64_t zeros = 0;                       // the body is this many zero bytes
};

Answer json_answer(int status, const Json& body);
Answer error_answer(int status, std::string_view message);
Answer html_answer(int status, std::string body);
// The body as one JSON value, or none.
std::optional<Json> parse_json(std::string_view body);
std::int64_t unix_ms();
bool path_matches(std::string_view pattern, std::string_view path);
std::string_view state_word(SignInState state);
// ASCII letters in lower case.
std::string lower(std::string_view text);

enum class FaultKind { fail, delay, stall, refuse, throttle };

struct Fault {
  FaultKind kind = FaultKind::fail;
  std::string path{};
  int remaining = 1;  // -1: until cleared
  int status = 0;
  std::string body{};
  Headers headers{};
  std::chrono::milliseconds wait{0};  // delay, or the stall's timeout
  std::size_t after_bytes = 0;
  std::size_t piece_bytes = 0;  // throttle: bytes per piece (`wait` is the pause after each)
};

// The faults that one request met, taken when it was recorded.
struct RequestFaults {
  bool refuse = false;
  std::optional<std::chrono::milliseconds> delay{};
  std::optional<Answer> fail{};
  std::optional<Fault> stall{};
  std::optional<Fault> throttle{};
  std::uint64_t release_generation = 0;
};

struct SignIn {
  std::string device_code{};
  std::string user_code{};
  std::string device_name{};
  SignInState state = SignInState::pending;
  std::optional<std::string> email{};
  Clock::time_point expires{};
  std::uint64_t interval = 5;
};

struct Token {
  std::string email{};
  bool revoked = false;
};

struct FeedEntry {
  FeedRelease release{};
  FeedInfo info{};
  std::string exe{};                      // the manifest's `exe`
  std::optional<std::string> raw_body{};  // answered instead of the manifest
};

struct Route {
  std::string method;
  std::regex pattern;
  std::function<Answer(const httplib::Request&, const std::smatch&)> handler;
};

struct FakeShop::Impl {
  FakeShop* owner = nullptr;
  Options options;
  std::filesystem::path fixtures_dir;
  std::filesystem::path ca_file;
  std::uint16_t port = 0;
  std::string origin;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  std::vector<Route> shop_routes;
  std::vector<Route> control_routes;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;

  // Guarded by `mu`.
  Fixtures fixtures;
  std::map<std::string, Account> accounts;
  std::map<std::string, Json> libraries;
  std::map<std::string, Blob> blobs;
  std::map<std::string, DownloadInfo> blob_infos;  // by name, computed when a blob is registered
  std::vector<SignIn> sign_ins;
  std::uint64_t sign_in_interval = 5;
  std::uint64_t sign_in_expires_in = 600;
  std::map<std::string, Token> tokens;
  // E-mail codes of the migration's account step, by address.
  struct AccountCode {
    std::string code{};
    Clock::time_point expires{};
  };
  std::map<std::string, AccountCode> account_codes;
  std::vector<Fault> faults;
  std::uint64_t release_generation = 0;
  std::vector<RecordedRequest> log;
  std::uint64_t next_seq = 1;
  std::vector<ReceivedReport> reports;
  std::map<std::string, FeedEntry> feed;  // by the app name in lower case
  // The program file every companion setup installs as the app's executable; none: a script.
  std::optional<std::string> feed_program;
  std::optional<std::string> update_feed;  // the manager's update feed; none answers 404

  // Server core (fake_shop.cpp).
  void handle(const httplib::Request& req, httplib::Response& res);
  RequestFaults record(const httplib::Request& req);
  void emit(Answer answer, httplib::Response& res, const RequestFaults& faults);
  bool wait_for_release(const Fault& stall, std::uint64_t generation);
  // Waits `pause` unless the shop stops first; false when it stops.
  bool pause_unless_stopping(std::chrono::milliseconds pause);
  static Answer dispatch(const std::vector<Route>& routes, const httplib::Request& req);
  void load_data();  // fixtures into the live state; `mu` held

  // Helpers for the handlers; `mu` held.
  SignIn* find_sign_in(std::string_view user_code);
  void refresh_expiry(SignIn& sign_in);
  Account& ensure_account(const std::string& email);
  std::string issue_token_locked(const std::string& email);
  Json expand_library(const Json& items) const;
  DownloadInfo download_info(const std::string& name, const Blob& blob) const;
  DownloadInfo compute_download_info(const std::string& name, const Blob& blob) const;

  // The request's bearer token: whether one was sent, and whose it is when the shop honours it.
  struct Bearer {
    bool sent = false;
    std::optional<std::string> email;
  };
  Bearer bearer(const httplib::Request& req) const;

  // Routes (shop_routes.cpp, control.cpp).
  void add_shop_routes();
  void add_control_routes();
  void add_feed_routes();
  FeedInfo publish_locked(FeedRelease release);  // `mu` held
};

}  // namespace vm::fake_shop
