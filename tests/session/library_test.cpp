// The library: its records as read from the shop and written for the window, `fetch_library`,
// and the `library` command with the cache, against the fake shop over HTTPS.
#include "shop/library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unix_time.hpp"
#include "session/session_fixture.hpp"
#include "session/session_state.hpp"

namespace vm::shop {
namespace {

namespace fs = std::filesystem;
using test::ShopSessionTest;

std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

constexpr const char* kProduct =
    R"({"slug":"p","title":"T","vendor":"V","vendor_slug":"v","kind":"aircraft","sims":[],)"
    R"("price_usd_cents":0,"summary":"S"})";

std::string item_with(std::string_view extra) {
  return std::string(R"({"product":)") + kProduct + R"(,"entitlement_id":"e","purchased_at":1)" +
         std::string(extra) + "}";
}

// Reading an item and writing it back must put keys in field order, keep every declared key, drop
// unknown ones, and write absent optional parts as null.
TEST(LibraryRecords, ItemsAreWrittenInFieldOrderWithEveryKeyAndNoneAsNull) {
  // Keys arrive out of order, nested objects carry unknown keys ("x", "extra"), the purchase time
  // is negative and the size is the largest value an unsigned 64-bit integer holds, so each of
  // these must be read without loss or refusal.
  const std::string shuffled =
      R"({"install":{"name":"Halvex","app":"Halvex","manifest":"https://d/m.json","kind":"feed",)"
      R"("x":1},"purchased_at":-1,"download":{"app":"A","quiet_args":"/S","kind":"installer",)"
      R"("size":18446744073709551615,"sha256":"ab","url":"https://u","extra":[null]},)"
      R"("entitlement_id":"e","product":)" +
      std::string(kProduct) + "}";
  auto item = json::read_text<LibraryItem>(shuffled);
  ASSERT_TRUE(item) << item.error();
  // Converting to Json is the writing side, so the checks below look at the written object rather
  // than parsing text again.
  const json::Json written(*item);
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"product", "entitlement_id", "purchased_at",
                                                        "download", "install"}));
  // The unknown "extra" key is gone, the fields follow declaration order, and the size comes back
  // exactly, which a trip through a double could not do for this value.
  EXPECT_EQ(json::dump_compact(written["download"]),
            R"({"url":"https://u","sha256":"ab","size":18446744073709551615,"kind":"installer",)"
            R"("quiet_args":"/S","app":"A"})");
  EXPECT_EQ(json::dump_compact(written["install"]),
            R"({"kind":"feed","manifest":"https://d/m.json","app":"Halvex","name":"Halvex"})");
  EXPECT_EQ(written["purchased_at"], -1);
  // kProduct gives eight keys, yet fourteen are written, so the writer emits product keys that the
  // input left out.
  EXPECT_EQ(keys_of(written["product"]).size(), 14u);

  // Absent or null optional parts are written as null.
  for (std::string_view extra :
       {std::string_view(""), std::string_view(R"(,"download":null,"install":null)")}) {
    // The first pass leaves both keys out and the second gives them as null; both must read and
    // come out the same way.
    auto bare = json::read_text<LibraryItem>(item_with(extra));
    ASSERT_TRUE(bare) << bare.error();
    const json::Json out(*bare);
    EXPECT_TRUE(out["download"].is_null());
    EXPECT_TRUE(out["install"].is_null());
  }
  // A download with only url, sha256, size and kind still reads, and its two missing keys are
  // written last as null.
  auto minimal = json::read_text<LibraryItem>(
      item_with(R"(,"download":{"url":"u","sha256":"s","size":0,"kind":"zip"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(json::dump_compact(json::Json(*minimal)["download"]),
            R"({"url":"u","sha256":"s","size":0,"kind":"zip","quiet_args":null,"app":null})");

  // The Library wrapper also writes its three fields in declaration order.
  const Library library{.items = {*minimal}, .source = "live", .fetched_at = 42};
  EXPECT_EQ(keys_of(json::Json(library)),
            (std::vector<std::string>{"items", "source", "fetched_at"}));
}

// Reading a LibraryAnswer is all or nothing: one wrong type, missing required key, out-of-range
// size or repeated key in any item fails the whole answer instead of dropping that item.
TEST(LibraryRecords, OneBadValueAnywhereMakesTheAnswerUnreadable) {
  struct Case {
    std::string answer;
    bool readable;
  };
  // `rest` is spliced after the items array as further top-level keys, so it must start with a
  // comma or be empty; answer("", ",\"platform\":7") gives {"items":[{...}],"platform":7}.
  const auto answer = [](std::string_view item_extra, std::string_view rest = "") {
    return R"({"items":[)" + item_with(item_extra) + "]" + std::string(rest) + "}";
  };
  // platform may be a string, null or absent but not a number; an unknown install kind is
  // accepted; a download needs url, sha256, size and kind, with size a whole number from 0 up to
  // the 64-bit unsigned maximum; items must be an array whose items each hold a product.
  const std::vector<Case> cases = {
      {answer(""), true},
      {answer("", R"(,"platform":"windows")"), true},
      {answer("", R"(,"platform":null)"), true},
      {answer(R"(,"install":{"kind":"other","manifest":"m","app":"a","name":"n"})"), true},
      {answer("", R"(,"platform":7)"), false},
      {answer(R"(,"download":{"url":"u","size":1,"kind":"zip"})"), false},
      {answer(R"(,"download":{"url":"u","sha256":"s","kind":"zip"})"), false},
      {answer(R"(,"download":{"url":"u","sha256":"s","size":1})"), false},
      {answer(R"(,"download":{"sha256":"s","size":1,"kind":"zip"})"), false},
      {answer(R"(,"download":{"url":"u","sha256":"s","size":-1,"kind":"zip"})"), false},
      {answer(R"(,"download":{"url":"u","sha256":"s","size":1.5,"kind":"zip"})"), false},
      {answer(R"(,"download":{"url":"u","sha256":"s","size":18446744073709551616,"kind":"zip"})"),
       false},
      {answer(R"(,"download":"u")"), false},
      {answer(R"(,"install":{"kind":"feed","manifest":"m","app":"a"})"), false},
      {answer(R"(,"purchased_at":2)"), false},  // a key given twice
      {R"({"items":null})", false},
      {R"({"items":{}})", false},
      {R"({})", false},
      {R"({"items":[{"entitlement_id":"e","purchased_at":1}]})", false},
  };
  for (const Case& c : cases) {
    auto read = json::read_text<LibraryAnswer>(c.answer);
    // The stream shows the case and, when it failed to read, the reader's error, so a wrong case
    // can be told apart.
    EXPECT_EQ(read.has_value(), c.readable) << c.answer << (read ? "" : " -> " + read.error());
  }
}

// Fixture adding a recognisable cache value, so a test can tell whether a failed command replaced
// or cleared the cache.
class LibraryCommandTest : public ShopSessionTest {
 protected:
  // A cache entry that no fetch in these tests produces.
  std::shared_ptr<const Library> sentinel =
      std::make_shared<const Library>(Library{.items = {}, .source = "sentinel", .fetched_at = 1});
  // Puts the sentinel into the cache through its update call before the command runs.
  void put_sentinel() {
    state->library_cache.update([&](auto& c) { c = sentinel; });
  }
};

// With no session the command answers signed-out and the fake shop records no request of any kind.
TEST_F(LibraryCommandTest, NotSignedInIsRefusedWithoutARequest) {
  EXPECT_EQ(library_command(*state),
            std::unexpected(command_error("signed-out", "sign in to see your library")));
  EXPECT_TRUE(shop().requests().empty());
}

// A signed-in fetch sends a GET with the bearer token, the windows platform query and a JSON
// accept header, answers source "live" stamped no earlier than the call, and stores an equal value
// in the cache.
TEST_F(LibraryCommandTest, TheLibraryIsFetchedWithTheTokenForWindowsAnsweredAndCached) {
  const Session session = sign_in_directly();
  // Read before the call, so fetched_at can be checked as not older than the request.
  const auto before = static_cast<std::int64_t>(unix_now());
  auto library = library_command(*state);
  ASSERT_TRUE(library) << library.error().message;

  // Only requests to the library path are counted, so a single call must produce exactly one.
  const auto sent = shop().requests_to("/api/desktop/library");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].bearer(), session.token);
  EXPECT_EQ(sent[0].query, "platform=windows");
  EXPECT_EQ(sent[0].header("accept"), "application/json");

  const json::Json out(*library);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"items", "source", "fetched_at"}));
  EXPECT_EQ(out["source"], "live");
  EXPECT_GE(out["fetched_at"].get<std::int64_t>(), before);
  std::vector<std::string> slugs;
  // The five slugs must come out in exactly this order.
  for (const auto& item : out["items"]) slugs.push_back(item["product"]["slug"]);
  EXPECT_EQ(slugs, (std::vector<std::string>{"aurora-c172", "kestrel-bay-airports",
                                             "ridgeline-pa28", "halvex", "stormfront-weather"}));
  // A setup program with its quiet arguments, a feed item, and an item with neither.
  EXPECT_EQ(out["items"][1]["download"]["kind"], "installer");
  // A SHA-256 digest written in hex is 64 characters long.
  EXPECT_EQ(out["items"][1]["download"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(out["items"][3]["download"].is_null());
  EXPECT_EQ(out["items"][3]["install"]["kind"], "feed");
  EXPECT_TRUE(out["items"][4]["download"].is_null());
  EXPECT_TRUE(out["items"][4]["install"].is_null());

  // The cache holds a pointer to a value equal to the answer, fetch time included.
  const auto cached = state->library_cache.copy();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, *library);
  EXPECT_EQ(cached->fetched_at, library->fetched_at);

  // An empty library is answered and cached as such.
  shop().set_library(session.email, json::Json::array());
  auto empty = library_command(*state);
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::dump_compact(json::Json(*empty)["items"]), "[]");
  // An empty answer replaces the cache with an empty Library rather than clearing it to null.
  ASSERT_NE(state->library_cache.copy(), nullptr);
  EXPECT_TRUE(state->library_cache.copy()->items.empty());
  // Neither the full nor the empty fetch writes a log line.
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// Every failure except a refused token answers an error but keeps the session file, the state's
// session and the sentinel cache as they were.
TEST_F(LibraryCommandTest, FailuresOtherThanARefusedTokenLeaveSessionAndCacheAlone) {
  const Session session = sign_in_directly();
  put_sentinel();
  struct Case {
    int status;
    std::string body;
    CommandError error;
  };
  // A bodiless 404 reads as the missing endpoint ("not-live"); a 404 with an error body passes the
  // shop's text through; other statuses get "the shop answered <status>: " plus the error text or
  // "no details", and a redirect is a failure too.
  const std::vector<Case> cases = {
      {404, "", command_error("not-live", "the shop does not answer /api/desktop/library yet")},
      {404, R"({"error":"no library here"})", command_error("shop", "no library here")},
      {500, R"({"error":"x"})", command_error("shop", "the shop answered 500: x")},
      {302, "", command_error("shop", "the shop answered 302: no details")},
  };
  for (const Case& c : cases) {
    // The failure is armed again before each case's call.
    shop().fail_next("/api/desktop/library", c.status, c.body);
    EXPECT_EQ(library_command(*state), std::unexpected(c.error)) << c.status;
  }
  // A 200 whose item has a string for product cannot be read; the error is kind "shop" with a
  // fixed prefix followed by the reader's message.
  shop().fail_next("/api/desktop/library", 200,
                   R"({"items":[{"product":"x","entitlement_id":"e","purchased_at":1}]})");
  auto unreadable = library_command(*state);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, "shop");
  EXPECT_TRUE(unreadable.error().message.starts_with("the shop's answer could not be read: "));
  // A refused connection is reported as kind "network", apart from every shop answer.
  shop().refuse("/api/desktop/library");
  auto network = library_command(*state);
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().kind, "network");

  // After all six failures the session, the sentinel cache and the file are untouched.
  EXPECT_EQ(state->current_session.copy(), session);
  EXPECT_EQ(state->library_cache.copy(), sentinel);
  EXPECT_TRUE(fs::exists(session_file()));
}

// When the shop refuses the revoked token, the command deletes session.bin, clears session and
// cache, answers its own signed-out message and logs nothing.
TEST_F(LibraryCommandTest, ARefusedTokenEndsTheSessionFileAndCache) {
  const Session session = sign_in_directly();
  put_sentinel();
  shop().revoke_token(session.token);

  EXPECT_EQ(library_command(*state),
            std::unexpected(command_error("signed-out", "this PC was signed out; sign in again")));
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(state->current_session.copy(), std::nullopt);
  EXPECT_EQ(state->library_cache.copy(), nullptr);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});

  // From then on the command needs a new sign-in and sends nothing.
  shop().clear_requests();
  EXPECT_EQ(library_command(*state),
            std::unexpected(command_error("signed-out", "sign in to see your library")));
  EXPECT_TRUE(shop().requests().empty());
}

}  // namespace
}  // namespace vm::shop
