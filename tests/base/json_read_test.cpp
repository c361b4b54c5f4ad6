/*
 * Tests the strict JSON reader and the record reader built on it. parse_strict must build the same
 * document as the library's plain parse. It must also refuse a repeated key within one object,
 * trailing text, non-JSON text and nesting past 64 levels, with error texts that never repeat the
 * input. read_text<T> parses strictly and then hands the top-level object to T::read. There the
 * req, opt and or_default getters check presence, type and integer range, and a failure names the
 * field by its path. Sample and the with helper turn each case into one key changed in an
 * otherwise valid document.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/colliding_keys.hpp"

namespace {

using vm::json::Json;
using vm::json::Obj;

// A record with one field of every kind the reader offers.
struct Inner {
  std::string id;
  // req fails when id is absent; this is how an empty inner object is reported as a missing
  // inner.id.
  static Inner read(const Obj& o) { return {o.req<std::string>("id")}; }
};

struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  std::uint8_t small = 0;
  bool on = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int32_t level = 0;
  Inner inner;

  // The getters do all the checking: a wrong type, an out-of-range integer or a missing required
  // key makes read_text fail with a text that names the key in backticks.
  static Sample read(const Obj& o) {
    Sample s;
    s.name = o.req<std::string>("name");
    s.count = o.req<std::int64_t>("count");
    s.size = o.req<std::uint64_t>("size");
    // small is read as uint8_t, so 255 is accepted while 256, 300 and -1 are refused rather than
    // wrapped.
    s.small = o.req<std::uint8_t>("small");
    s.on = o.req<bool>("on");
    // opt gives none both for an absent key and for a null value.
    s.note = o.opt<std::string>("note");
    s.tags = o.req<std::vector<std::string>>("tags");
    // The default 7 applies only when the key is absent; a null level is refused.
    s.level = o.or_default<std::int32_t>("level", 7);
    s.inner = o.req<Inner>("inner");
    return s;
  }
};

// Every field holds a value that differs from its default, so a field left unread would show up as
// a mismatch.
const Json kValid = Json::parse(
    R"({"name":"n","count":1,"size":2,"small":3,"on":true,"note":"x","tags":["a"],"level":4,
        "inner":{"id":"i"}})");

// The valid sample with one key replaced by a JSON text, or removed when `value` is empty.
std::string with(const std::string& key, const std::string& value) {
  Json doc = kValid;
  // An empty value means removal, so an empty JSON string has to be passed as two quote
  // characters.
  if (value.empty()) {
    doc.erase(key);
  } else {
    // This is the plain parse, so values it accepts but parse_strict refuses, such as very deep
    // nesting, can still be planted and reach read_text as dumped text.
    doc[key] = Json::parse(value);
  }
  return doc.dump();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each text repeats a key within one object: at the top level, nested in objects, or in an array
// element. The error must mention "duplicate".
TEST(ParseStrict, RefusesADuplicateKeyAtAnyDepth) {
  for (const char* text : {
           R"({"a":1,"a":1})",
           R"({"a":1,"b":2,"a":3})",
           R"({"outer":{"k":1,"k":2}})",
           R"({"a":{"b":{"c":null,"c":null}}})",
           R"([{"x":1},{"y":1,"y":1}])",
       }) {
    auto parsed = vm::json::parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(contains(parsed.error(), "duplicate")) << text << " -> " << parsed.error();
  }
}

// Keys need only be unique within one object, so the same key in sibling, nested or array-element
// objects is accepted and matches a plain parse.
TEST(ParseStrict, AcceptsTheSameKeyInDifferentObjects) {
  for (const char* text : {
           R"({"a":{"k":1},"b":{"k":2},"k":3})",
           R"([{"k":1},{"k":1}])",
           R"({"a":[{"a":{"a":1}}]})",
       }) {
    auto parsed = vm::json::parse_strict(text);
    ASSERT_TRUE(parsed) << text << " -> " << parsed.error();
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
  }
}

TEST(ParseStrict, BuildsTheSameDocumentAsAPlainParse) {
  // Nested objects and arrays that grow while deeper values are being filled in, every scalar
  // kind, and the integer edges of both signed and unsigned numbers.
  const std::string text = R"({"a":[{"x":1,"y":[1,2,{"z":null}]},{"k":"v"},[],{}],
    "b":{"c":{"d":[[],{},[[{"e":true}]]]},"f":false},
    "n":[-9223372036854775808,9223372036854775807,18446744073709551615,1.5,-0.0,1e300],
    "s":"\u00e9\"\\\n","zz":{"y":1,"x":2,"w":3,"v":4,"u":5,"t":6,"s":7,"r":8,"q":9}})";
  auto parsed = vm::json::parse_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Json::parse(text));
  EXPECT_EQ(parsed->dump(), Json::parse(text).dump());  // key order kept
  // 18446744073709551615 is above the int64 range, so it must be kept as an unsigned integer and
  // not turned into a floating-point number.
  EXPECT_TRUE((*parsed)["n"][2].is_number_unsigned());

  // A wide object whose members are objects and arrays of their own, filled in while the wide
  // one grows around them; then the same with one of its keys given again at its very end.
  std::string wide = "{";
  // The value of i % 3 picks each member's shape. For example, i = 3 gives
  // "m3":{"v":3,"w":[{"m0":3}]}, i = 4 gives "m4":[4,{}] and i = 5 gives "m5":5.
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) wide += ",";
    const std::string n = std::to_string(i);
    wide += "\"m" + n + "\":" +
            (i % 3 == 0   ? "{\"v\":" + n + ",\"w\":[{\"m0\":" + n + "}]}"
             : i % 3 == 1 ? "[" + n + ",{}]"
                          : n);
  }
  auto built = vm::json::parse_strict(wide + "}");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->dump(), Json::parse(wide + "}").dump());
  // The repeat is appended as the last member, and the error must name exactly that key in
  // backticks.
  for (const char* again : {"m0", "m15", "m16", "m17", "m1500", "m2999"}) {
    auto twice = vm::json::parse_strict(wide + ",\"" + again + "\":1}");
    ASSERT_FALSE(twice) << again;
    EXPECT_EQ(twice.error(), "duplicate field `" + std::string(again) + "`");
  }
}

// Keys made to share one value of the standard library's hash: every member is kept, in order,
// and a repeat of any of them is still found.
TEST(ParseStrict, KeysMadeToCollideAreKeptInOrderAndARepeatIsFound) {
  // The key count comes from keys.size(); the repeats below index into it up to 2048, so the
  // vector must hold more than 2048 keys.
  const std::vector<std::string> keys = vm::testing::colliding_texts(12);
  std::string wide = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) wide += ",";
    wide += vm::testing::json_string(keys[i]) + ":" + std::to_string(i);
  }
  auto built = vm::json::parse_strict(wide + "}");
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->size(), keys.size());
  std::size_t at = 0;
  // items() must give the keys in the order written, each with its index as value; a lost or
  // reordered member fails at its position.
  for (const auto& [key, value] : built->items()) {
    ASSERT_EQ(key, keys[at]) << at;
    ASSERT_EQ(value, at) << at;
    ++at;
  }
  for (const std::size_t again :
       {std::size_t{0}, std::size_t{16}, std::size_t{2048}, keys.size() - 1}) {
    auto twice = vm::json::parse_strict(wide + "," + vm::testing::json_string(keys[again]) + ":0}");
    ASSERT_FALSE(twice) << again;
    EXPECT_TRUE(contains(twice.error(), "duplicate field")) << twice.error();
  }
}

// After one complete value only whitespace may follow; a second value, a comma or any other text
// fails.
TEST(ParseStrict, RefusesTrailingTextButNotTrailingWhiteSpace) {
  for (const char* text : {R"({"a":1} x)", R"({"a":1}{"b":2})", "1 2", R"({"a":1},)", "[] []",
                           "\"a\"\"b\"", "null null"}) {
    auto parsed = vm::json::parse_strict(text);
    EXPECT_FALSE(parsed) << text;
  }
  for (const char* text : {"{\"a\":1} \n\t\r ", "  [1]\n", "\n\"x\""}) {
    auto parsed = vm::json::parse_strict(text);
    EXPECT_TRUE(parsed) << text << " -> " << parsed.error();
  }
}

// These include empty and blank input, single quotes, trailing commas, NaN, a cut-off literal, a
// missing colon and a leading zero.
TEST(ParseStrict, RefusesTextThatIsNotJson) {
  for (const char* text : {"", "   ", "{", R"({"a":})", "{'a':1}", R"({"a":1,})", "[1,]", "NaN",
                           "tru", R"({"a" 1})", "\"unterminated", "01"}) {
    EXPECT_FALSE(vm::json::parse_strict(text)) << text;
  }
}

// The marker text sits in a different place each time: inside a string, as a bare token, after the
// value, in an unterminated string, before a trailing comma, and as the whole text.
TEST(ParseStrict, ErrorTextsNeverQuoteTheBody) {
  const std::string secret = "SECRET-TOKEN-7731";
  for (const std::string& text : {
           R"({"t":")" + secret + R"(", oops})",
           R"({"t":)" + secret + "}",
           "{} " + secret,
           R"({"t":")" + secret,
           "[\"" + secret + "\",]",
           secret,
       }) {
    auto parsed = vm::json::parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(contains(parsed.error(), "SECRET")) << parsed.error();
    EXPECT_FALSE(contains(parsed.error(), "7731")) << parsed.error();
  }
}

// `depth` containers, alternating arrays and objects, around one value.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  // For depth 3, open is [{"k":[ and the reversed close is ]}], which gives [{"k":[1]}].
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close += i % 2 == 0 ? ']' : '}';
  }
  std::reverse(close.begin(), close.end());
  return open + inner + close;
}

TEST(ParseStrict, NestsSixtyFourLevelsDeepAndNoDeeper) {
  const std::string refusal = "invalid JSON: nested deeper than 64 levels";
  struct Case {
    std::string what;
    std::string text;
    bool accepted;
  };
  // Each array or object is one level. nested(63, "{}") is 64 levels because the empty object is
  // the 64th. 8 << 20 is 8 MiB of '[' and nested(8 << 18) is 2,097,152 levels; both must get the
  // same fixed text.
  const std::vector<Case> cases = {
      {"64 arrays", std::string(64, '[') + std::string(64, ']'), true},
      {"64 mixed levels", nested(64), true},
      {"64 levels ending in an empty object", nested(63, "{}"), true},
      {"65 arrays", std::string(65, '[') + std::string(65, ']'), false},
      {"65 mixed levels", nested(65), false},
      {"65 levels ending in an empty object", nested(64, "{}"), false},
      {"65 levels in the last element only", "[1,[]," + nested(64, "[]") + "]", false},
      // Brackets inside a text are no nesting, escaped quotes included.
      {"brackets in texts", nested(63, "\"\\\"[[[[" + std::string(200, '[') + "\""), true},
      // 8 MB of brackets are refused at the 65th, not at the end of the input.
      {"8 MB of brackets", std::string(8 << 20, '['), false},
      {"8 MB of object openings", nested(8 << 18), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = vm::json::parse_strict(c.text);
    if (c.accepted) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, Json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), refusal);
    }
  }
  // A record reader refuses it the same way.
  auto record = vm::json::read_text<Sample>(with("inner", nested(65, "{}")));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), refusal);
}

TEST(ReadRecord, ReadsAValidRecord) {
  auto read = vm::json::read_text<Sample>(kValid.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "n");
  EXPECT_EQ(read->count, 1);
  EXPECT_EQ(read->size, 2u);
  EXPECT_EQ(read->small, 3);
  EXPECT_TRUE(read->on);
  EXPECT_EQ(read->note, "x");
  EXPECT_EQ(read->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(read->level, 4);
  EXPECT_EQ(read->inner.id, "i");
}

// named is matched inside backticks, so "tags[1]" checks that an array element is reported with
// its index.
struct FieldCase {
  std::string key;
  std::string value;  // JSON text; empty removes the key
  bool ok;
  std::string named;  // what the error text must name
};

// Integers must be written as integers, so 1.0 and 1e3 are refused even though their values are
// whole. Each type takes exactly its own range: count is int64, so 9223372036854775807 passes and
// one more fails, and size is uint64, so -1 fails.
TEST(ReadRecord, ChecksTypesAndIntegerRanges) {
  const std::vector<FieldCase> cases = {
      // wrong types
      {"name", "5", false, "name"},
      {"name", "null", false, "name"},
      {"count", "\"5\"", false, "count"},
      {"on", "\"true\"", false, "on"},
      {"on", "1", false, "on"},
      {"tags", "\"a\"", false, "tags"},
      {"tags", R"(["a",1])", false, "tags[1]"},
      {"inner", "[]", false, "inner"},
      {"note", "5", false, "note"},
      // integers: a fraction is no integer, and every value must fit its type
      {"count", "1.5", false, "count"},
      {"count", "1.0", false, "count"},
      {"count", "1e3", false, "count"},
      {"count", "9223372036854775807", true, ""},
      {"count", "-9223372036854775808", true, ""},
      {"count", "9223372036854775808", false, "count"},
      {"count", "18446744073709551615", false, "count"},
      {"size", "18446744073709551615", true, ""},
      {"size", "18446744073709551616", false, "size"},
      {"size", "-1", false, "size"},
      {"small", "255", true, ""},
      {"small", "256", false, "small"},
      {"small", "300", false, "small"},
      {"small", "-1", false, "small"},
      {"level", "2147483648", false, "level"},
      {"level", "-2147483649", false, "level"},
      // optional and defaulted fields
      {"note", "null", true, ""},
      {"note", "", true, ""},
      {"level", "", true, ""},
      {"level", "null", false, "level"},
      // unknown keys are skipped with their values
      {"extra", R"({"deep":[1,{"x":null}]})", true, ""},
  };
  for (const FieldCase& c : cases) {
    const std::string text = with(c.key, c.value);
    auto read = vm::json::read_text<Sample>(text);
    EXPECT_EQ(read.has_value(), c.ok) << text;
    // Cases with an empty named either succeed or need no field check, so only the outcome is
    // compared.
    if (!read && !c.named.empty()) {
      EXPECT_TRUE(contains(read.error(), "`" + c.named + "`")) << text << " -> " << read.error();
    }
  }
}

TEST(ReadRecord, AbsentAndNullOptionalsGiveNoneAndAbsentDefaultsApply) {
  auto read = vm::json::read_text<Sample>(with("note", ""));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->note, std::nullopt);
  read = vm::json::read_text<Sample>(with("note", "null"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->note, std::nullopt);
  read = vm::json::read_text<Sample>(with("level", ""));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->level, 7);
}

// A missing field of a nested record is named through its parent, with a dot, as in inner.id.
TEST(ReadRecord, AMissingFieldIsNamedWithItsPath) {
  for (const auto& [text, named] : std::vector<std::pair<std::string, std::string>>{
           {with("name", ""), "`name`"},
           {with("on", ""), "`on`"},
           {with("inner", "{}"), "`inner.id`"},
       }) {
    auto read = vm::json::read_text<Sample>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(contains(read.error(), "missing field")) << read.error();
    EXPECT_TRUE(contains(read.error(), named)) << read.error();
  }
}

// read_text needs an object at the top, since T::read takes an Obj.
TEST(ReadRecord, ATopLevelThatIsNotAnObjectIsRefused) {
  for (const char* text : {"[]", "null", "\"x\"", "1"}) {
    EXPECT_FALSE(vm::json::read_text<Sample>(text)) << text;
  }
}

// Each key gets a string where its type wants something else. In tags, the string is valid and the
// 5 after it fails, so even a value read before the error must not appear.
TEST(ReadRecord, ErrorTextsNeverQuoteTheValuesRead) {
  const std::string secret = "\"SECRET-TOKEN-7731\"";
  for (const std::string key : {"count", "on", "size", "small", "tags", "inner"}) {
    const std::string text = with(key, secret);
    auto read = vm::json::read_text<Sample>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_FALSE(contains(read.error(), "SECRET")) << read.error();
  }
  const std::string in_array = with("tags", "[\"a\", " + secret + ", 5]");
  auto read = vm::json::read_text<Sample>(in_array);
  ASSERT_FALSE(read);
  EXPECT_FALSE(contains(read.error(), "SECRET")) << read.error();
}

// The bytes \xff and \xfe are not valid UTF-8. Both dumps replace each with U+FFFD (EF BF BD) and
// escape the backslash, in compact form and in two-space pretty form.
TEST(Dump, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json doc = Json::object();
  doc["path"] = std::string("C:\\bad\xff\xfe name");
  std::string compact;
  std::string pretty;
  ASSERT_NO_THROW(compact = vm::json::dump_compact(doc));
  ASSERT_NO_THROW(pretty = vm::json::dump_pretty(doc));
  EXPECT_EQ(compact, "{\"path\":\"C:\\\\bad\xEF\xBF\xBD\xEF\xBF\xBD name\"}");
  EXPECT_EQ(pretty, "{\n  \"path\": \"C:\\\\bad\xEF\xBF\xBD\xEF\xBF\xBD name\"\n}");
}

}  // namespace
