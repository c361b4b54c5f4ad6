#pragma once
// Fixtures of the session tests: the per-user folders and the log of one test, and an
// application state talking to the fake shop over HTTPS on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fake_shop/fake_shop.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "session/session.hpp"
#include "shop/client/http_client.hpp"
#include "support/log_messages.hpp"
#include "support/shop_suite.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {

// Records what would be opened in the browser; can be told to fail.
class TestOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    opened_.push_back(target);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void fail_with(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

// The test's own user folders (data folder, key folder) and "manager.log".
class SessionEnvTest : public ::testing::Test {
 protected:
  SessionEnvTest() { log::sink().open(env.folders().log_file()); }
  ~SessionEnvTest() override { log::sink().close(); }

  const UserFolders& folders() const { return env.folders(); }
  std::filesystem::path session_file() const { return folders().data_dir() / "session.bin"; }

  // The log's lines without their leading seconds.
  std::vector<std::string> log_messages() const {
    if (!std::filesystem::exists(folders().log_file())) return {};
    return test::log_messages(folders().log_file());
  }

  static Session sample_session(std::string token = "tok-a1b2c3d4e5f6") {
    return Session{.token = std::move(token),
                   .email = "mara.ellison@example.com",
                   .name = "Mara Ellison",
                   .avatar = std::nullopt,
                   .since = 1718035200};
  }

  TempDir tmp;
  ScopedUserEnv env{tmp.path()};
};

// An application state, runtime and application handle against the suite's fake shop.
class ShopSessionTest : public WithSuiteShop<SessionEnvTest> {
 protected:
  ShopSessionTest() {
    shop_->reset();
    state = std::make_unique<AppState>();
    state->shop_url = shop_->origin();
    auto client =
        shop::HttpClient::create(shop::shop_client_settings(shop_->origin(), shop_->ca_file()));
    EXPECT_TRUE(client.has_value()) << client.error();
    if (client) state->http_client = std::move(*client);
    app = std::make_unique<App>(*state, runtime, Platform{nullptr, &opener});
  }
  ~ShopSessionTest() override { shop_->release_stalls(); }

  fake_shop::FakeShop& shop() { return *shop_; }

  // Signs `email` in as a completed sign-in would: a live token, saved and in the state.
  Session sign_in_directly(const std::string& email = {}) {
    const std::string who = email.empty() ? shop_->default_email() : email;
    Session s{.token = shop_->issue_token(who),
              .email = who,
              .name = "Someone",
              .avatar = std::nullopt,
              .since = 1700000000};
    EXPECT_TRUE(save_session(s));
    state->current_session.update([&](auto& held) { held = s; });
    return s;
  }

  TestOpener opener;
  Runtime runtime{2, 1};
  std::unique_ptr<AppState> state;
  std::unique_ptr<App> app;
};

}  // namespace vm::test
