// The fake shop, driven over real HTTPS with libcurl that trusts the shop's generated CA only.
#include "fake_shop/fake_shop.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "build_config.hpp"

extern char** environ;

namespace vm::fake_shop {
namespace {

using namespace std::chrono_literals;

// Runs libcurl's global setup once, when the test binary loads, so it has happened before any
// fetch creates an easy handle.
const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();

// What one fetch got back: the curl result code, the HTTP status (left at 0 when no answer
// arrived, as with a refused connection), the body, and the headers in the order they arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case

  // Linear search that returns the first header with this name, or nullopt when there is none; the
  // name must be given in lower case because on_header lowers every name it stores.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  // Parses the whole body as JSON, so it is only called where the shop answers with JSON.
  Json json() const { return Json::parse(body); }
};

// One request for fetch to perform; tests fill it with designated initializers and leave every
// field they do not name at its default.
struct Call {
  std::string url{};
  std::string method = "GET";
  std::string body{};
  std::vector<std::string> headers{};
  std::optional<std::filesystem::path> ca{};  // none: the system's trust store
  // Limit on the whole transfer; the stall test lowers it to 600 ms so curl gives up while the
  // shop holds the body back.
  long timeout_ms = 15'000;
  // curl refuses any scheme not in this list, so plain HTTP works only when a caller sets "http",
  // as the plain-shop check does.
  const char* protocols = "https";
};

// Appends each chunk to the std::string given as WRITEDATA and returns size * n, which tells curl
// every byte was taken; any other return would abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line, including the status line and the closing blank line;
// lines without a colon are skipped. Traced: "Content-Length: 42\r\n" is stored as
// ("content-length", "42").
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // Drops the spaces after the colon; a value made only of spaces gives npos, which erases all
    // of it.
    value.erase(0, value.find_first_not_of(' '));
    // Cuts the trailing CR LF; for a value that is empty or only CR LF, npos + 1 wraps to 0 and
    // the whole value is erased.
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<Reply*>(out)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// Performs one synchronous request on a fresh easy handle that is freed before returning;
// transport failures surface in reply.code rather than as exceptions.
Reply fetch(const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, call.protocols);
  if (call.ca) {
    // Clearing CAPATH as well means only the given file is consulted, so the shop's own CA is the
    // only authority that can vouch for the server.
    curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (call.method == "POST") {
    // curl does not copy POSTFIELDS, so call.body must live until curl_easy_perform returns, which
    // holds because call is referenced for the whole function; the explicit size stops curl from
    // measuring the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_slist* headers = nullptr;
  // Without headers the list stays nullptr, which CURLOPT_HTTPHEADER accepts as no extra headers.
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  reply.code = curl_easy_perform(curl);
  // Read even after a failed perform; status stays 0 when no response line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Freed only after perform, because curl reads the header list during the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the trailing XXXXXX with unique characters in place and creates the
  // directory, which is why the pattern is a mutable string passed by data().
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-shop-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// Gives each test a freshly started shop with its own temporary data directory; TearDown stops the
// shop before removing the directory it writes into.
class FakeShopTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto port = shop_.start({.data_dir = dir_});
    // ASSERT in SetUp ends the test when the shop cannot start, printing the error the start call
    // returned.
    ASSERT_TRUE(port) << port.error();
    // Read only after start, since the port is chosen when the shop starts.
    origin_ = shop_.origin();
  }
  void TearDown() override {
    shop_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Every helper request trusts only the shop's own CA file.
  Reply get(std::string_view path, std::vector<std::string> headers = {}) {
    return fetch(
        {.url = origin_ + std::string(path), .headers = std::move(headers), .ca = shop_.ca_file()});
  }
  Reply post(std::string_view path, const Json& body, std::vector<std::string> headers = {}) {
    // The JSON content type is appended after the caller's headers, so callers pass only extra
    // headers such as a bearer line.
    headers.push_back("content-type: application/json");
    return fetch({.url = origin_ + std::string(path),
                  .method = "POST",
                  .body = body.dump(),
                  .headers = std::move(headers),
                  .ca = shop_.ca_file()});
  }
  // The form is sent exactly as given; callers must URL-encode values themselves, as the page
  // tests do with %40.
  Reply post_form(std::string_view path, std::string form) {
    return fetch({.url = origin_ + std::string(path),
                  .method = "POST",
                  .body = std::move(form),
                  .headers = {"content-type: application/x-www-form-urlencoded"},
                  .ca = shop_.ca_file()});
  }
  static std::string bearer(std::string_view token) {
    return "authorization: Bearer " + std::string(token);
  }
  // Returns an empty string when the answer has no device_code; the EXPECT records a failure
  // without ending the test.
  std::string start_sign_in() {
    Reply start = post("/api/desktop/auth/start", {{"device_name", "HANGAR-PC"}});
    EXPECT_EQ(start.status, 200);
    return start.json().value("device_code", "");
  }
  // One poll of the token endpoint; a non-200 answer is recorded, yet its JSON is still returned
  // for the caller to compare.
  Json poll(const std::string& device_code) {
    Reply reply = post("/api/desktop/auth/token", {{"device_code", device_code}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  std::filesystem::path dir_;
  FakeShop shop_;
  std::string origin_;
};

TEST_F(FakeShopTest, ServesHttpsThatOnlyItsOwnCaVouchesFor) {
  for (const char* name : {"ca.pem", "server.pem", "server.key"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / name)) << name;
  }
  // Masking with perms::all keeps only the permission bits, so the key must be exactly owner read
  // and write, nothing for group or others.
  EXPECT_EQ(
      std::filesystem::status(dir_ / "server.key").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_EQ(get("/api/desktop/catalog").status, 200);
  // The certificate names localhost as well as 127.0.0.1.
  Reply by_name =
      fetch({.url = "https://localhost:" + std::to_string(shop_.port()) + "/api/desktop/catalog",
             .ca = shop_.ca_file()});
  // Connecting by the name localhost verifies that the certificate carries that name as well as
  // the address.
  EXPECT_EQ(by_name.code, CURLE_OK) << curl_easy_strerror(by_name.code);
  EXPECT_EQ(by_name.status, 200);
  // Nobody else trusts it.
  Reply untrusted = fetch({.url = origin_ + "/api/desktop/catalog"});
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

  // Asked to, it serves plain HTTP instead.
  FakeShop plain;
  ASSERT_TRUE(plain.start({.plain_http = true}));
  EXPECT_TRUE(plain.origin().starts_with("http://127.0.0.1:"));
  // protocols must be "http" here, since the default list allows only https.
  Reply over_http = fetch({.url = plain.origin() + "/api/desktop/catalog", .protocols = "http"});
  EXPECT_EQ(over_http.status, 200);
  // Picture URLs in the catalog are built from the shop's own origin, so they follow its scheme
  // and port.
  EXPECT_TRUE(
      over_http.json()["products"][0]["cover"].get<std::string>().starts_with(plain.origin()));
}

TEST_F(FakeShopTest, DeviceCodeSignInRunsEndToEnd) {
  // Interval 2 and lifetime 300, which the start answer echoes as interval and expires_in.
  shop_.set_sign_in_timing(2, 300);
  Reply start = post("/api/desktop/auth/start", {{"device_name", "HANGAR-PC"}});
  ASSERT_EQ(start.status, 200);
  const Json auth = start.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : auth.items()) keys.push_back(key);
  // Keys are compared in order, so the start answer must list exactly these five keys in this
  // sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_code", "user_code", "verify_url", "expires_in",
                                            "interval"}));
  EXPECT_EQ(auth["expires_in"], 300);
  EXPECT_EQ(auth["interval"], 2);
  const std::string code = auth["device_code"];
  const std::string user_code = auth["user_code"];
  ASSERT_EQ(auth["verify_url"], origin_ + "/device?code=" + user_code);

  // Before approval, a poll answers only the pending status and nothing else.
  EXPECT_EQ(poll(code), (Json{{"status", "pending"}}));

  // The approval page the browser opens, with what the program adds to its address.
  Reply page =
      fetch({.url = auth["verify_url"].get<std::string>() + "&intent=migration&email=a%40b.c",
             .ca = shop_.ca_file()});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(user_code), std::string::npos);
  EXPECT_NE(page.body.find("HANGAR-PC"), std::string::npos);
  EXPECT_NE(page.body.find("Approve"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"a@b.c\""), std::string::npos);

