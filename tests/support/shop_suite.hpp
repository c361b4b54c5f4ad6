#pragma once
// A test suite with one fake HTTPS shop on loopback, started before the suite's first test and
// stopped after its last; `shop_` is reachable from every test of the suite.
#include <gtest/gtest.h>

#include <memory>

#include "fake_shop/fake_shop.hpp"
#include "shop/client/http_client.hpp"
#include "support/harness_client.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {

// Adds the suite's shop to the fixture `Base`.
template <class Base = ::testing::Test>
class WithSuiteShop : public Base {
 protected:
  static void SetUpTestSuite() {
    shop_dir_ = new TempDir();
    shop_ = new fake_shop::FakeShop();
    auto started = shop_->start({.data_dir = shop_dir_->path()});
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  static void TearDownTestSuite() {
    shop_->stop();
    delete shop_;
    delete shop_dir_;
    shop_ = nullptr;
    shop_dir_ = nullptr;
  }

  static inline TempDir* shop_dir_ = nullptr;
  static inline fake_shop::FakeShop* shop_ = nullptr;
};

// The suite's shop, and the ways of reaching it that harness and client tests share.
class ShopSuite : public WithSuiteShop<> {
 protected:
  // Options for a harness that talks to this suite's shop, with the user's folders given.
  static HarnessOptions harness_options(const UserFolders& folders) {
    HarnessOptions o;
    o.env = folders.env();
    // The release feed's host is sent to the shop as well, so nothing leaves the loopback.
    o.harness_args = {"--shop-origin",
                      shop_->origin(),
                      "--ca-file",
                      shop_->ca_file().string(),
                      "--download-host-address",
                      "127.0.0.1:" + std::to_string(shop_->port())};
    return o;
  }

  // The program's download client trusting this suite's shop, whose connections for the release
  // feed's host go to the shop as well; none when it cannot be made.
  static std::unique_ptr<shop::HttpClient> feed_download_client() {
    shop::ClientSettings settings = shop::download_client_settings(shop_->ca_file());
    settings.connect_to = {shop_->feed_connect_to()};
    auto made = shop::HttpClient::create(settings);
    return made ? std::move(*made) : nullptr;
  }

  // The real device-code sign-in through the harness, approved at the shop.
  static void sign_in(HarnessClient& h) {
    h.call_ok("sign_in_start");
    ASSERT_TRUE(shop_->approve_pending());
    ASSERT_EQ(h.call_ok("sign_in_poll")["status"], "ok");
  }
};

}  // namespace vm::test
