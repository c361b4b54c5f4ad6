// The purchases the old manager and the old companion editions saved: the products a move brings
// over and the e-mail hint.
#include "migration/purchases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm {
namespace {

// Each test gets its own temporary user environment. save writes purchases.json into config_home
// under the given app's folder, which is where the readers look.
class SavedPurchasesTest : public ::testing::Test {
 protected:
  // APPDATA falls back to XDG_CONFIG_HOME.
  void save(const std::string& app, const std::string& text) {
    test::write_file(env.folders().config_home() / app / "purchases.json", text);
  }

  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
};

// old_manager_products reads only the old manager's file and answers product slugs in the table's
// order, not the file's. In the first case the file lists msfs2020 before xp12, yet the answer
// starts with the x-plane slug. Each simulator id adds its product once, even when repeated. Ids
// are matched exactly, and unknown ids are skipped.
TEST_F(SavedPurchasesTest, TheOldManagersSimulatorsChooseTheProductsInTableOrder) {
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> products;
  };
  // Any structural fault makes the whole file unreadable and the answer empty, even when other
  // purchases in it are well formed. An e-mail that is not text does not count as such a fault.
  const std::vector<Case> cases = {
      {"x-plane and msfs2020, in file order",
       R"({"email":"a@b.c","purchases":[{"slug":"p1","simulators":["msfs2020"]},)"
       R"({"slug":"p2","simulators":["xp12","msfs2020"]}]})",
       {"halvex-x-plane-12", "halvex-msfs-2020"}},
      {"all three, unknown simulators skipped",
       R"({"purchases":[{"slug":"p","simulators":["p3d","msfs2020","xp12","msfs2024","xp12"]}]})",
       {"halvex-msfs-2024", "halvex-x-plane-12", "halvex-msfs-2020"}},
      {"ids compared exactly",
       R"({"purchases":[{"slug":"p","simulators":["MSFS2024","xp12 "]}]})",
       {}},
      {"no purchases", R"({"email":null,"purchases":[]})", {}},
      {"an e-mail that is no text is ignored",
       R"({"email":7,"purchases":[{"slug":"p","simulators":["xp12"]}]})",
       {"halvex-x-plane-12"}},
      {"unknown keys skipped",
       R"({"version":3,"purchases":[{"slug":"p","simulators":["xp12"],"at":1}]})",
       {"halvex-x-plane-12"}},
      // Unreadable files answer no products.
      {"a key twice", R"({"purchases":[],"purchases":[{"slug":"p","simulators":["xp12"]}]})", {}},
      {"simulators not a list", R"({"purchases":[{"slug":"p","simulators":"xp12"}]})", {}},
      {"a simulator that is no text",
       R"({"purchases":[{"slug":"p","simulators":["xp12",1]}]})",
       {}},
      {"no slug", R"({"purchases":[{"simulators":["xp12"]}]})", {}},
      {"no purchases key", R"({"email":"a@b.c"})", {}},
      {"trailing text", R"({"purchases":[{"slug":"p","simulators":["xp12"]}]} x)", {}},
      {"not JSON", "purchases", {}},
      {"empty file", "", {}},
  };
  // Every case overwrites the same file, so no row carries over into the next.
  for (const Case& c : cases) {
    save("CorvaneManager", c.text);
    EXPECT_EQ(old_manager_products(), c.products) << c.label;
  }
}

// No file, a companion edition's file, and a folder in the file's place all answer no products.
TEST_F(SavedPurchasesTest, NoSavedPurchasesAnswerNoProducts) {
  EXPECT_TRUE(old_manager_products().empty());
  // A companion edition's purchases are not the old manager's.
  save("HalvexXP", R"({"purchases":[{"slug":"p","simulators":["xp12"]}]})");
  EXPECT_TRUE(old_manager_products().empty());
  // A folder where the file should be.
  std::filesystem::create_directories(env.folders().config_home() / "CorvaneManager" /
                                      "purchases.json");
  EXPECT_TRUE(old_manager_products().empty());
}

TEST_F(SavedPurchasesTest, AFileOver16MiBIsUnreadable) {
  // Valid purchases padded with white space, to the limit and one byte past it.
  const std::string purchases = R"({"purchases":[{"slug":"p","simulators":["xp12"]}]})";
  // The cap counts the whole file, white space included. Exactly 16 * 1024 * 1024 = 16777216 bytes
  // still parses; one byte more answers nothing.
  const std::size_t cap = 16 * 1024 * 1024;
  save("CorvaneManager", purchases + std::string(cap - purchases.size(), ' '));
  EXPECT_EQ(old_manager_products(), std::vector<std::string>{"halvex-x-plane-12"});
  save("CorvaneManager", purchases + std::string(cap + 1 - purchases.size(), ' '));
  EXPECT_TRUE(old_manager_products().empty());
}

// The hint comes only from companion editions' files. The first usable address in table order
// wins, so a later edition counts only when every earlier one gives nothing usable.
TEST_F(SavedPurchasesTest, TheHintIsTheFirstUsableAddressInTableOrder) {
  EXPECT_EQ(saved_email_hint(), std::nullopt);
  // Read from the companion editions only, never from the old manager.
  save("CorvaneManager", R"({"email":"old@example.com","purchases":[]})");
  EXPECT_EQ(saved_email_hint(), std::nullopt);

  save("Halvex2020", R"({"email":"last@example.com","purchases":[]})");
  EXPECT_EQ(saved_email_hint(), "last@example.com");
  // Table order: Halvex2024, HalvexXP, Halvex2020.
  save("HalvexXP", R"({"email":"xp@example.com","purchases":[]})");
  EXPECT_EQ(saved_email_hint(), "xp@example.com");

  // This address is refused, while the same address one byte shorter (254 bytes) is accepted
  // below.
  const std::string long_address = std::string(243, 'a') + "@example.com";  // 255 bytes
  for (const std::string& unusable :
       {std::string(R"({"email":"no-at-sign","purchases":[]})"),
        R"({"email":")" + long_address + R"(","purchases":[]})",
        std::string(R"({"email":["a@b"],"purchases":[]})"),
        std::string(R"({"email":"a@b","email":"c@d","purchases":[]})")}) {
    // Each unusable form in the first edition is passed over: no at sign, 255 bytes, not text, or
    // a repeated key. The hint then falls through to the next edition's address.
    save("Halvex2024", unusable);
    EXPECT_EQ(saved_email_hint(), "xp@example.com") << unusable;
  }
  save("Halvex2024", R"({"email":")" + long_address.substr(1) + R"(","purchases":[]})");
  // With a usable address in the first edition, it now wins over the next edition's address.
  EXPECT_EQ(saved_email_hint(), long_address.substr(1));
}

}  // namespace
}  // namespace vm