  Reply approved = post("/_control/sign-in/approve", {{"user_code", user_code}});
  EXPECT_EQ(approved.status, 200) << approved.body;

  // After approval the same device code yields the signed-in account and a token of at least 32
  // characters.
  const Json ok = poll(code);
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["email"], shop_.default_email());
  EXPECT_EQ(ok["name"], "Mara Ellison");
  EXPECT_TRUE(ok["avatar"].get<std::string>().starts_with(origin_ + "/"));
  const std::string token = ok["token"];
  EXPECT_GE(token.size(), 32u);
  // The device code is spent once the token is out.
  EXPECT_EQ(post("/api/desktop/auth/token", {{"device_code", code}}).status, 400);

  Reply account = get("/api/desktop/account", {bearer(token)});
  ASSERT_EQ(account.status, 200);
  EXPECT_EQ(account.json(),
            (Json{{"email", ok["email"]}, {"name", ok["name"]}, {"avatar", ok["avatar"]}}));
  EXPECT_EQ(get("/api/desktop/library?platform=windows", {bearer(token)}).status, 200);

  // Once the token is revoked, both the account and the library answer 401, as does a request with
  // no authorization at all.
  EXPECT_EQ(post("/_control/tokens/revoke", {{"token", token}}).status, 200);
  EXPECT_EQ(get("/api/desktop/account", {bearer(token)}).status, 401);
  EXPECT_EQ(get("/api/desktop/library?platform=windows", {bearer(token)}).status, 401);
  EXPECT_EQ(get("/api/desktop/account").status, 401);

  // Three polls were logged, the pending one, the approved one and the refused one for the spent
  // code; the first carried only the device code and no authorization.
  const auto polls = shop_.requests_to("/api/desktop/auth/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(Json::parse(polls[0].body), (Json{{"device_code", code}}));
  EXPECT_FALSE(polls[0].has_authorization());
  const auto accounts = shop_.requests_to("/api/desktop/account");
  // Three account calls were logged: with the token, with the revoked token, and the last one with
  // no header.
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].bearer(), token);
  EXPECT_FALSE(accounts[2].has_authorization());
}

