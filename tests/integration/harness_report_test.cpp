// Usage reports end to end: the real harness process signed in by device code against the fake
// shop over HTTPS on loopback, an install into a detected X-Plane 12 folder, the Windows version
// in the registry emulation, and what reaches the shop's report endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop/fake_shop.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/harness_client.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/xplane.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

constexpr const char* kSlug = "ridgeline-pa28";
constexpr const char* kReportPath = "/api/desktop/report";

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

bool is_v4_uuid(const std::string& text) {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, v4);
}

class HarnessReportTest : public vm::test::ShopSuite {
 protected:
  void SetUp() override {
    shop_->reset();
    // X-Plane 12, found through x-plane_install_12.txt.
    const fs::path xplane = tmp / "sims" / "X-Plane 12";
    vm::test::detect_xplane12(folders, xplane);
    // Windows 11 as its registry key still names it.
    vm::platform::RegistryStore registry(folders.config_home() / "velmora-registry");
    using vm::platform::Hive;
    using vm::platform::RegistryValue;
    const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_TRUE(registry.create_key(Hive::LocalMachine, key));
    ASSERT_TRUE(registry.write_value(Hive::LocalMachine, key, "ProductName",
                                     RegistryValue::string("Windows 10 Pro")));
    ASSERT_TRUE(registry.write_value(Hive::LocalMachine, key, "CurrentBuildNumber",
                                     RegistryValue::string("22631")));
    ASSERT_TRUE(registry.write_value(Hive::LocalMachine, key, "DisplayVersion",
                                     RegistryValue::string("23H2")));
    ASSERT_TRUE(registry.write_value(Hive::LocalMachine, key, "UBR", RegistryValue::dword(4890)));
  }

  HarnessOptions options() const { return harness_options(folders); }

  // The report requests as the shop received them, with that event.
  static std::vector<vm::fake_shop::RecordedRequest> sent_with_event(const std::string& event) {
    std::vector<vm::fake_shop::RecordedRequest> out;
    for (const auto& r : shop_->requests_to(kReportPath)) {
      if (Json::parse(r.body).value("event", "") == event) out.push_back(r);
    }
    return out;
  }

  Json stored_settings() const { return Json::parse(vm::test::read_file(folders.settings_file())); }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
};

