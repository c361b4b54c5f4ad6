// The shop's records as the window receives them (compact, every key in field order, none as
// null), the strict reading of the shop's answers, and the small text rules of the shop commands.
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_read.hpp"
#include "shop/client/http_client.hpp"
#include "shop/listing.hpp"
#include "shop/product.hpp"
#include "shop/search.hpp"

namespace vm::shop {
namespace {

// Reads the text as T, then writes it back compactly, so the result shows the writer's key order
// and null filling rather than the input's. On a failed read the error is reported as a test
// failure and the empty text is returned, which makes the caller's comparison fail as well.
template <class T>
std::string round_trip(std::string_view text) {
  auto record = json::read_text<T>(text);
  EXPECT_TRUE(record.has_value()) << record.error();
  if (!record) return {};
  return json::dump_compact(json::Json(*record));
}

// kMinimalProduct holds only the keys a product must have; reading it succeeds, and writing it
// back gives kMinimalProductOut.
constexpr const char* kMinimalProduct =
    R"({"slug":"p","title":"T","vendor":"V","vendor_slug":"v","kind":"sound","sims":[],)"
    R"("price_usd_cents":0,"summary":"S"})";
// The expected form keeps the eight given keys in field order and then writes cover, version,
// compare_at_usd_cents, sale_ends_at, sale_event and mac_download as null, since none is present
// in the input.
constexpr const char* kMinimalProductOut =
    R"({"slug":"p","title":"T","vendor":"V","vendor_slug":"v","kind":"sound","sims":[],)"
    R"("price_usd_cents":0,"summary":"S","cover":null,"version":null,)"
    R"("compare_at_usd_cents":null,"sale_ends_at":null,"sale_event":null,"mac_download":null})";

TEST(ShopRecords, ProductIsWrittenInFieldOrderWithoutUnknownKeys) {
  // Keys arrive in another order, with keys the program does not know (nested ones too).
  const std::string in =
      R"({"title":"Aurora C172","mac_download":true,"slug":"aurora-c172","vendor":"Northwind",)"
      R"("extra":{"deep":[1,{"x":null}]},"vendor_slug":"northwind","kind":"aircraft",)"
      R"("sims":["msfs2024","msfs2020"],"price_usd_cents":-5,"summary":"S \"q\"",)"
      R"("cover":"https://shop/c.png","version":"1.4.2","compare_at_usd_cents":2999,)"
      R"("sale_ends_at":4102444800,"sale_event":"spring"})";
  // The negative price and the escaped quote pass through unchanged. The unknown "extra" key is
  // dropped with all its nesting, and mac_download moves from second place to last.
  EXPECT_EQ(round_trip<Product>(in),
            R"({"slug":"aurora-c172","title":"Aurora C172","vendor":"Northwind",)"
            R"("vendor_slug":"northwind","kind":"aircraft","sims":["msfs2024","msfs2020"],)"
            R"("price_usd_cents":-5,"summary":"S \"q\"","cover":"https://shop/c.png",)"
            R"("version":"1.4.2","compare_at_usd_cents":2999,"sale_ends_at":4102444800,)"
            R"("sale_event":"spring","mac_download":true})");
  // Absent and null optional keys are both written as null.
  EXPECT_EQ(round_trip<Product>(kMinimalProduct), kMinimalProductOut);
  std::string with_nulls = kMinimalProduct;
  // Inserting at size() - 1 puts the keys just before the closing brace. Explicit nulls for cover
  // and mac_download must read the same as absent keys.
  with_nulls.insert(with_nulls.size() - 1, R"(,"cover":null,"mac_download":null)");
  EXPECT_EQ(round_trip<Product>(with_nulls), kMinimalProductOut);

  auto product = json::read_text<Product>(kMinimalProduct);
  ASSERT_TRUE(product);
  // serialize_product appends to the text it is given: the leading "[" has to survive in front of
  // the product.
  std::string out = "[";
  serialize_product(*product, out);
  EXPECT_EQ(out, std::string("[") + kMinimalProductOut);
}

