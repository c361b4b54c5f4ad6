// The user-scoped data protection: sealing and opening blobs, what makes a blob refuse to open,
// and how the per-user key is kept.
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntropy = "zereva-desk-client:vault:keyed-z4";
constexpr std::string_view kOpenFailure =
    "the protected data does not open: it was made with another key or other entropy, or it is "
    "damaged";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  DataProtection protection{tmp / "keys" / "velmora-protect"};
};

TEST_F(DataProtectionTest, ABlobOpensWithTheSameKeyAndEntropyAndHidesThePlainText) {
  const std::string plain = R"({"token":"tok-3f9a","email":"a@b.c"})";
  auto blob = protection.protect(plain, kEntropy);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_FALSE(contains(*blob, "tok-3f9a"));
  // Version byte, 12-byte nonce, ciphertext as long as the text, 16-byte tag.
  EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), 1u);

  auto opened = protection.unprotect(*blob, kEntropy);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, plain);

  // A second instance over the same folder uses the same key; every blob has its own nonce.
  DataProtection again(protection.key_folder());
  auto second = again.protect(plain, kEntropy);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *blob);
  EXPECT_EQ(again.unprotect(*blob, kEntropy), plain);

  // Empty texts and empty entropy work too.
  auto empty = protection.protect("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(protection.unprotect(*empty, ""), "");
}

TEST_F(DataProtectionTest, ABlobRefusesToOpenWithAnotherKeyOtherEntropyOrAChangedByte) {
  auto blob = protection.protect("secret text", kEntropy);
  ASSERT_TRUE(blob);

  // Another user's key (another key folder).
  DataProtection other(tmp / "other-user" / "velmora-protect");
  ASSERT_TRUE(other.protect("x", kEntropy));  // makes that user's key
  EXPECT_EQ(other.unprotect(*blob, kEntropy), std::unexpected(std::string(kOpenFailure)));

  // Other entropy, none, or the entropy with one byte more.
  for (std::string_view entropy :
       {std::string_view("zereva-desk-client:vault:keyed-z5"), std::string_view(""),
        std::string_view("zereva-desk-client:vault:keyed-z4\0", 34)}) {
    EXPECT_EQ(protection.unprotect(*blob, entropy), std::unexpected(std::string(kOpenFailure)))
        << entropy.size();
  }

  // Any flipped byte after the version byte: nonce, ciphertext or tag.
  for (std::size_t i = 1; i < blob->size(); ++i) {
    std::string damaged = *blob;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_EQ(protection.unprotect(damaged, kEntropy), std::unexpected(std::string(kOpenFailure)))
        << "byte " << i;
  }

  // Cut or unknown blobs say what is wrong with them.
  auto cut = protection.unprotect(blob->substr(0, 20), kEntropy);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(contains(cut.error(), "too short")) << cut.error();
  std::string unknown = *blob;
  unknown[0] = 2;
  auto version = protection.unprotect(unknown, kEntropy);
  ASSERT_FALSE(version);
  EXPECT_TRUE(contains(version.error(), "unknown format")) << version.error();
}

TEST_F(DataProtectionTest, TheKeyIsAPrivateFileInAPrivateFolderMadeOnceAndNeverFromText) {
  // Opening needs a key; it does not make one.
  auto before = protection.unprotect(std::string(40, '\1'), kEntropy);
  ASSERT_FALSE(before);
  EXPECT_TRUE(contains(before.error(), "no data-protection key")) << before.error();
  EXPECT_FALSE(fs::exists(protection.key_file()));

  ASSERT_TRUE(protection.protect("a", kEntropy));
  EXPECT_EQ(test::mode_of(protection.key_folder()), 0700u);
  EXPECT_EQ(test::mode_of(protection.key_file()), 0600u);
  const std::string key = test::read_file(protection.key_file());
  EXPECT_EQ(key.size(), 32u);

  // Kept from then on.
  ASSERT_TRUE(protection.protect("b", "other"));
  EXPECT_EQ(test::read_file(protection.key_file()), key);

  // Two users (folders) with the same entropy get different random keys.
  DataProtection other(tmp / "other" / "velmora-protect");
  ASSERT_TRUE(other.protect("a", kEntropy));
  EXPECT_NE(test::read_file(other.key_file()), key);
  EXPECT_EQ(fs::path(DataProtection::default_key_folder()).filename(), "velmora-protect");
}

TEST_F(DataProtectionTest, LooseRightsAreTightenedAndADamagedKeyIsAnErrorNotReplaced) {
  ASSERT_TRUE(protection.protect("a", kEntropy));
  ::chmod(protection.key_folder().c_str(), 0755);
  ::chmod(protection.key_file().c_str(), 0644);
  auto blob = protection.protect("b", kEntropy);
  ASSERT_TRUE(blob);
  EXPECT_EQ(test::mode_of(protection.key_folder()), 0700u);
  EXPECT_EQ(test::mode_of(protection.key_file()), 0600u);

  test::write_file(protection.key_file(), "short");
  auto damaged = protection.protect("c", kEntropy);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(contains(damaged.error(), "damaged")) << damaged.error();
  EXPECT_EQ(test::read_file(protection.key_file()), "short");
  EXPECT_FALSE(protection.unprotect(*blob, kEntropy));
}

TEST_F(DataProtectionTest, ConcurrentFirstUseMakesOneKeyThatOpensEveryBlob) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 5; ++round) {
    DataProtection fresh(tmp / ("round-" + std::to_string(round)) / "velmora-protect");
    std::barrier start(kThreads);
    std::vector<std::expected<std::string, std::string>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread has its own instance, as separate processes would.
        DataProtection mine(fresh.key_folder());
        start.arrive_and_wait();
        blobs[i] = mine.protect("text " + std::to_string(i), kEntropy);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(blobs[i]) << blobs[i].error();
      EXPECT_EQ(fresh.unprotect(*blobs[i], kEntropy), "text " + std::to_string(i));
    }
    // Only the key is left in the folder: no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fresh.key_folder())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"key"});
  }
}

}  // namespace
}  // namespace vm::platform
