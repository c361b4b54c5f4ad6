// The install core and the product download inside one process, against the fake shop over HTTPS
// on loopback: what reaches the shop (and with which token), what each server behaviour leaves in
// the downloads folder and answers, the library cache's age, the slot of a running install, the
// migration guards, the plan's options and the companion apps' records.
#include "install/install_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "commands/dispatcher.hpp"
#include "fake_shop/fake_shop.hpp"
#include "install/app_record.hpp"
#include "install/download.hpp"
#include "install/plan.hpp"
#include "install/registry.hpp"
#include "install/setup_support.hpp"
#include "lib/app.hpp"
#include "migration/journal.hpp"
#include "shop/client/http_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_shop::Blob;
using fake_shop::FakeShop;
using json::Json;

using test::EventShell;

using test_support::TestProcesses;

// A reply channel a test can wait on: {"ok": value}, {"error": error} or {"refused": text}.
class WaitingReply final : public Reply {
 public:
  // Waits at most 30 seconds and returns nullopt if no answer came, so a hung command fails the
  // test's ASSERT instead of blocking forever; the predicate also covers an answer that was set
  // before the wait began.
  std::optional<Json> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return answer_.has_value(); });
    return answer_;
  }

 protected:
  // Each override wraps its payload under its own key, so a test can compare the whole answer at
  // once, e.g. {"ok": null} for a cancel or {"error": {...}} for a refusal.
  void send_ok(Json value) override { set(Json{{"ok", std::move(value)}}); }
  void send_error(Json error) override { set(Json{{"error", std::move(error)}}); }
  void send_text(std::string text) override { set(Json{{"refused", std::move(text)}}); }

 private:
  // Stores the answer under the mutex before waking the waiters; a second send would replace the
  // first answer.
  void set(Json answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  // Empty until one of the send overrides runs; wait() reads it only while holding the mutex.
  std::optional<Json> answer_;
};

// Only the slug, kind and simulator list vary; title, vendor, a zero price and version 1.0 are
// fixed.
Json product_json(const std::string& slug, const std::string& kind, std::vector<std::string> sims) {
  return Json{{"slug", slug},         {"title", "Title of " + slug},
              {"vendor", "V"},        {"vendor_slug", "v"},
              {"kind", kind},         {"sims", sims},
              {"price_usd_cents", 0}, {"summary", "S"},
              {"version", "1.0"}};
}

// Every test gets a freshly reset shop, a new AppState with an API client and a download client
// that both trust the shop's certificate, and an App wired to a recording shell and a fake process
// list.
class InstallCoreTest : public test::WithSuiteShop<> {
 protected:
  InstallCoreTest() {
    // The shop is shared by the suite, so its libraries, injected failures, throttles and recorded
    // requests from the previous test are cleared first.
    shop_->reset();
    // The log goes into this test's user folders, so log_text() sees only lines written during
    // this test.
    log::sink().open(env.folders().log_file());
    state = std::make_unique<AppState>();
    state->shop_url = shop_->origin();
    auto http =
        shop::HttpClient::create(shop::shop_client_settings(shop_->origin(), shop_->ca_file()));
    shop::ClientSettings download_settings = shop::download_client_settings(shop_->ca_file());
    // The download client gets the shop's connect_to entry on top of the download settings; the
    // API client above uses the shop origin directly.
    download_settings.connect_to = {shop_->feed_connect_to()};
    auto download = shop::HttpClient::create(download_settings);
    // ASSERT cannot be used in a constructor because it needs a function returning void, so a
    // failed client is only reported here.
    EXPECT_TRUE(http && download);
    state->http_client = std::move(*http);
    state->download_client = std::move(*download);
    app =
        std::make_unique<App>(*state, runtime, Platform{.shell = &shell, .processes = &processes});
  }
  ~InstallCoreTest() override {
    // Held requests are let go before the runtime stops, so tasks blocked on the shop can end.
    shop_->release_stalls();
    runtime.stop();  // tasks still running (usage reports) end before the state goes
    log::sink().close();
  }

  FakeShop& shop() { return *shop_; }

  // Signs the account in as a completed sign-in would (the session only; no file).
  std::string sign_in(const std::string& email = "mara.ellison@example.com") {
    // The shop must know the token for its API to accept it; the session is then written straight
    // into the state, with no sign-in flow and no file.
    const std::string token = shop_->issue_token(email);
    state->current_session.update([&](auto& s) {
      s = Session{.token = token,
                  .email = email,
                  .name = std::nullopt,
                  .avatar = std::nullopt,
                  .since = 1700000000};
    });
    return token;
  }

