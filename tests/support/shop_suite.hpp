#pragma once
// A test suite with one fake HTTPS shop on loopback, started before the suite's first test and
// stopped after its last; `shop_` is reachable from every test of the suite.
#include <gtest/gtest.h>

#include "fake_shop/fake_shop.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {

class ShopSuite : public ::testing::Test {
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

}  // namespace vm::test