TEST_F(FakeShopTest, SignInEndsDeniedExpiredOrApprovedOnThePage) {
  // One way a sign-in can end: act works on the pending sign-in, status is what the next poll must
  // say, and a null email means no token may be issued.
  struct Case {
    const char* name;
    std::uint64_t expires_in;
    std::function<void(FakeShopTest&, const std::string& user_code)> act;
    const char* status;
    const char* email;
  };
  const Case cases[] = {
      {"denied through the API", 600,
       [](FakeShopTest& t, const std::string&) { EXPECT_TRUE(t.shop_.deny_pending()); }, "denied",
       nullptr},
      {"expired through the control interface", 600,
       [](FakeShopTest& t, const std::string&) {
         EXPECT_EQ(t.post("/_control/sign-in/expire", Json::object()).status, 200);
       },
       "expired", nullptr},
      {"lifetime over", 0, [](FakeShopTest&, const std::string&) {}, "expired", nullptr},
      {"approved on the page for another account", 600,
       [](FakeShopTest& t, const std::string& user_code) {
         EXPECT_EQ(t.post_form("/device", "code=" + user_code +
                                              "&email=nadia.okafor%40example.com&decision=approve")
                       .status,
                   200);
       },
       "ok", "nadia.okafor@example.com"},
      {"denied on the page", 600,
       [](FakeShopTest& t, const std::string& user_code) {
         EXPECT_EQ(t.post_form("/device", "code=" + user_code + "&decision=deny").status, 200);
       },
       "denied", nullptr},
  };
  // reset clears the previous case's sign-in, so each case starts with exactly one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shop_.reset();
    shop_.set_sign_in_timing(1, c.expires_in);
    const std::string code = start_sign_in();
    ASSERT_EQ(shop_.sign_ins().size(), 1u);
    // The user code is taken from the shop's own record of the sign-in rather than from the start
    // answer.
    c.act(*this, shop_.sign_ins().front().user_code);
    const Json answer = poll(code);
    EXPECT_EQ(answer["status"], c.status);
    // An approved case must hand out a token that opens the account of the email chosen on the
    // page.
    if (c.email) {
      EXPECT_EQ(answer["email"], c.email);
      EXPECT_EQ(
          get("/api/desktop/account", {bearer(answer["token"].get<std::string>())}).json()["name"],
          "Nadia Okafor");
    } else {
      // A sign-in that ended without a token keeps its status on a second poll, and
      // approve_pending finds nothing left to approve.
      EXPECT_FALSE(answer.contains("token"));
      EXPECT_EQ(poll(code)["status"], c.status) << "a settled sign-in stays settled";
      EXPECT_FALSE(shop_.approve_pending());
    }
  }
}