TEST(ShopRecords, CatalogWithAndWithoutEvent) {
  const std::string products = std::string("[") + kMinimalProduct + "]";
  // Copies products and event from the read answer into a Catalog. If the read fails, the Catalog
  // stays default and the expected text cannot match. "source" is never set here, yet it is
  // written as "live", so that value comes from Catalog itself.
  auto catalog_of = [](std::string_view text) {
    auto answer = json::read_text<CatalogAnswer>(text);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    Catalog c;
    if (answer) {
      c.products = answer->products;
      c.event = answer->event;
    }
    // A fixed time keeps the expected text stable from run to run.
    c.fetched_at = 1700000000;
    return json::dump_compact(json::Json(c));
  };

  const std::string no_event = std::string(R"({"products":[)") + kMinimalProductOut +
                               R"(],"event":null,"source":"live",)" + R"("fetched_at":1700000000})";
  EXPECT_EQ(catalog_of(R"({"products":)" + products + "}"), no_event);
  // An absent event and an explicit null event give the same written catalog.
  EXPECT_EQ(catalog_of(R"({"event":null,"products":)" + products + "}"), no_event);
  EXPECT_EQ(catalog_of(R"({"products":[]})"),
            R"({"products":[],"event":null,"source":"live","fetched_at":1700000000})");

  // An event without `theme` gets the empty text; its optional keys are written as null.
  const std::string event_in =
      R"({"ends_at":4102444800,"slug":"spring-skies","name":"Spring Skies",)"
      R"("sale_name":"Spring Skies Sale","starts_at":1743465600,"banner_wide":"https://shop/w.png"})";
  // The unknown "more" key after the event is ignored. The event's keys are reordered, tagline and
  // banner_tall come out null, and the missing theme comes out as "".
  EXPECT_EQ(catalog_of(R"({"products":[],"event":)" + event_in + ",\"more\":1}"),
            R"({"products":[],"event":{"slug":"spring-skies","name":"Spring Skies",)"
            R"("sale_name":"Spring Skies Sale","tagline":null,"starts_at":1743465600,)"
            R"("ends_at":4102444800,"theme":"","banner_wide":"https://shop/w.png",)"
            R"("banner_tall":null},"source":"live","fetched_at":1700000000})");
}