  // The origin passed here is what the download compares a link against when deciding whether to
  // send the token (see the first test); the cancel flag is shared by every context this fixture
  // makes.
  InstallContext context(std::optional<std::string> token = std::nullopt) {
    return InstallContext{*app, *state->download_client, shop_->origin(), std::move(token), flag};
  }

  fs::path downloads() const { return env.folders().data_dir() / "downloads"; }
  // The error_code overload turns a missing downloads folder into an empty list instead of an
  // exception, and sorting makes the comparison independent of directory order.
  std::vector<std::string> download_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns an empty string when nothing has been logged yet and the file does not exist.
  std::string log_text() const {
    return fs::exists(env.folders().log_file()) ? test::read_file(env.folders().log_file()) : "";
  }

  // Claims the slug's slot and runs the install, as the install commands do once they hold
  // `operation_lock`.
  std::expected<InstalledProduct, CommandError> install(const std::string& slug,
                                                        std::optional<std::string> sim,
                                                        std::optional<fs::path> folder) {
    // A failed claim, for instance when the slug already has a slot, is passed back unchanged; the
    // slot is moved into the core, and the tests check afterwards that the installs map is empty
    // again.
    auto slot = InstallSlot::claim(*state, slug);
    if (!slot) return std::unexpected(slot.error());
    return install_from_library(*app, std::move(*slot), sim, folder);
  }

  // Dispatches a command the way the window does; its answer arrives on the reply.
  std::shared_ptr<WaitingReply> call(const std::string& name, Json args) {
    // dispatch_command only reports whether the call was accepted; the answer arrives later on the
    // reply, so callers use wait().
    auto reply = std::make_shared<WaitingReply>();
    EXPECT_TRUE(dispatch_command(*app, CommandCall{name, std::move(args), reply}));
    return reply;
  }

  // The DownloadRef carries the registered URL, digest and size plus the given kind; its last two
  // fields stay empty.
  shop::DownloadRef ref_for(const fake_shop::DownloadInfo& info, std::string kind = "zip") {
    return shop::DownloadRef{info.url, info.sha256, info.size, std::move(kind), {}, {}};
  }

  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
  EventShell shell;
  TestProcesses processes;
  Runtime runtime{4, 2};
  std::unique_ptr<AppState> state;
  std::unique_ptr<App> app;
  // Once set, the flag stays set for every later download that uses this fixture's context; the
  // cancelling test depends on that.
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
};

// ---- the download -----------------------------------------------------------------------------