TEST_F(FakeShopTest, LibraryDownloadsAreTheBytesTheLibraryDescribes) {
  // Checks sha256_hex against a fixed known digest before it is trusted to compare downloaded
  // bytes.
  ASSERT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // issue_token hands out a token directly, with no sign-in flow.
  const std::string token = shop_.issue_token(shop_.default_email());
  Reply library = get("/api/desktop/library?platform=windows", {bearer(token)});
  ASSERT_EQ(library.status, 200);
  const Json answer = library.json();
  EXPECT_EQ(answer["platform"], "windows");

  // Counts items per kind; feed installs are counted apart from downloads, and an item may have
  // both.
  std::map<std::string, int> kinds;
  for (const Json& item : answer["items"]) {
    SCOPED_TRACE(item["product"]["slug"].get<std::string>());
    ASSERT_TRUE(item["product"].is_object());
    // value with a null default makes a missing install key read as not an object.
    if (item.value("install", Json()).is_object()) {
      ++kinds["feed"];
      EXPECT_EQ(item["install"]["kind"], "feed");
      EXPECT_TRUE(item["install"]["manifest"].get<std::string>().starts_with(
          "https://downloads.velmora.shop/feed/"));
    }
    // Items without a download object are feed-only and have no file to fetch.
    if (!item.value("download", Json()).is_object()) continue;
    const Json& download = item["download"];
    ++kinds[download["kind"].get<std::string>()];
    if (download["kind"] == "installer") {
      EXPECT_TRUE(download["quiet_args"].is_string());
      EXPECT_TRUE(download["app"].is_string());
    }
    const std::string url = download["url"];
    Reply file = fetch({.url = url, .headers = {bearer(token)}, .ca = shop_.ca_file()});
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(sha256_hex(file.body), download["sha256"]);
    EXPECT_EQ(file.body.size(), download["size"].get<std::uint64_t>());
    EXPECT_EQ(file.header("content-length"), std::to_string(file.body.size()));
    // The file name is everything after the last slash; for ".../downloads/a.zip" it is "a.zip",
    // which the disposition header must quote.
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"" + name + "\"");

    EXPECT_EQ(fetch({.url = url, .ca = shop_.ca_file()}).status, 401) << "no token";
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"feed", 1}, {"installer", 1}, {"zip", 2}}));

  shop_.revoke_token(token);
  // Assumes the first library item carries a download; after revocation the same token no longer
  // fetches it.
  const std::string zip_url = answer["items"][0]["download"]["url"];
  EXPECT_EQ(fetch({.url = zip_url, .headers = {bearer(token)}, .ca = shop_.ca_file()}).status, 401);
}