TEST(ShopRecords, ListingIsWrittenWithEveryKeyAndDefaultsFilledIn) {
  const std::string vendor = R"({"slug":"northwind","name":"Northwind"})";
  const std::string minimal = std::string(R"({"product":)") + kMinimalProduct + R"(,"vendor":)" +
                              vendor + R"(,"rating_avg":4,"updated_at":-7})";
  // A listing with only product, vendor, rating_avg and updated_at still writes every key. The
  // integer rating 4 is written as 4.0, and the negative updated_at is kept. Absent lists become
  // [], description_md and source become "", counts become 0, and the vendor's four optional keys
  // become null.
  EXPECT_EQ(round_trip<Listing>(minimal),
            std::string(R"({"product":)") + kMinimalProductOut +
                R"(,"subtitle":null,"description_md":"","hero":null,"compare_at_usd_cents":null,)"
                R"("sale_ends_at":null,"rating_avg":4.0,"rating_count":0,"requires_sims":null,)"
                R"("sims":[],"media":[],"specs":[],"version":null,"total_bytes":0,)"
                R"("released_at":null,"updated_at":-7,"vendor":{"slug":"northwind",)"
                R"("name":"Northwind","tagline":null,"logo":null,"support_url":null,)"
                R"("support_email":null},"reviews":[],"source":""})");

  // Keys arrive out of order: source comes first here but is written last. The unknown review key
  // "stars" is dropped. Review r2, media m2 and sim xp12 leave out optional keys. total_bytes is
  // the largest 64-bit unsigned value and must come back exactly.
  const std::string full =
      std::string(R"({"source":"fixture","reviews":[{"id":"r1","rating":5,"title":"Great",)") +
      R"("body_md":"**yes**","created_at":1700000001,"reviewer":"Mara","verified":true,)" +
      R"("free_copy":true,"vendor_reply_md":"thanks","stars":9},{"id":"r2","rating":0,)" +
      R"("created_at":1,"reviewer":"N","verified":false}],"product":)" + kMinimalProduct +
      R"(,"subtitle":"Sub","description_md":"# D","hero":"https://shop/h.png",)" +
      R"("compare_at_usd_cents":100,"sale_ends_at":200,"rating_avg":4.25,"rating_count":12,)" +
      R"("requires_sims":[],"sims":[{"sim":"msfs2024","note":"native"},{"sim":"xp12"}],)" +
      R"("media":[{"id":"m1","kind":"hologram","src":"s","thumb":"t","clip":"c","alt":"A"},)" +
      R"({"id":"m2","kind":"clip"}],"specs":[{"label":"RAM","value":"16 GB"}],)" +
      R"("version":{"version":"1.4.2","released_at":1699999999},)" +
      R"("total_bytes":18446744073709551615,"released_at":1600000000,"updated_at":1700000000,)" +
      R"("vendor":{"slug":"northwind","name":"Northwind","tagline":"tl","logo":"l",)" +
      R"("support_url":"u","support_email":"e@x"}})";
  // Missing entries in nested records are filled in the same way. r2 gets a null title, an empty
  // body and free_copy false. m2 gets null src, thumb and clip and an empty alt. The version gets
  // an empty changelog_md.
  EXPECT_EQ(round_trip<Listing>(full),
            std::string(R"({"product":)") + kMinimalProductOut +
                R"(,"subtitle":"Sub","description_md":"# D","hero":"https://shop/h.png",)"
                R"("compare_at_usd_cents":100,"sale_ends_at":200,"rating_avg":4.25,)"
                R"("rating_count":12,"requires_sims":[],"sims":[{"sim":"msfs2024",)"
                R"("note":"native"},{"sim":"xp12","note":null}],"media":[{"id":"m1",)"
                R"("kind":"hologram","src":"s","thumb":"t","clip":"c","alt":"A"},{"id":"m2",)"
                R"("kind":"clip","src":null,"thumb":null,"clip":null,"alt":""}],)"
                R"("specs":[{"label":"RAM","value":"16 GB"}],"version":{"version":"1.4.2",)"
                R"("changelog_md":"","released_at":1699999999},)"
                R"("total_bytes":18446744073709551615,"released_at":1600000000,)"
                R"("updated_at":1700000000,"vendor":{"slug":"northwind","name":"Northwind",)"
                R"("tagline":"tl","logo":"l","support_url":"u","support_email":"e@x"},)"
                R"("reviews":[{"id":"r1","rating":5,"title":"Great","body_md":"**yes**",)"
                R"("created_at":1700000001,"reviewer":"Mara","verified":true,"free_copy":true,)"
                R"("vendor_reply_md":"thanks"},{"id":"r2","rating":0,"title":null,"body_md":"",)"
                R"("created_at":1,"reviewer":"N","verified":false,"free_copy":false,)"
                R"("vendor_reply_md":null}],"source":"fixture"})");
}