TEST_F(HarnessReportTest, ASignedInInstallSendsOneReportWithTheTokenAndThePayloadInOrder) {
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");
  const auto library_request = shop_->requests_to("/api/desktop/library");
  ASSERT_EQ(library_request.size(), 1u);
  const std::string token = library_request[0].bearer().value_or("");
  ASSERT_FALSE(token.empty());

  const Json record = h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  ASSERT_TRUE(shop_->wait_for_report(10s, "install"));
  // Reinstalling over the recorded version is an update.
  h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  ASSERT_TRUE(shop_->wait_for_report(10s, "update"));
  EXPECT_EQ(h.call_ok("sign_out"), nullptr);
  EXPECT_EQ(h.close_input_and_wait(), 0);  // every report task has ended with the harness

  // Exactly one install report, one update, and a heartbeat each for the sign-in and sign-out.
  ASSERT_EQ(shop_->requests_to(kReportPath).size(), 4u);
  const auto installs = sent_with_event("install");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(sent_with_event("update").size(), 1u);
  const auto heartbeats = sent_with_event("heartbeat");
  ASSERT_EQ(heartbeats.size(), 2u);

  // The install report: with the session's token, compact, the keys in their order.
  const auto& sent = installs[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.bearer(), token);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "application/json");
  const Json payload = Json::parse(sent.body);
  EXPECT_EQ(payload.dump(), sent.body) << "compact JSON";
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{"install_id", "version", "event", "os", "arch", "sims",
                                      "products", "settings", "product"}));
  const std::string install_id = payload["install_id"];
  EXPECT_TRUE(is_v4_uuid(install_id)) << install_id;
  EXPECT_EQ(stored_settings()["install_id"], install_id) << "made once and kept";
  const std::string version = record["version"];
  EXPECT_EQ(
      sent.body,
      R"({"install_id":")" + install_id + R"(","version":"0.2.41","event":"install",)" +
          R"("os":{"name":"Windows 11 Pro 23H2","build":"22631.4890"},"arch":"x86_64",)" +
          R"("sims":["xp12"],"products":[{"slug":"ridgeline-pa28","version":")" + version +
          R"(","kind":"zip"}],)" +
          R"("settings":{"auto_update":true,"close_to_tray":false,"start_with_windows":false},)" +
          R"("product":{"slug":"ridgeline-pa28","version":")" + version + R"(","detail":null}})");
  const Json update = Json::parse(sent_with_event("update")[0].body);
  EXPECT_EQ(update["product"].dump(),
            R"({"slug":"ridgeline-pa28","version":")" + version + R"(","detail":null})");
  EXPECT_EQ(update["install_id"], install_id);

  // The sign-in's heartbeat went with the token, the sign-out's without; neither names a product.
  int with_token = 0;
  for (const auto& heartbeat : heartbeats) {
    if (heartbeat.bearer()) {
      EXPECT_EQ(heartbeat.bearer(), token);
      ++with_token;
    }
    EXPECT_FALSE(Json::parse(heartbeat.body).contains("product"));
  }
  EXPECT_EQ(with_token, 1);

  const std::string log = vm::test::read_file(folders.log_file());
  EXPECT_NE(log.find("INFO  report: install sent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  report: update sent\n"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(HarnessReportTest, WithReportingOffNothingIsSentWhileTheStateStillShowsThePreview) {
  vm::test::write_file(folders.settings_file(), R"({"reporting":false})");
  HarnessClient h(options());
  sign_in(h);
  h.call_ok("library");
  h.call_ok("install_product", {{"slug", kSlug}, {"sim", "xp12"}});
  // A failed install would be reported too.
  EXPECT_EQ(h.call("install_product", {{"slug", "stormfront-weather"}})["ok"], false);

  const Json view = h.call_ok("report_state");
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"enabled", "allowed", "last_sent_at",
                                                     "last_event", "last_error", "preview"}));
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["allowed"], true);
  EXPECT_EQ(view["last_sent_at"], nullptr);
  EXPECT_EQ(view["last_event"], nullptr);
  EXPECT_EQ(view["last_error"], nullptr);
  const Json& preview = view["preview"];
  EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"install_id", "version", "event", "os",
                                                        "arch", "sims", "products", "settings"}));
  EXPECT_EQ(preview["event"], "preview");
  EXPECT_EQ(preview["os"].dump(), R"({"name":"Windows 11 Pro 23H2","build":"22631.4890"})");
  EXPECT_EQ(preview["sims"].dump(), R"(["xp12"])");
  ASSERT_EQ(preview["products"].size(), 1u);
  EXPECT_EQ(preview["products"][0]["slug"], kSlug);
  // The preview made the install id and saved it, reporting off or not.
  const std::string install_id = preview["install_id"];
  EXPECT_TRUE(is_v4_uuid(install_id)) << install_id;
  EXPECT_EQ(stored_settings()["install_id"], install_id);
  EXPECT_EQ(stored_settings()["reporting"], false);
  EXPECT_EQ(h.call_ok("report_state")["preview"]["install_id"], install_id);

  EXPECT_EQ(h.call_ok("sign_out"), nullptr);

  // Switched on: saved, one heartbeat (signed out now, so without a token).
  const Json on = h.call_ok("report_set_enabled", {{"on", true}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["preview"]["install_id"], install_id);
  EXPECT_EQ(stored_settings()["reporting"], true);
  const auto heartbeat = shop_->wait_for_report(10s, "heartbeat");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->email, std::nullopt);
  // The state shows the send once its answer is in.
  Json after;
  for (int i = 0; i < 100; ++i) {
    after = h.call_ok("report_state");
    if (!after["last_event"].is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["last_event"], "heartbeat");
  EXPECT_TRUE(after["last_sent_at"].is_number_unsigned()) << after.dump();

  const Json off = h.call_ok("report_set_enabled", {{"on", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["last_event"], "heartbeat");
  EXPECT_EQ(h.call("report_set_enabled", {{"on", "yes"}})["ok"], false);
  EXPECT_EQ(h.close_input_and_wait(), 0);  // every report task has ended with the harness
  // The switch's heartbeat is all the shop ever got: not the sign-in's, the installs' or the
  // sign-out's.
  const auto sent = shop_->requests_to(kReportPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["event"], "heartbeat");

  const std::string log = vm::test::read_file(folders.log_file());
  EXPECT_NE(log.find("INFO  reporting on\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  reporting off\n"), std::string::npos) << log;
}

}  // namespace