TEST_F(FakeShopTest, RegisteredDownloadsServeTheirBytesAsAsked) {
  std::string bytes(300'000, '\0');
  // A repeating byte pattern of values 0 to 250 rather than zeros, so a cut or shifted body would
  // not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  // require_bearer false lets the file be fetched without a token; the returned info carries its
  // URL, size and digest.
  const DownloadInfo info =
      shop_.register_download("tool-setup.exe", {.bytes = bytes, .require_bearer = false});
  EXPECT_EQ(info.url, origin_ + "/downloads/tool-setup.exe");
  EXPECT_EQ(info.size, bytes.size());
  Reply file = fetch({.url = info.url, .ca = shop_.ca_file()});
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, bytes);
  EXPECT_EQ(sha256_hex(file.body), info.sha256);

  // Chunked, with a disposition of the test's own.
  shop_.register_download("plain.zip", {.bytes = "PK-ish",
                                        .disposition = "attachment; filename*=UTF-8''a%20b.zip",
                                        .content_length = false,
                                        .require_bearer = false});
  Reply chunked = get("/downloads/plain.zip");
  EXPECT_EQ(chunked.body, "PK-ish");
  EXPECT_FALSE(chunked.header("content-length"));
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.header("content-disposition"), "attachment; filename*=UTF-8''a%20b.zip");

  // A stated length that is not the body's: the header says so (a client reads no further).
  shop_.register_download("overlong.bin",
                          {.bytes = bytes, .require_bearer = false, .stated_length = 1000});
  Reply overlong = get("/downloads/overlong.bin");
  EXPECT_EQ(overlong.header("content-length"), "1000");
  EXPECT_EQ(overlong.body, bytes.substr(0, 1000));

  // Zeros made as they are sent, chunked or not, with the digest of what is sent.
  for (const bool with_length : {true, false}) {
    Reply zeros_registered = post("/_control/downloads", {{"name", "zeros.bin"},
                                                          {"zeros", 200'000},
                                                          {"content_length", with_length},
                                                          {"require_bearer", false}});
    ASSERT_EQ(zeros_registered.status, 200);
    EXPECT_EQ(zeros_registered.json()["size"], 200'000);
    EXPECT_EQ(zeros_registered.json()["sha256"], sha256_hex(std::string(200'000, '\0')));
    Reply zeros = get("/downloads/zeros.bin");
    EXPECT_EQ(zeros.body, std::string(200'000, '\0'));
    EXPECT_EQ(zeros.header("transfer-encoding").has_value(), !with_length);
  }

  // Through the control interface, and into a library whose digest the shop fills in.
  Reply registered = post("/_control/downloads", {{"name", "b64.bin"}, {"base64", "aGVsbG8="}});
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(registered.json()["size"], 5);
  EXPECT_EQ(registered.json()["sha256"], sha256_hex("hello"));
  // The library entry gives an empty digest and size 0; the shop fills both in from the download
  // registered at that URL, and fills the product from its slug.
  shop_.set_library(
      "new.pilot@example.com",
      Json::array({{{"product", "aurora-c172"},
                    {"entitlement_id", "ent_test"},
                    {"purchased_at", 1},
                    {"download",
                     {{"url", info.url}, {"sha256", ""}, {"size", 0}, {"kind", "installer"}}}}}));
  const std::string token = shop_.issue_token("new.pilot@example.com");
  const Json item =
      get("/api/desktop/library?platform=windows", {bearer(token)}).json()["items"][0];
  EXPECT_EQ(item["download"]["sha256"], info.sha256);
  EXPECT_EQ(item["download"]["size"], info.size);
  EXPECT_EQ(item["product"]["title"], "Aurora C172 Skyhawk");
}

// An account code is told through the control interface only while it is outstanding: 404 before
// one is issued and again once it is spent.
TEST_F(FakeShopTest, TheControlInterfaceTellsTheAccountCodeAndSetsTheFeedsProgram) {
  const std::string email = "pilot@example.com";
  const std::string code_path = "/_control/account-code?email=pilot%40example.com";
  EXPECT_EQ(get(code_path).status, 404);
  ASSERT_EQ(post("/api/desktop/auth/account", {{"email", email}}).status, 200);
  Reply told = get(code_path);
  ASSERT_EQ(told.status, 200) << told.body;
  const std::string code = told.json().value("code", "");
  EXPECT_EQ(code, shop_.account_code(email).value_or("none"));
  Reply checked = post("/api/desktop/auth/account", {{"email", email}, {"code", code}});
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(get(code_path).status, 404) << "a spent code is not told";

  // Every release's setup now carries the program, and installs it as the app's executable.
  const std::filesystem::path program = dir_ / "program.exe";
  {
    std::ofstream out(program, std::ios::binary);
    // The explicit length of 10 is needed because the literal holds a NUL, which would otherwise
    // end the string early.
    out << std::string("MZ\0\x01signed", 10);
  }
  // The setup as served before any program is set, kept to compare after the program is cleared.
  const std::string before = get("/downloads/feed-halvex-1.2.0.exe").body;
  // A path to a file that does not exist is rejected with 400.
  EXPECT_EQ(post("/_control/feed/program", {{"path", (dir_ / "missing.exe").string()}}).status,
            400);
  ASSERT_EQ(post("/_control/feed/program", {{"path", program.string()}}).status, 200);
  const std::string setup = get("/downloads/feed-halvex-1.2.0.exe").body;
  // The program's bytes appear base64-encoded in a PROGRAM assignment inside the setup.
  EXPECT_NE(setup.find("PROGRAM='TVoAAXNpZ25lZA=='"), std::string::npos);
  // The feed's digest follows the setup's new contents.
  EXPECT_EQ(get("/feed/halvex/latest.json").json().value("sha256", ""), sha256_hex(setup));
  // A null path removes the program, and the setup goes back to its earlier bytes.
  ASSERT_EQ(post("/_control/feed/program", {{"path", nullptr}}).status, 200);
  EXPECT_EQ(get("/downloads/feed-halvex-1.2.0.exe").body, before);
}

// Like a real shop, the fake one always has a manager update feed: one that names the manager's
// own version until a test offers another or asks for none.
TEST_F(FakeShopTest, TheUpdateFeedNamesTheManagersOwnVersionUntilATestSetsAnother) {
  // Turns any non-200 answer into "status N" so every check compares one string; a feed answered
  // with 200 must have empty platforms.
  const auto feed_version = [&](std::string_view path) -> std::string {
    Reply reply = get(path);
    if (reply.status != 200) return "status " + std::to_string(reply.status);
    const Json doc = reply.json();
    EXPECT_EQ(doc["platforms"], Json::object()) << path;
    return doc.value("version", "none");
  };
  const std::vector<std::string_view> paths = {"/download/latest.json",
                                               "/shop-manager/latest.json"};
  for (const auto path : paths) EXPECT_EQ(feed_version(path), vm::build::kVersion) << path;

  // A null document removes the feed from both paths, giving 404.
  ASSERT_EQ(post("/_control/update-feed", {{"document", nullptr}}).status, 200);
  for (const auto path : paths) EXPECT_EQ(feed_version(path), "status 404") << path;
  // The current route restores the feed that names the manager's own version.
  ASSERT_EQ(post("/_control/update-feed/current", Json::object()).status, 200);
  for (const auto path : paths) EXPECT_EQ(feed_version(path), vm::build::kVersion) << path;

  shop_.set_update_feed(R"({"version":"9.9.9","platforms":{}})");
  for (const auto path : paths) EXPECT_EQ(feed_version(path), "9.9.9") << path;
  // reset also brings back the feed with the manager's own version.
  shop_.reset();
  for (const auto path : paths) EXPECT_EQ(feed_version(path), vm::build::kVersion) << path;
}

TEST_F(FakeShopTest, FailNextAnswersItsStatusInsteadOfTheShop) {
  // The last argument is a count: the next two catalog requests get this answer, and the third
  // reaches the shop.
  shop_.fail_next("/api/desktop/catalog", 503, R"({"error":"maintenance"})",
                  {{"Retry-After", "30"}}, 2);
  for (int i = 0; i < 2; ++i) {
    Reply failed = get("/api/desktop/catalog");
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, R"({"error":"maintenance"})");
    EXPECT_EQ(failed.header("retry-after"), "30");
    // Only Retry-After was given, yet the JSON body is answered as application/json; the plain
    // "oops" body below comes back as text/plain.
    EXPECT_EQ(failed.header("content-type"), "application/json");
  }
  EXPECT_EQ(get("/api/desktop/catalog").status, 200);

  // A redirect, set through the control interface for every download; curl does not follow it.
  ASSERT_EQ(post("/_control/faults/fail", {{"path", "/downloads/*"},
                                           {"status", 302},
                                           {"headers", {{"Location", origin_ + "/elsewhere"}}}})
                .status,
            200);
  Reply moved = get("/downloads/aurora-c172-1.4.2.zip");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), origin_ + "/elsewhere");
  // With the fault spent, the download answers normally, which is 401 because no token was sent.
  EXPECT_EQ(get("/downloads/aurora-c172-1.4.2.zip").status, 401) << "only once";

  // The failed answer replaces the shop's: no sign-in was started.
  shop_.fail_next("/api/desktop/auth/start", 500, "oops");
  Reply failed_start = post("/api/desktop/auth/start", {{"device_name", "PC"}});
  EXPECT_EQ(failed_start.status, 500);
  EXPECT_EQ(failed_start.header("content-type"), "text/plain");
  EXPECT_TRUE(shop_.sign_ins().empty());
}

TEST_F(FakeShopTest, DelayHoldsTheAnswerForItsTime) {
  // Wildcard delay for one request; the answer still comes from the shop, only later.
  shop_.delay("/api/desktop/*", 400ms, 1);
  const auto before = std::chrono::steady_clock::now();
  Reply delayed = get("/api/desktop/catalog");
  EXPECT_EQ(delayed.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_TRUE(delayed.json().contains("products"));
}

TEST_F(FakeShopTest, StallSendsTheHeadThenHoldsTheBody) {
  const std::string catalog = get("/api/desktop/catalog").body;

  // A client with a read limit sees the head and the first bytes, then gives up.
  shop_.stall("/api/desktop/catalog", {.after_bytes = 10, .timeout = 5s});
  Reply cut =
      fetch({.url = origin_ + "/api/desktop/catalog", .ca = shop_.ca_file(), .timeout_ms = 600});
  EXPECT_EQ(cut.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(cut.status, 200);
  // The head already states the full catalog length, though only 10 bytes followed.
  EXPECT_EQ(cut.header("content-length"), std::to_string(catalog.size()));
  EXPECT_EQ(cut.body, catalog.substr(0, 10));
  // Lets go of the held connection before the next part.
  shop_.release_stalls();

  // Released, the rest of the body follows.
  shop_.clear_requests();
  shop_.stall("/api/desktop/catalog");
  Reply whole;
  // get blocks until the body is released, so it runs on its own thread while this one waits for
  // the request and then releases.
  std::thread client([&] { whole = get("/api/desktop/catalog"); });
  ASSERT_TRUE(shop_.wait_for_request("/api/desktop/catalog", 5s));
  shop_.release_stalls();
  client.join();
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body, catalog);

  // Never released, the connection closes with the body unfinished.
  ASSERT_EQ(post("/_control/faults/stall",
                 {{"path", "/api/desktop/catalog"}, {"after_bytes", 3}, {"timeout_ms", 200}})
                .status,
            200);
  Reply closed = get("/api/desktop/catalog");
  EXPECT_EQ(closed.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(closed.body, catalog.substr(0, 3));
}

TEST_F(FakeShopTest, RefuseClosesTheConnectionWithoutAnAnswer) {
  shop_.refuse("/api/desktop/catalog");
  // The refusal on "/api/search" also catches a request to that path with a query string.
  ASSERT_EQ(post("/_control/faults/refuse", {{"path", "/api/search"}}).status, 200);
  for (const char* path : {"/api/desktop/catalog", "/api/search?q=aurora"}) {
    SCOPED_TRACE(path);
    Reply refused = get(path);
    EXPECT_NE(refused.code, CURLE_OK);
    // Status 0 and no headers: the connection closed before any answer line arrived.
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_EQ(get(path).status, 200) << "only once";
  }
}

TEST_F(FakeShopTest, RecordsRequestsAndReports) {
  const std::string token = shop_.issue_token(shop_.default_email());
  EXPECT_EQ(
      post("/api/desktop/report", {{"event", "start"}, {"version", "0.2.41"}}, {bearer(token)})
          .status,
      200);
  Reply anonymous = post("/api/desktop/report", {{"event", "heartbeat"}});
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.json(), (Json{{"ok", true}}));
  // post turns the text into a JSON string rather than an object, which the shop rejects with 400.
  EXPECT_EQ(post("/api/desktop/report", "not a report").status, 400);
  shop_.revoke_token(token);
  // A revoked token gets 401, and its report is not recorded.
  EXPECT_EQ(post("/api/desktop/report", {{"event", "install"}}, {bearer(token)}).status, 401);

  const auto heartbeat = shop_.wait_for_report(1s, "heartbeat");
  ASSERT_TRUE(heartbeat);
  // The anonymous heartbeat was recorded without an email.
  EXPECT_FALSE(heartbeat->email);
  Reply start = get("/_control/reports/wait?event=start&timeout_ms=1000");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.json()["email"], shop_.default_email());
  EXPECT_EQ(start.json()["payload"]["version"], "0.2.41");
  // Only the start and heartbeat reports count; the rejected and unauthorized posts were not
  // recorded.
  EXPECT_EQ(shop_.reports().size(), 2u);
  // A wait that times out answers 408.
  EXPECT_EQ(get("/_control/reports/wait?event=remove&timeout_ms=50").status, 408);

  Reply search = get("/api/search?q=Aurora+skyhawk");
  ASSERT_EQ(search.status, 200);
  EXPECT_EQ(search.json()["items"].size(), 1u);
  EXPECT_EQ(search.json()["items"][0]["slug"], "aurora-c172");
  Reply logged = get("/_control/requests?path=/api/search");
  ASSERT_EQ(logged.status, 200);
  ASSERT_EQ(logged.json().size(), 1u);
  const Json entry = logged.json()[0];
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["query"], "q=Aurora+skyhawk");
  // The raw query keeps the plus sign, while the decoded parameter turns it into a space.
  EXPECT_EQ(entry["params"]["q"], "Aurora skyhawk");
  EXPECT_EQ(entry["authorization"], false);
  EXPECT_TRUE(entry["headers"].contains("host"));
  EXPECT_EQ(get("/_control/requests/wait?path=/nowhere&timeout_ms=50").status, 408);
  // The five logged requests are four report posts and one search; the control calls in between
  // are left out.
  EXPECT_EQ(shop_.requests().size(), 5u) << "control calls are not logged";

  // Resetting through the control interface empties both the request log and the reports.
  EXPECT_EQ(post("/_control/reset", Json::object()).status, 200);
  EXPECT_TRUE(shop_.requests().empty());
  EXPECT_TRUE(shop_.reports().empty());
}

TEST_F(FakeShopTest, FixturesHangTogether) {
  const Json catalog = get("/api/desktop/catalog").json();
  ASSERT_EQ(catalog["products"].size(), 9u);
  std::set<std::string> slugs;
  // Every picture the catalog and the product pages name is collected and fetched at the end.
  std::vector<std::string> pictures = {catalog["event"]["banner_wide"],
                                       catalog["event"]["banner_tall"]};
  for (const Json& product : catalog["products"]) {
    const std::string slug = product["slug"];
    SCOPED_TRACE(slug);
    slugs.insert(slug);
    // A product on sale must name the catalog's own event.
    if (product.value("sale_event", Json()).is_string()) {
      EXPECT_EQ(product["sale_event"], catalog["event"]["slug"]);
    }
    if (product.value("cover", Json()).is_string()) pictures.push_back(product["cover"]);
    Reply page = get("/api/desktop/product/" + slug);
    ASSERT_EQ(page.status, 200);
    const Json listing = page.json()["listing"];
    // Each product page repeats the catalog's entry unchanged, and its keys must come in exactly
    // this order.
    EXPECT_EQ(listing["product"], product);
    std::vector<std::string> keys;
    for (const auto& [key, value] : listing.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "subtitle", "description_md", "hero",
                                              "compare_at_usd_cents", "sale_ends_at", "rating_avg",
                                              "rating_count", "requires_sims", "sims", "media",
                                              "specs", "version", "total_bytes", "released_at",
                                              "updated_at", "vendor", "reviews", "source"}));
    // The page's count of ratings agrees with the reviews it lists: a page that counts ratings
    // lists reviews, and never more counted ones (free copies are not counted) than it counts.
    const std::int64_t ratings = listing["rating_count"];
    std::int64_t counted = 0;
    // Reviews of free copies add 0 and every other review adds 1.
    for (const Json& review : listing["reviews"]) counted += review["free_copy"] ? 0 : 1;
    if (ratings > 0) {
      EXPECT_FALSE(listing["reviews"].empty()) << ratings << " ratings, no reviews";
    }
    EXPECT_LE(counted, ratings);
    pictures.push_back(listing["hero"]);
    pictures.push_back(listing["vendor"]["logo"]);
    for (const Json& media : listing["media"]) pictures.push_back(media["src"]);
  }
  // An empty query returns the whole catalog, and every hit must be a known slug.
  const Json everything = get("/api/search?q=").json();
  EXPECT_EQ(everything["items"].size(), slugs.size());
  for (const Json& hit : everything["items"]) EXPECT_TRUE(slugs.contains(hit["slug"]));
  for (const std::string& picture : pictures) {
    SCOPED_TRACE(picture);
    Reply image = fetch({.url = picture, .ca = shop_.ca_file()});
    EXPECT_EQ(image.status, 200);
    if (picture.ends_with(".webp")) {
      EXPECT_EQ(image.header("content-type"), "image/webp");
      // A WebP body begins with RIFF and has WEBP at byte offset 8.
      EXPECT_TRUE(image.body.starts_with("RIFF") && image.body.substr(8, 4) == "WEBP");
    } else {
      EXPECT_EQ(image.header("content-type"), "image/png");
      EXPECT_TRUE(image.body.starts_with("\x89PNG"));
    }
  }
  Reply missing = get("/api/desktop/product/no-such-thing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"error", "no such product"}}));
  // An unknown route answers the plain text "Not Found", unlike the JSON 404 for an unknown
  // product.
  EXPECT_EQ(get("/api/desktop/not-yet").status, 404);
  EXPECT_EQ(get("/api/desktop/not-yet").body, "Not Found");
}

TEST(FakeShopProgram, ServesFromTheCommandLineUntilTerminated) {
  const std::filesystem::path dir = make_temp_dir();
  const std::string program = VELMORA_FAKE_SHOP_PROGRAM;
  // Port 0 lets the program choose a free port; it writes its origin to the ready file in the data
  // directory.
  std::vector<std::string> args = {program, "--port", "0", "--data-dir", dir.string(), "--quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn needs a null-terminated argv built from the strings' mutable buffers.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The child's standard output goes to /dev/null.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  std::string origin;
  // Up to 200 tries 50 ms apart, about 10 s; the file is reopened each pass because it may not
  // exist or be empty yet.
  for (int i = 0; i < 200 && origin.empty(); ++i) {
    std::ifstream ready(dir / "ready");
    std::getline(ready, origin);
    if (origin.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(origin.starts_with("https://127.0.0.1:")) << origin;
  // Trusts the CA file the child wrote into its data directory.
  Reply catalog = fetch({.url = origin + "/api/desktop/catalog", .ca = dir / "ca.pem"});
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.json()["products"].size(), 9u) << "the bundled fixtures";

  // SIGTERM must end the program with exit status 0 and remove the ready file.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "ready"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vm::fake_shop