TEST(ShopRecords, SearchHitsKeepTheirFourKeys) {
  auto answer = json::read_text<SearchResponse>(
      R"({"total":1,"items":[{"kind":"aircraft","slug":"a","score":3,"title":"A","vendor":"V"}]})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->items.size(), 1u);
  // The hit's score is not written, and kind moves from first to last. A search hit keeps only
  // slug, title, vendor and kind.
  EXPECT_EQ(json::dump_compact(json::Json(answer->items[0])),
            R"({"slug":"a","title":"A","vendor":"V","kind":"aircraft"})");
}

// Answers that break a reading rule anywhere are refused whole, with a message naming the fault.
TEST(ShopRecords, UnreadableAnswersAreRefusedWhole) {
  const std::string p = kMinimalProduct;
  // Inserts extra keys just before the product's closing brace.
  auto product_with = [&](std::string_view extra) {
    std::string out = p;
    out.insert(out.size() - 1, extra);
    return out;
  };
  // Wraps the minimal product and a minimal vendor in a listing answer. The extra keys land inside
  // "listing", before its closing brace.
  auto listing_with = [&](std::string_view extra) {
    return std::string(R"({"listing":{"product":)") + p + R"(,"vendor":{"slug":"v","name":"V"})" +
           std::string(extra) + "}}";
  };
  // The event text has no closing brace, so each case can add keys and then close it.
  const std::string event = R"({"slug":"e","name":"N","sale_name":"S","starts_at":1,"ends_at":2)";

  // what names the case in failure traces. read reduces a parse to success or its error text.
  // message_has lists the pieces that must all appear in that error.
  struct Case {
    const char* what;
    std::string body;
    std::function<std::expected<void, std::string>(const std::string&)> read;
    std::vector<std::string> message_has;
  };
  // Takes a type_identity so the record type can be chosen without building a value. The reader it
  // returns drops the parsed record and keeps only the error, so readers for different types fit
  // the same std::function.
  auto as = []<class T>(std::type_identity<T>) {
    return [](const std::string& body) -> std::expected<void, std::string> {
      auto r = json::read_text<T>(body);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const auto catalog = as(std::type_identity<CatalogAnswer>{});
  const auto listing = as(std::type_identity<ListingAnswer>{});
  const auto search = as(std::type_identity<SearchResponse>{});

  // One bad element refuses the whole answer. The fractional price comes after a valid product,
  // the exponent form 1e3 is refused even though its value is whole, and a top-level array is
  // refused as the wrong type.
  const std::vector<Case> cases = {
      {"catalog without products", R"({"event":null})", catalog, {"missing field", "products"}},
      {"sims null",
       "{\"products\":[" + std::string(R"({"slug":"p","title":"T","vendor":"V",)") +
           R"("vendor_slug":"v","kind":"k","sims":null,"price_usd_cents":0,)" +
           R"("summary":"S"}]})",
       catalog,
       {"sims"}},
      {"product without summary",
       R"({"products":[{"slug":"p","title":"T","vendor":"V","vendor_slug":"v","kind":"k",)"
       R"("sims":[],"price_usd_cents":0}]})",
       catalog,
       {"missing field", "summary"}},
      {"price with a fraction after a good product",
       "{\"products\":[" + p +
           R"(,{"slug":"q","title":"T","vendor":"V","vendor_slug":"v","kind":"k","sims":[],)"
           R"("price_usd_cents":12.5,"summary":"S"}]})",
       catalog,
       {"price_usd_cents"}},
      {"slug twice",
       "{\"products\":[" + product_with(R"(,"slug":"again")") + "]}",
       catalog,
       {"duplicate field `slug`"}},
      {"event theme null",
       R"({"products":[],"event":)" + event + R"(,"theme":null}})",
       catalog,
       {"theme"}},
      {"event without ends_at",
       R"({"products":[],"event":{"slug":"e","name":"N",)"
       R"("sale_name":"S","starts_at":1}})",
       catalog,
       {"missing field", "ends_at"}},
      {"trailing text", R"({"products":[]} x)", catalog, {"trailing"}},
      {"not an object", R"([])", catalog, {"invalid type"}},
      {"listing without vendor",
       std::string(R"({"listing":{"product":)") + p + "}}",
       listing,
       {"missing field", "vendor"}},
      {"listing without product",
       R"({"listing":{"vendor":{"slug":"v","name":"V"}}})",
       listing,
       {"missing field", "product"}},
      {"answer without listing", R"({"page":{}})", listing, {"missing field", "listing"}},
      {"review title twice",
       listing_with(R"(,"reviews":[{"id":"r","rating":1,"title":"a","title":"b",)"
                    R"("created_at":1,"reviewer":"x","verified":true}])"),
       listing,
       {"duplicate field `title`"}},
      {"review rated 4.5",
       listing_with(R"(,"reviews":[{"id":"r","rating":4.5,"created_at":1,"reviewer":"x",)"
                    R"("verified":true}])"),
       listing,
       {"rating"}},
      {"sims null", listing_with(R"(,"sims":null)"), listing, {"sims"}},
      {"media null", listing_with(R"(,"media":null)"), listing, {"media"}},
      {"specs null", listing_with(R"(,"specs":null)"), listing, {"specs"}},
      {"reviews null", listing_with(R"(,"reviews":null)"), listing, {"reviews"}},
      {"description null", listing_with(R"(,"description_md":null)"), listing, {"description_md"}},
      {"negative total_bytes", listing_with(R"(,"total_bytes":-1)"), listing, {"total_bytes"}},
      {"rating_avg as text", listing_with(R"(,"rating_avg":"4")"), listing, {"rating_avg"}},
      {"rating_count 1e3", listing_with(R"(,"rating_count":1e3)"), listing, {"rating_count"}},
      {"search items null", R"({"items":null})", search, {"items"}},
      {"search without items", R"({})", search, {"missing field", "items"}},
      {"hit without vendor",
       R"({"items":[{"slug":"a","title":"A","kind":"k"}]})",
       search,
       {"missing field", "vendor"}},
  };
  // SCOPED_TRACE tags every failure with the case name. ASSERT_FALSE leaves the test at the first
  // body that is wrongly accepted, before error() is read from a result that holds a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.read(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    for (const auto& part : c.message_has)
      EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
  }
}

TEST(ShopRecords, ListingOptionalsAndDefaults) {
  // value_or(Listing{}) still returns something comparable when the read fails; that failure has
  // already been reported just above.
  auto read = [](std::string_view extra) {
    const std::string body = std::string(R"({"product":)") + kMinimalProduct +
                             R"(,"vendor":{"slug":"v","name":"V"})" + std::string(extra) + "}";
    auto l = json::read_text<Listing>(body);
    EXPECT_TRUE(l.has_value()) << l.error();
    return l.value_or(Listing{});
  };
  // Unlike sims, requires_sims keeps an empty list apart from null: both null and absence read as
  // nullopt.
  EXPECT_EQ(read(R"(,"requires_sims":[])").requires_sims, std::vector<std::string>{});
  EXPECT_EQ(read(R"(,"requires_sims":null)").requires_sims, std::nullopt);
  EXPECT_EQ(read("").requires_sims, std::nullopt);
  EXPECT_EQ(read(R"(,"version":null)").version, std::nullopt);
  // A version with only its "version" key gets an empty changelog_md and no released_at.
  EXPECT_EQ(read(R"(,"version":{"version":"2"})").version, (ListingVersion{"2", "", std::nullopt}));
  EXPECT_EQ(read(R"(,"rating_avg":4)").rating_avg, 4.0);
}

// Letters, digits and -._~ stay as they are, and space becomes +. Every other byte, including +
// and NUL, becomes % with two uppercase hex digits. Multibyte text is encoded byte by byte. The
// NUL case is built with an explicit length of 4, so the NUL is really inside the input.
TEST(ShopText, FormEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"cessna 172", "cessna+172"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b", "a%2Bb"},
      {"&=?/#%", "%26%3D%3F%2F%23%25"},
      {"*'()!", "%2A%27%28%29%21"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\n\t\0x", 4), "%0A%09%00x"},
      {"\xff", "%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

TEST(ShopText, ListingSlugRule) {
  // Eighty characters is the longest accepted slug; eighty-one is refused. A slug may be a single
  // digit and may end in or repeat hyphens, but it may not start with one. Uppercase, '_', '.',
  // space, '/', non-ASCII bytes and an embedded NUL are refused. The NUL case is built with length
  // 3.
  const std::string eighty(80, 'a');
  for (const std::string& ok : {std::string("aurora-c172"), std::string("a"), std::string("x-"),
                                std::string("a--b"), std::string("0"), eighty}) {
    EXPECT_TRUE(is_listing_slug(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string(""), eighty + "a", std::string("-a"), std::string("Aurora"), std::string("a_b"),
        std::string("a.b"), std::string("a b"), std::string("a/b"), std::string("caf\xc3\xa9"),
        std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_listing_slug(bad)) << bad;
  }
}

// Trimming removes ASCII and Unicode white space from both ends but keeps inner space. A
// zero-width space counts as text. A stray invalid byte stays while the space after it is still
// trimmed. Input made only of spaces becomes empty.
TEST(ShopText, TrimsUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ab  ", "ab"},
      {"\t\n\r\v\fab", "ab"},
      {"\xc2\xa0"
       "ab"
       "\xe3\x80\x80",
       "ab"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "a b"
       "\xc2\x85",
       "a b"},  // line separator, next line
      {"\xe2\x80\x8b"
       "ab",
       "\xe2\x80\x8b"
       "ab"},  // zero-width space is no white space
      {"\xc3\xa9", "\xc3\xa9"},
      {"ab\xff ", "ab\xff"},  // invalid bytes stay
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace vm::shop