TEST_F(InstallCoreTest, TheTokenGoesOnlyToTheShopsOwnAddresses) {
  const std::string token = sign_in();
  const auto info =
      shop().register_download("open.zip", Blob{.bytes = "zip bytes", .require_bearer = false});
  // Final names are built from this stem: stem plus "-" plus the server's file name, or stem plus
  // "." plus the kind.
  const fs::path stem = downloads() / "p-0123";

  // The registered URL is on the shop's own origin, so the bearer token is attached.
  auto on_origin = download_product_file(context(token), "p", ref_for(info), stem, "zip");
  ASSERT_TRUE(on_origin) << on_origin.error();
  ASSERT_EQ(shop().requests_to("/downloads/open.zip").size(), 1u);
  EXPECT_EQ(shop().requests_to("/downloads/open.zip")[0].bearer(), token);

  // The same server under another name is another origin: no token.
  const std::string other =
      "https://localhost:" + std::to_string(shop().port()) + "/downloads/open.zip";
  shop::DownloadRef off = ref_for(info);
  off.url = other + "?sig=secret";
  // Cleared so the count below covers only the off-origin request.
  shop().clear_requests();
  ASSERT_TRUE(download_product_file(context(token), "p", off, stem, "zip"));
  ASSERT_EQ(shop().requests_to("/downloads/open.zip").size(), 1u);
  EXPECT_FALSE(shop().requests_to("/downloads/open.zip")[0].has_authorization());
  // The link's query goes to the server unchanged even though it is kept out of the log.
  EXPECT_EQ(shop().requests_to("/downloads/open.zip")[0].query, "sig=secret");

  // The whole pipeline says so in the log, without the address's query.
  std::vector<Json> items = {
      {{"product", product_json("off-origin", "scenery", {"msfs2024"})},
       {"entitlement_id", "e"},
       {"purchased_at", 1},
       {"download",
        {{"url", off.url}, {"sha256", info.sha256}, {"size", info.size}, {"kind", "installer"}}}}};
  // The library carries the off-origin link as an installer download, so the whole install
  // pipeline meets it.
  shop().set_library("mara.ellison@example.com", items);
  auto installed = install("off-origin", std::nullopt, std::nullopt);
  ASSERT_FALSE(installed);
  const std::string log = log_text();
  // The warning quotes `other`, which is the URL without "?sig=secret"; the next two checks
  // confirm that neither the query value nor the token reaches the log.
  EXPECT_NE(log.find("WARN  install off-origin: download link is off the shop's origin (" + other +
                     ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(InstallCoreTest, EachServerBehaviourAnswersItsTextAndLeavesNothingBehind) {
  const std::string token = sign_in();
  // 200,000 bytes leave room for the short body cut at 70,000 and the stated length of 100,000.
  const std::string body(200'000, 'z');
  struct Case {
    std::string label;
    std::function<shop::DownloadRef()> arrange;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  auto ref_of = [&](const std::string& name, Blob blob) {
    return ref_for(shop().register_download(name, std::move(blob)));
  };
  // Each case fails or registers its own file name, so one case's injected failure cannot land on
  // another's request.
  const std::vector<Case> cases = {
      {"404",
       [&] {
         // fail_next affects only the next request to that path, and this case makes exactly one.
         shop().fail_next("/downloads/gone.zip", 404, R"({"error":"no"})");
         return ref_of("gone.zip", Blob{.bytes = body});
       },
       "the download link has expired or the file is no longer available; refresh your library "
       "and try again"},
      {"401",
       [&] {
         shop().fail_next("/downloads/auth.zip", 401);
         return ref_of("auth.zip", Blob{.bytes = body});
       },
       "the shop no longer accepts this PC's sign-in; sign in again"},
      {"503",
       [&] {
         shop().fail_next("/downloads/busy.zip", 503);
         return ref_of("busy.zip", Blob{.bytes = body});
       },
       "download failed: the server answered 503 Service Unavailable"},
      {"302 is an answer, not followed",
       [&] {
         // The Location header is ignored: the 302 itself is the final answer and becomes the
         // error.
         shop().fail_next("/downloads/moved.zip", 302, "", {{"Location", "/downloads/x.zip"}});
         return ref_of("moved.zip", Blob{.bytes = body});
       },
       "download failed: the server answered 302 Found"},
      {"connection closed before any answer",
       [&] {
         shop().refuse("/downloads/refused.zip");
         return ref_of("refused.zip", Blob{.bytes = body});
       },
       "download failed: *"},
      {"a short body",
       [&] { return ref_of("short.zip", Blob{.bytes = body, .cut_after = 70'000}); },
       "download interrupted: *"},
      {"a body that runs past its stated length",
       [&] { return ref_of("overlong.zip", Blob{.bytes = body, .stated_length = 100'000}); },
       "the downloaded file did not match what the shop published, so it was discarded"},
      {"a digest that does not match",
       [&] {
         shop::DownloadRef r = ref_of("tampered.zip", Blob{.bytes = body});
         // 64 hex characters pass the usability check, so the file is fetched and fails only when
         // the digests are compared.
         r.sha256 = std::string(64, 'a');
         return r;
       },
       "the downloaded file did not match what the shop published, so it was discarded"},
      {"no usable digest",
       [&] {
         shop::DownloadRef r = ref_of("nodigest.zip", Blob{.bytes = body});
         // "abc" is not a usable sha256, so the download is refused before any request (checked
         // after the loop).
         r.sha256 = "abc";
         return r;
       },
       "the shop gave no usable sha256 for this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const shop::DownloadRef ref = c.arrange();
    // Every case reuses the same stem, and the folder must be empty afterwards, so no part file
    // survives any failure.
    auto got = download_product_file(context(token), "p", ref, downloads() / "p-stem", "zip");
    ASSERT_FALSE(got);
    // A trailing "*" turns the expected text into a prefix: "download failed: *" matches anything
    // that starts with "download failed: ".
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 1))) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(download_files(), std::vector<std::string>{});
  }
  EXPECT_TRUE(shop().requests_to("/downloads/nodigest.zip").empty()) << "refused before asking";
  // The mismatch warning names the URL, the expected digest and the digest actually computed over
  // the body.
  EXPECT_NE(log_text().find("WARN  download " + shop().origin() +
                            "/downloads/tampered.zip: sha256 mismatch (expected " +
                            std::string(64, 'a') + ", got " + fake_shop::sha256_hex(body) + ")"),
            std::string::npos);
}

TEST_F(InstallCoreTest, AVerifiedFileTakesItsFinalNameAndTheProgressTotalsFollowTheLength) {
  const std::string token = sign_in();
  // 300,000 bytes, so the advisory size set below, a third of that, is 100,000.
  const std::string body(300'000, 'q');
  const fs::path stem = downloads() / "p-stem";
  struct Case {
    std::string label;
    Blob blob;
    std::string final_name;
    std::optional<std::string> disposition;
  };
  const std::vector<Case> cases = {
      {"named by the server",
       Blob{.bytes = body, .disposition = R"(attachment; filename="Setup 2.exe")"},
       "p-stem-Setup 2.exe", "Setup 2.exe"},
      {"a name that climbs folders",
       Blob{.bytes = body, .disposition = "attachment; filename=../../up.exe"}, "p-stem-up.exe",
       "up.exe"},
      {"a name of dots", Blob{.bytes = body, .disposition = "attachment; filename=..."},
       "p-stem.zip", ""},
      {"a header with a byte above 126",
       Blob{.bytes = body, .disposition = "attachment; filename=caf\xc3\xa9.exe"}, "p-stem.zip",
       std::nullopt},
      {"no header", Blob{.bytes = body, .disposition = std::nullopt}, "p-stem.zip", std::nullopt},
      {"no length either",
       Blob{.bytes = body, .disposition = std::nullopt, .content_length = false}, "p-stem.zip",
       std::nullopt},
  };
  // n gives each case its own registered name: f0.bin, f1.bin and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the shell makes events.back() this case's last progress event.
    shell.clear();
    const auto info = shop().register_download("f" + std::to_string(n++) + ".bin", c.blob);
    shop::DownloadRef ref = ref_for(info);
    // A shop size smaller than the body: it is only advisory, the progress total when the
    // server states no length; the digest decides.
    ref.size = body.size() / 3;
    // Spaces, tabs and upper case around the digest must still match, so the comparison trims and
    // ignores letter case; uppercasing the whitespace leaves it unchanged.
    ref.sha256 = " " + info.sha256 + "\t";
    for (char& ch : ref.sha256)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto got = download_product_file(context(token), "p", ref, stem, "zip");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, downloads() / c.final_name);
    EXPECT_EQ(got->disposition_name, c.disposition);
    EXPECT_EQ(got->bytes, body.size());
    EXPECT_EQ(test::read_file(got->path), body);
    // Only the final file remains; no part file is left beside it.
    EXPECT_EQ(download_files(), std::vector<std::string>{c.final_name});
    const auto events = shell.payloads("install-progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["received"], body.size());
    EXPECT_EQ(events.back()["total"], c.blob.content_length ? body.size() : ref.size);
    // Removed so the next case's folder listing shows only its own file.
    fs::remove(got->path);
  }

  // A second download of the same file replaces the earlier one.
  const auto info =
      shop().register_download("again.bin", Blob{.bytes = body, .disposition = std::nullopt});
  // A stale file already sits at the fallback name stem.zip; the new download must overwrite it
  // rather than fail.
  test::write_file(stem.string() + ".zip", "stale");
  ASSERT_TRUE(download_product_file(context(token), "p", ref_for(info), stem, "zip"));
  EXPECT_EQ(test::read_file(stem.string() + ".zip"), body);
}

TEST_F(InstallCoreTest, CancellingStopsTheDownloadAndDeletesThePartFile) {
  const std::string token = sign_in();
  const auto info = shop().register_download("slow.zip", Blob{.bytes = std::string(400'000, 's')});
  // 400,000 bytes in 4,096-byte pieces is 98 pieces, about 2 seconds at 20 ms each, so cancelling
  // 150 ms after the first progress event falls mid-transfer.
  shop().throttle("/downloads/slow.zip", {.piece_bytes = 4096, .pause = 20ms});
  std::thread canceller([&] {
    // Waits for the first progress event, so some of the file is already on disk when the flag is
    // set.
    while (shell.payloads("install-progress").size() < 1 && !flag->load())
      std::this_thread::sleep_for(5ms);
    // Some bytes are on disk now.
    std::this_thread::sleep_for(150ms);
    flag->store(true);
  });
  auto got =
      download_product_file(context(token), "p", ref_for(info), downloads() / "p-stem", "zip");
  // Joined before any ASSERT can return, so the thread never outlives the locals it captured.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_EQ(download_files(), std::vector<std::string>{});

  // A flag set before the request: no request at all.
  shop().clear_requests();
  // The flag is still true from the first part, so this call returns "cancelled" without
  // connecting at all.
  auto again =
      download_product_file(context(token), "p", ref_for(info), downloads() / "p-stem", "zip");
  EXPECT_EQ(again.error(), "cancelled");
  EXPECT_TRUE(shop().requests_to("/downloads/slow.zip").empty());
}

// ---- the install core -------------------------------------------------------------------------

TEST_F(InstallCoreTest, ACachedLibraryServesUpToFifteenHundredSecondsOld) {
  const std::string token = sign_in();
  // A real library is fetched once and then only its fetched_at is aged for each case.
  auto fetched = shop::fetch_library(*state, token);
  ASSERT_TRUE(fetched);
  // Boundary: a library 1,500 seconds old is still served from the cache with no request, while
  // one 1,501 seconds old causes exactly one refetch.
  for (const auto& [age, fetches] :
       std::vector<std::pair<std::int64_t, std::size_t>>{{1500, 0}, {1501, 1}}) {
    SCOPED_TRACE(age);
    shop::Library old = *fetched;
    old.fetched_at = static_cast<std::int64_t>(unix_now()) - age;
    state->library_cache.update([&](auto& c) { c = std::make_shared<const shop::Library>(old); });
    shop().clear_requests();
    // "stormfront-weather" has neither a download nor a release feed.
    auto got = install("stormfront-weather", std::nullopt, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              command_error("io", "the shop has no compatible file for this product yet"));
    EXPECT_EQ(shop().requests_to("/api/desktop/library").size(), fetches);
    const auto cached = state->library_cache.copy();
    ASSERT_TRUE(cached);
    // fetched_at keeps its aged value only when the cache was used; a refetch replaces the cached
    // library.
    EXPECT_EQ(cached->fetched_at == old.fetched_at, fetches == 0);
  }
  // Each of the two failed installs sends exactly one "failed" stage.
  EXPECT_EQ(test_support::progress_stages(shell), (std::vector<std::string>{"failed", "failed"}));
  EXPECT_TRUE(state->installs.copy().empty());
}

TEST_F(InstallCoreTest, RefusalsBeforeThePipelineSendNothingAndLeaveNoSlot) {
  // The signed-out refusal comes before any library lookup.
  EXPECT_EQ(install("aurora-c172", "msfs2024", std::nullopt).error().kind, "signed-out");
  sign_in();
  EXPECT_EQ(install("not-owned", std::nullopt, std::nullopt).error(),
            command_error("invalid", "that product is not in your library"));

  // While the slug has a slot (an install or uninstall runs), the core leaves that work alone.
  auto running = std::make_shared<std::atomic<bool>>(false);
  // A flag registered under the slug looks like a running install; the claim must refuse without
  // replacing that flag or setting it, as the next checks show.
  state->installs.update([&](auto& m) { m["aurora-c172"] = running; });
  EXPECT_EQ(install("aurora-c172", "msfs2024", std::nullopt).error(),
            command_error("invalid", "that product is already being installed"));
  EXPECT_EQ(state->installs.copy().at("aurora-c172"), running);
  EXPECT_FALSE(running->load());
  EXPECT_TRUE(shell.payloads("install-progress").empty());
  // Cleared so the later installs can claim the slot.
  state->installs.update([&](auto& m) { m.clear(); });

  // A program folder never goes with a shop download; the refusal sends no event.
  EXPECT_EQ(install("aurora-c172", std::nullopt, fs::path("/opt/x")).error(),
            command_error("io", "this install cannot change program folders"));
  EXPECT_TRUE(shell.payloads("install-progress").empty());
  EXPECT_TRUE(state->installs.copy().empty());

  // A zip needs a simulator; the pipeline's refusal ends with "failed".
  EXPECT_EQ(install("aurora-c172", std::nullopt, std::nullopt).error(),
            command_error("io", "choose a simulator to install for"));
  ASSERT_EQ(shell.payloads("install-progress").size(), 1u);
  EXPECT_EQ(json::dump_compact(shell.payloads("install-progress")[0]),
            R"({"slug":"aurora-c172","stage":"failed","received":0,"total":null,)"
            R"("message":"choose a simulator to install for"})");
}

TEST_F(InstallCoreTest, CancellingAnInstallEndsItWithTheCancelledStage) {
  sign_in();
  // 64-byte pieces every 50 ms keep the download far from finishing before the cancel lands.
  shop().throttle("/downloads/ridgeline-pa28-3.1.0.zip", {.piece_bytes = 64, .pause = 50ms});
  const fs::path xplane = tmp / "X-Plane 12";
  fs::create_directories(xplane / "Custom Scenery");
  // The simulator's location file points the core at the temporary folder; its trailing newline
  // must be tolerated when it is read.
  test::write_file(env.folders().local_app_data() / "x-plane_install_12.txt",
                   xplane.string() + "\n");
  // The slot is registered by the core; cancel it the moment it appears.
  std::atomic<bool> stop{false};
  // Sets every registered slot flag each millisecond until the install returns, so the install
  // sees the flag at whatever stage it has reached.
  std::thread canceller([&] {
    while (!stop) {
      state->installs.read([](const auto& m) {
        for (const auto& [slug, f] : m) f->store(true);
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  auto got = install("ridgeline-pa28", "xp12", std::nullopt);
  stop = true;
  canceller.join();
  EXPECT_EQ(got.error(), command_error("cancelled", "cancelled"));
  const auto events = shell.payloads("install-progress");
  ASSERT_FALSE(events.empty());
  // The last event is the cancelled stage with a null message.
  EXPECT_EQ(
      json::dump_compact(events.back()),
      R"({"slug":"ridgeline-pa28","stage":"cancelled","received":0,"total":null,"message":null})");
  // The cancelled install put nothing into the simulator folder and left no installed record.
  EXPECT_FALSE(fs::exists(xplane / "Aircraft"));
  EXPECT_EQ(load_installed(), std::vector<InstalledProduct>{});
}

TEST_F(InstallCoreTest, AnInstallWaitingForAnotherOperationCanBeCancelledAndIsNotQueuedTwice) {
  const std::string token = sign_in();
  // The library is cached first, so the queued install has no need to fetch it; the check at the
  // end confirms that no library request went out.
  auto library = shop::fetch_library(*state, token);
  ASSERT_TRUE(library);
  state->library_cache.update(
      [&](auto& c) { c = std::make_shared<const shop::Library>(std::move(*library)); });
  shop().clear_requests();
  const Json args = {{"slug", "ridgeline-pa28"}, {"sim", "xp12"}};

  // Another operation (say a setup program) holds the lock while the install is asked for.
  std::optional<OneLock::Permit> other = state->operation_lock.acquire();
  auto first = call("install_product", args);
  // Polls for up to about 3 seconds until the slot appears, which proves the command claimed it
  // before waiting for the lock.
  for (int i = 0; i < 3000 && !state->installs.copy().contains("ridgeline-pa28"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // install_plan reports installing as true while the slot is held, even though the install has
  // not started.
  const auto plan = call("install_plan", Json{{"slug", "ridgeline-pa28"}})->wait();
  ASSERT_TRUE(plan && plan->contains("ok")) << (plan ? json::dump_compact(*plan) : "no answer");
  EXPECT_EQ((*plan)["ok"]["installing"], true);

  // A second click is refused at once, the first one stays queued.
  const auto second = call("install_product", args)->wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::dump_compact(*second),
            R"({"error":{"kind":"invalid","message":"that product is already being installed"}})");
  EXPECT_FALSE(first->answered());

  // install_cancel sets the slot's flag and answers {"ok": null} right away; once the lock is
  // released, the queued install runs, sees the flag and answers "cancelled".
  EXPECT_EQ(call("install_cancel", Json{{"slug", "ridgeline-pa28"}})->wait(),
            (Json{{"ok", nullptr}}));
  other.reset();
  const auto answer = first->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::dump_compact(*answer), R"({"error":{"kind":"cancelled","message":"cancelled"}})");
  ASSERT_FALSE(shell.payloads("install-progress").empty());
  EXPECT_EQ(
      json::dump_compact(shell.payloads("install-progress").back()),
      R"({"slug":"ridgeline-pa28","stage":"cancelled","received":0,"total":null,"message":null})");
  // The cancelled install made no download or library request and gave its slot back.
  EXPECT_TRUE(shop().requests_to("/downloads/ridgeline-pa28-3.1.0.zip").empty());
  EXPECT_TRUE(shop().requests_to("/api/desktop/library").empty());
  EXPECT_TRUE(state->installs.copy().empty());
}

TEST_F(InstallCoreTest, MigrationGuardsApplyOnlyToProductsOfTheMoveTable) {
  const std::string email = "mara.ellison@example.com";
  sign_in(email);
  // Both products install from a manifest that the shop answers with 404, so an install that
  // passes the guards fails with feed_text.
  auto item = [](const std::string& slug) {
    return Json{{"product", product_json(slug, "utility", {"msfs2024"})},
                {"entitlement_id", "e-" + slug},
                {"purchased_at", 1},
                {"install",
                 {{"kind", "feed"},
                  {"manifest", "https://downloads.velmora.shop/feed/unpublished/latest.json"},
                  {"app", "Halvex2024"},
                  {"name", "Halvex for MSFS 2024"}}}};
  };
  shop().set_library(email, Json::array({item("halvex-msfs-2024"), item("halvex-companion")}));

  // The guards stand only before an edition installed by the old manager: its program without
  // the edition marker.
  test::write_file(env.folders().local_app_data() / "Halvex2024" / "Halvex2024.exe", "legacy");
  const std::string feed_text = "the release server answered 404 for the manifest";
  const std::string not_confirmed =
      "Open Settings, choose Move my existing setup, and confirm this account before replacing it.";
  // Writes a migration record; ASSERT works here because the lambda returns void.
  auto journal = [&](std::uint64_t started, bool complete, std::optional<std::string> account,
                     std::vector<std::string> products) {
    Journal j;
    j.started = started;
    j.complete = complete;
    j.guided_account = std::move(account);
    j.products = std::move(products);
    ASSERT_TRUE(save_journal(j));
  };
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string message;
  };
  // Only a confirmed move gets through to the feed: started non-zero, not complete, the same
  // account in the same letter case, and this product listed.
  const std::vector<Case> cases = {
      {"no move", [&] { fs::remove(journal_path()); }, not_confirmed},
      {"a confirmed move", [&] { journal(10, false, email, {"halvex-msfs-2024"}); }, feed_text},
      {"the old manager runs",
       [&] {
         journal(10, false, email, {"halvex-msfs-2024"});
         // The running-process check ignores letter case: this spelling, lower-case name and
         // upper-case extension, still counts as the old program.
         processes.set({"corvanemanager.EXE"});
       },
       "Exit the old Manager, including its tray icon, before installing the migrated app."},
      {"an unreadable record",
       [&] {
         // The process list is emptied so the later cases meet only the record checks.
         processes.set({});
         // A lone "{" is not valid JSON, so the record counts as unreadable and install is
         // refused.
         test::write_file(journal_path(), "{");
       },
       "Migration record is unreadable; the old Manager has been kept."},
      {"a finished move", [&] { journal(10, true, email, {"halvex-msfs-2024"}); }, not_confirmed},
      {"another account",
       [&] { journal(10, false, "nadia.okafor@example.com", {"halvex-msfs-2024"}); },
       not_confirmed},
      {"the account in other letter case",
       [&] { journal(10, false, "Mara.Ellison@example.com", {"halvex-msfs-2024"}); },
       not_confirmed},
      {"another product", [&] { journal(10, false, email, {"halvex-x-plane-12"}); }, not_confirmed},
      {"a move not started", [&] { journal(0, false, email, {"halvex-msfs-2024"}); },
       not_confirmed},
  };
  // The cases run in order and share the journal file and process list; each arrange sets or
  // clears only what it changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto got = install("halvex-msfs-2024", std::nullopt, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), command_error("io", c.message));
  }
  // A product outside the table never meets the guards, whatever the record says.
  test::write_file(journal_path(), "{");
  processes.set({"CorvaneManager.exe"});
  EXPECT_EQ(install("halvex-companion", std::nullopt, std::nullopt).error(),
            command_error("io", feed_text));
}

// ---- plan and companion-app records -----------------------------------------------------------

TEST_F(InstallCoreTest, ThePlanListsEverySimulatorTheProductIsSoldFor) {
  const fs::path xplane = tmp / "X-Plane 12";
  fs::create_directories(xplane / "Resources" / "plugins");
  // A leading blank line, CRLF endings and a trailing backslash are all tolerated: the folder
  // found equals the created one, as the expected path shows.
  test::write_file(env.folders().local_app_data() / "x-plane_install_12.txt",
                   "\r\n" + xplane.string() + "\\\r\n");
  auto item = json::read_json<shop::LibraryItem>(
      Json{{"product", product_json("p", "scenery", {"p3d", "xp12", "msfs2024"})},
           {"entitlement_id", "e"},
           {"purchased_at", 1}});
  ASSERT_TRUE(item);
  // Options follow the product's simulator order: the first is unsupported with a null folder and
  // what, the second gets the found Custom Scenery path, and the third is supported though no
  // folder is located for it.
  const Json options = install_plan_job(*item);
  EXPECT_EQ(
      json::dump_compact(options),
      R"([{"sim":"p3d","label":"Prepar3D","folder":null,"what":null,"supported":false},)"
      R"({"sim":"xp12","label":"X-Plane 12","folder":")" +
          (xplane / "Custom Scenery").string() +
          R"(","what":"Custom Scenery","supported":true},)"
          R"({"sim":"msfs2024","label":"MSFS 2024","folder":null,"what":null,"supported":true}])");
}

TEST_F(InstallCoreTest, CompanionAppRecordsFollowTheirAppsAndFeaturesEntries) {
  const shop::InstallSource source{"feed", "https://downloads.velmora.shop/h/latest.json",
                                   "HalvexXP", "Halvex for X-Plane"};
  // The uninstall entry is the per-user Windows Uninstall key named after the source's app field.
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\HalvexXP)";

  // Installed outside the Manager: a record appears.
  const std::uint64_t before = unix_now();
  // An app seen installed with no record gets one of kind "app" with its version and target, path
  // text "installed in <target>" and no digest.
  reconcile_app_record("halvex-xp", InstalledApp{"5.2.0", "/apps/HalvexXP"}, source);
  auto first = find_installed("halvex-xp");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "app");
  EXPECT_EQ(first->version, "5.2.0");
  EXPECT_EQ(first->target, "/apps/HalvexXP");
  EXPECT_EQ(first->path, "installed in /apps/HalvexXP");
  EXPECT_EQ(first->uninstall, std::vector<std::string>{key});
  EXPECT_EQ(first->sha256, std::nullopt);
  EXPECT_GE(first->installed_at, before);

  // Seen again unchanged: the file is not rewritten.
  const auto written = fs::last_write_time(installed_json_path());
  std::this_thread::sleep_for(20ms);
  reconcile_app_record("halvex-xp", InstalledApp{"5.2.0", "/apps/HalvexXP"}, source);
  EXPECT_EQ(fs::last_write_time(installed_json_path()), written);

  // Updated by its own updater: version, target and path follow; the rest stays.
  InstalledProduct with_digest = *first;
  with_digest.sha256 = "feed";
  with_digest.installed_at = 42;
  ASSERT_TRUE(upsert_installed(with_digest));
  reconcile_app_record("halvex-xp", InstalledApp{"5.3.0", "/apps2/HalvexXP"}, source);
  auto updated = find_installed("halvex-xp");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->version, "5.3.0");
  EXPECT_EQ(updated->target, "/apps2/HalvexXP");
  EXPECT_EQ(updated->sha256, "feed");
  EXPECT_EQ(updated->installed_at, 42u);

  // Uninstalled from Windows: dropped; a record of another kind under a slug stays.
  reconcile_app_record("halvex-xp", std::nullopt, source);
  EXPECT_EQ(find_installed("halvex-xp"), std::nullopt);
  InstalledProduct zip;
  zip.slug = "halvex-xp";
  zip.version = "1";
  zip.kind = "zip";
  zip.path = "p";
  ASSERT_TRUE(upsert_installed(zip));
  reconcile_app_record("halvex-xp", std::nullopt, source);
  EXPECT_EQ(find_installed("halvex-xp"), zip);

  // The 5.2.0 "recorded" line must appear once despite two reconciles, and the update and the drop
  // each log their own line.
  const std::string log = log_text();
  const std::string recorded =
      "INFO  halvex-xp: Halvex for X-Plane 5.2.0 recorded from its Add/Remove entry\n";
  const auto first_line = log.find(recorded);
  EXPECT_NE(first_line, std::string::npos);
  // The search restarts just past the first hit to prove that no second copy exists.
  EXPECT_EQ(log.find(recorded, first_line + 1), std::string::npos)
      << "logged once, not when unchanged";
  EXPECT_NE(
      log.find("INFO  halvex-xp: Halvex for X-Plane 5.3.0 recorded from its Add/Remove entry\n"),
      std::string::npos);
  EXPECT_NE(
      log.find("INFO  halvex-xp: Halvex for X-Plane is no longer installed; record dropped\n"),
      std::string::npos);
}

}  // namespace
}  // namespace vm::install
