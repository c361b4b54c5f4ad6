// The text rules of the product download and the install core, as tables: which addresses get the
// session token, the names taken from Content-Disposition, the file names in the downloads folder,
// the published digest, the progress throttle, the library's age and the usage report's decision.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/download.hpp"
#include "install/feed_source.hpp"
#include "install/install_core.hpp"
#include "install/progress.hpp"

namespace vm::install {
namespace {

using std::nullopt;
using std::optional;
using std::string;

string ascii_upper_for_test(string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DownloadRules, OnlyAddressesUnderTheShopOriginGetTheToken) {
  const string shop = "https://velmora.shop";
  struct Case {
    string url;
    bool under;
  };
  const std::vector<Case> cases = {
      {"https://velmora.shop/downloads/a.zip", true},
      {"https://velmora.shop/", true},
      {"https://velmora.shop/downloads/a.zip?token=x", true},
      {"https://velmora.shop", false},                     // the origin itself, no path
      {"https://velmora.shop.evil.example/a.zip", false},  // a longer host
      {"https://velmora.shop@evil.example/a.zip", false},  // a user part
      {"https://velmora.shop:8443/a.zip", false},          // another port
      {"https://Velmora.shop/a.zip", false},               // another letter case
      {"HTTPS://velmora.shop/a.zip", false},
      {"http://velmora.shop/a.zip", false},
      {"https://cdn.velmora.shop/a.zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_under_shop_origin(c.url, shop), c.under) << c.url;
  EXPECT_FALSE(is_under_shop_origin("https://velmora.shop/a", ""));
}

TEST(DownloadRules, LogLinesLeaveOutTheQueryAndFragment) {
  EXPECT_EQ(address_for_log("https://cdn.example/f.zip?sig=abc&exp=1"),
            "https://cdn.example/f.zip");
  EXPECT_EQ(address_for_log("https://cdn.example/f.zip#key"), "https://cdn.example/f.zip");
  EXPECT_EQ(address_for_log("https://cdn.example/f.zip"), "https://cdn.example/f.zip");
}

TEST(DownloadRules, ThePublishedDigestIsTrimmedAndLowerCasedOrRefused) {
  const string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const string upper = ascii_upper_for_test(hex);
  EXPECT_EQ(expected_sha256(hex), hex);
  EXPECT_EQ(expected_sha256(" \t" + upper + "\n"), hex);
  EXPECT_EQ(expected_sha256(hex.substr(1)), nullopt);
  EXPECT_EQ(expected_sha256(hex + "0"), nullopt);
  EXPECT_EQ(expected_sha256(hex.substr(1) + "g"), nullopt);
  EXPECT_EQ(expected_sha256(hex.substr(0, 32) + " " + hex.substr(33)), nullopt);
  EXPECT_EQ(expected_sha256(""), nullopt);
}

TEST(DownloadRules, ContentDispositionNames) {
  struct Case {
    string value;
    optional<string> name;
  };
  const std::vector<Case> cases = {
      {R"(attachment; filename="setup.exe")", "setup.exe"},
      {"attachment; filename=setup.exe", "setup.exe"},
      {R"(attachment;filename=""setup.exe"")", "setup.exe"},
      // "filename*=" wins wherever it stands.
      {R"(attachment; filename*=UTF-8''real.exe; filename="plain.exe")", "real.exe"},
      {R"(attachment; filename="plain.exe"; filename*=UTF-8''real.exe)", "real.exe"},
      {"attachment; filename*=UTF-8''My%20Setup%2Bx.exe", "My Setup+x.exe"},
      // Cut after the last "''" only; a language tag stays (and is sanitized later).
      {"attachment; filename*=UTF-8'en'a%20b.exe", "UTF-8'en'a b.exe"},
      {"attachment; filename*=\"UTF-8''x''y.exe\"", "y.exe"},
      {"attachment; filename*=UTF-8''caf%C3%A9.zip", "caf\xc3\xa9.zip"},
      {"attachment; filename*=UTF-8''bad%FF.zip", "bad\xef\xbf\xbd.zip"},  // U+FFFD
      {"attachment; filename*=UTF-8''50%.zip", "50%.zip"},                 // not an escape
      {"attachment; filename*=UTF-8''%4", "%4"},
      {"attachment; filename*=", ""},
      {"attachment;   filename=  spaced.zip  ", "  spaced.zip"},  // trimmed by the sanitizer
      {"attachment; FILENAME=upper.zip", nullopt},                // case-sensitive
      {"attachment; name=file.zip", nullopt},
      {"inline", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(content_disposition_filename(c.value), c.name) << c.value;

  EXPECT_TRUE(is_plain_header_value("attachment; filename=\"a b.zip\"\t"));
  EXPECT_FALSE(is_plain_header_value("attachment; filename=caf\xc3\xa9.zip"));
  EXPECT_FALSE(is_plain_header_value(std::string("a\x7f", 2)));
}

TEST(DownloadRules, DownloadNamesAreOneSafeFileName) {
  struct Case {
    string in;
    string out;
  };
  const std::vector<Case> cases = {
      {"Setup 2.0 (x64).exe", "Setup 2.0 (x64).exe"},
      {"Caf\xc3\xa9 & Bar's Setup.exe", "Caf\xc3\xa9 & Bar's Setup.exe"},
      {"\xe6\x9c\x88\xe5\x85\x89 \xd0\x9f\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82 \xf0\x9f\x9b\xa9.zip",
       "\xe6\x9c\x88\xe5\x85\x89 \xd0\x9f\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82 \xf0\x9f\x9b\xa9.zip"},
      {"a!#$%&'()+,;=@[]^`{}~.zip", "a!#$%&'()+,;=@[]^`{}~.zip"},    // all of these stay
      {"Bar\xe2\x80\x99s Setup.exe", "Bar\xe2\x80\x99s Setup.exe"},  // U+2019 stays too
      // Climbing folders: the last name only, after either separator.
      {"../../evil/setup.exe", "setup.exe"},
      {"..\\..\\Windows\\setup.exe", "setup.exe"},
      {"C:\\Windows\\System32\\drivers.sys", "drivers.sys"},
      {"dir/", ""},
      {"/", ""},
      // Each of the replaced characters.
      {"a\"b*c:d<e>f?g|h.exe", "a_b_c_d_e_f_g_h.exe"},
      {"C:setup.exe", "C_setup.exe"},
      // C0 controls, DEL and the C1 range U+0080-U+009F; U+00A0 is past it.
      {string("n\x00u", 3) + "l.exe", "n_ul.exe"},
      {"tab\there\nnew\rline.exe", "tab_here_new_line.exe"},
      {"ctrl\x01\x1f\x7f.exe", "ctrl___.exe"},
      {"c1\xc2\x80\xc2\x85\xc2\x9f.exe", "c1___.exe"},
      {"nb\xc2\xa0sp.exe", "nb\xc2\xa0sp.exe"},
      {"\tlead.exe", "_lead.exe"},  // replaced before the trim, so it stays as "_"
      // Bidirectional controls never stay ("evil" U+202E "gpj.exe" would show as "evilexe.jpg").
      {"evil\xe2\x80\xaegpj.exe", "evil_gpj.exe"},   // U+202E right-to-left override
      {"a\xe2\x80\xaa\xe2\x80\xac.exe", "a__.exe"},  // U+202A, U+202C
      {"a\xe2\x81\xa6\xe2\x81\xa9.exe", "a__.exe"},  // U+2066, U+2069 isolates
      {"a\xe2\x80\x8e\xe2\x80\x8f.exe", "a__.exe"},  // U+200E, U+200F marks
      {"a\xd8\x9c.exe", "a_.exe"},                   // U+061C Arabic letter mark
      {"a\xe2\x80\x8d.exe", "a\xe2\x80\x8d.exe"},    // U+200D is no bidi control
      // Bytes that are not UTF-8 become "_" each.
      {"bad\xff\xfe.exe", "bad__.exe"},
      // White space trimmed at both ends, Unicode's included; then leading dots go.
      {"  .hidden.exe  ", "hidden.exe"},
      {"\xe3\x80\x80setup.exe\xc2\xa0", "setup.exe"},  // U+3000, U+00A0
      {"...setup.exe", "setup.exe"},
      {". .x.exe", " .x.exe"},  // dots first, then what follows them
      {"...", ""},              // dots only
      {" . ", ""},
      // Trailing dots stay.
      {"name.exe.", "name.exe."},
      {"name...", "name..."},
      {"name.exe. .", "name.exe. ."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_download_name(c.in), c.out) << c.in;

  // At most 120 characters, counted as characters: a cut never splits one.
  const string long_name = string(150, 'a') + ".exe";
  EXPECT_EQ(sanitize_download_name(long_name), string(120, 'a'));
  string accents;
  for (int i = 0; i < 130; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(sanitize_download_name(accents), accents.substr(0, 240));
  EXPECT_EQ(sanitize_download_name(string(119, 'a') + " b"), string(119, 'a') + " ");
  EXPECT_EQ(sanitize_download_name(string(119, 'a') + "..."), string(119, 'a') + ".");

  EXPECT_EQ(sanitize_disposition_name(nullopt), nullopt);
  EXPECT_EQ(sanitize_disposition_name(string("..")), string());
  EXPECT_EQ(sanitize_disposition_name(string("Caf\xc3\xa9.exe")), string("Caf\xc3\xa9.exe"));
}

TEST(DownloadRules, OnlyARunawayBodyHasALimit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    optional<std::uint64_t> content_length;
    std::uint64_t size;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      // A stated length is the limit, whatever the shop published.
      {100, 1'000'000, 100},
      {5'000'000'000, 1024, 5'000'000'000},
      {0, 1024, 0},
      // Without one: twice the shop's size and 64 MiB more.
      {nullopt, 1024, 64 * kMiB + 2048},
      {nullopt, 0, 64 * kMiB},
      {nullopt, 3'000'000'000, 6'000'000'000 + 64 * kMiB},
      // Never wrapping around.
      {nullopt, (kMax - 64 * kMiB) / 2, (kMax - 64 * kMiB) / 2 * 2 + 64 * kMiB},
      {nullopt, (kMax - 64 * kMiB) / 2 + 1, kMax},
      {nullopt, kMax / 2 + 1, kMax},
      {nullopt, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_body_limit(c.content_length, c.size), c.limit)
        << (c.content_length ? std::to_string(*c.content_length) : "none") << ", " << c.size;
  }
}

TEST(DownloadRules, FileNamesInTheDownloadsFolder) {
  // The stem takes the digest exactly as published.
  EXPECT_EQ(download_stem("aurora-c172", " ABCDEF0123456789"), "aurora-c172- ABCDEF01234");
  EXPECT_EQ(download_stem("../x", "abc"), "x-abc");
  EXPECT_EQ(final_download_name("p-0123", string("setup.exe"), "exe"), "p-0123-setup.exe");
  EXPECT_EQ(final_download_name("p-0123", string(), "exe"), "p-0123.exe");
  EXPECT_EQ(final_download_name("p-0123", nullopt, "..zip"), "p-0123.zip");
}

TEST(DownloadRules, StatusTexts) {
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(ProgressThrottle, OneIntermediateEventPerHundredMilliseconds) {
  using std::chrono::milliseconds;
  const auto t0 = ProgressThrottle::Clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle(t0);
  struct Step {
    int at_ms;
    bool due;
  };
  // Chunks every 30 ms: an event once 100 ms have passed since the last one, never sooner.
  const std::vector<Step> steps = {{30, false},  {60, false},  {99, false}, {100, true},
                                   {130, false}, {199, false}, {200, true}, {450, true},
                                   {451, false}, {549, false}, {550, true}};
  for (const Step& s : steps) EXPECT_EQ(throttle.due(t0 + milliseconds(s.at_ms)), s.due) << s.at_ms;
}

TEST(InstallCoreRules, ACachedLibraryServesForFifteenHundredSeconds) {
  EXPECT_TRUE(library_is_fresh(1'000'000, 1'001'500));
  EXPECT_FALSE(library_is_fresh(1'000'000, 1'001'501));
  EXPECT_TRUE(library_is_fresh(1'000'100, 1'000'000));  // fetched "in the future"
  EXPECT_TRUE(library_is_fresh(INT64_MAX, 0));
  EXPECT_FALSE(library_is_fresh(INT64_MIN, 1'000'000));
  EXPECT_FALSE(library_is_fresh(0, UINT64_MAX));
}

TEST(InstallCoreRules, WhichUsageReportAnOutcomeCallsFor) {
  InstalledProduct record;
  record.slug = "p";
  record.version = "2.0";
  using Result = std::expected<InstalledProduct, string>;

  EXPECT_EQ(install_outcome_report("p", nullopt, Result(record)),
            (InstallReport{"install", "p", "2.0", nullopt}));
  EXPECT_EQ(install_outcome_report("p", string("1.0"), Result(record)),
            (InstallReport{"update", "p", "2.0", nullopt}));
  EXPECT_EQ(install_outcome_report("p", string("1.0"), Result(std::unexpected("cancelled"))),
            nullopt);
  EXPECT_EQ(
      install_outcome_report(
          "p", nullopt, Result(std::unexpected("Kestrel Bay is open; close it and try again"))),
      nullopt);
  EXPECT_EQ(install_outcome_report("p", string("1.0"), Result(std::unexpected("disk full"))),
            (InstallReport{"failed", "p", string("1.0"), string("disk full")}));

  // The detail keeps 300 characters, not bytes.
  string long_error;
  for (int i = 0; i < 400; ++i) long_error += "\xc3\xa9";  // 400 two-byte characters
  const auto report = install_outcome_report("p", nullopt, Result(std::unexpected(long_error)));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->detail, long_error.substr(0, 600));
  // "cancelled" must be the whole text.
  EXPECT_TRUE(install_outcome_report("p", nullopt, Result(std::unexpected("cancelled by server"))));
}

TEST(FeedSourceRules, SourcesAreCheckedBeforeAnythingIsFetched) {
  const string host = string(allowed_feed_host());
  struct Case {
    shop::InstallSource source;
    optional<string> refusal;
  };
  auto source = [](string kind, string app, string manifest) {
    return shop::InstallSource{std::move(kind), std::move(manifest), std::move(app), "Halvex"};
  };
  const string good = "https://" + host + "/halvex/latest.json";
  const std::vector<Case> cases = {
      {source("feed", "Halvex", good), nullopt},
      {source("feed", "HalvexXP", "https://" + ascii_upper_for_test(host) + "/a/b.json"), nullopt},
      {source("Feed", "Halvex", good),
       "the shop named an install source of a kind this Manager does not know (Feed)"},
      {source(" feed", "Halvex", good),
       "the shop named an install source of a kind this Manager does not know ( feed)"},
      {source("feed", "H", good), "the shop named an app the Manager will not install"},
      {source("feed", "Halvex-XP", good), "the shop named an app the Manager will not install"},
      {source("feed", "Halvex", "http://" + host + "/a.json"), "the release feed must be https"},
      {source("feed", "Halvex", "HTTPS://" + host + "/a.json"), "the release feed must be https"},
      {source("feed", "Halvex", ""), "the release feed must be https"},
      {source("feed", "Halvex", "https://" + host + ":443/a.json"),
       "the shop named a release feed on " + host + ":443, which the Manager does not fetch from"},
      {source("feed", "Halvex", "https://127.0.0.1:8443/feed/halvex/latest.json"),
       "the shop named a release feed on 127.0.0.1:8443, which the Manager does not fetch from"},
      {source("feed", "Halvex", "https://" + host + "/a.JSON"),
       "the release feed address is not a manifest"},
      {source("feed", "Halvex", "https://" + host + "/a.json?x=1.json"),
       "the release feed address is not a manifest"},
      {source("feed", "Halvex", "https://" + host + "/a/../b.json"),
       "the release feed address is not a manifest"},
      {source("feed", "Halvex", "https://" + host + "//b.json"),
       "the release feed address is not a manifest"},
      {source("feed", "Halvex", "https://" + host), "the release feed address is not a manifest"},
  };
  for (const Case& c : cases) {
    auto checked = check_feed_source(c.source);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.source.manifest;
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked) << c.source.manifest << ": " << checked.error();
    }
  }
  auto split = check_feed_url("https://" + ascii_upper_for_test(host) + "/apps/latest.json");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "https://" + host);
  EXPECT_EQ(split->second, "/apps/latest.json");
}

}  // namespace
}  // namespace vm::install
