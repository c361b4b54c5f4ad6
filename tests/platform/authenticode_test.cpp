// The Authenticode check of the Linux layer against real PE programs signed with osslsigncode:
// the status Windows would report, the signer's subject in Windows' form and its common names.
#include "platform/authenticode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "migration/legacy_values.hpp"
#include "support/fifo.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using platform::SignatureStatus;

const std::string kMakerSubject =
    "CN=Velmora Software Ltd., O=Velmora Software Ltd., L=Gothenburg, C=SE";

class AuthenticodeTest : public ::testing::Test {
 protected:
  static fs::path program(const std::string& name) { return test::signed_programs() / name; }
  static std::size_t unsigned_size() { return fs::file_size(program("unsigned.exe")); }

  // A copy of a fixture, changed by `change`, in this test's folder.
  fs::path changed_copy(const std::string& name, const auto& change) {
    std::string bytes = test::read_file(program(name));
    change(bytes);
    const fs::path path = tmp / (std::to_string(++copies) + "-" + name);
    test::write_file(path, bytes);
    return path;
  }

  platform::LinuxAuthenticode trusting_test_ca{{program("ca.pem")}};
  test::TempDir tmp;
  int copies = 0;
};

TEST_F(AuthenticodeTest, ReportsWhatWindowsWouldReport) {
  struct Case {
    std::string file;
    SignatureStatus status;
    std::string subject;
    std::vector<std::string> common_names;
  };
  const std::string maker = "Velmora Software Ltd.";
  const std::vector<Case> cases = {
      {"maker.exe", SignatureStatus::Valid, kMakerSubject, {maker}},
      // The state part is "S=" in Windows' form, and the parts come most specific first.
      {"earlier.exe",
       SignatureStatus::Valid,
       std::string(kEarlierMakerSubject),
       {"Velmora Simulations"}},
      {"foreign.exe",
       SignatureStatus::Valid,
       "CN=Northwind Tools Ltd., O=Northwind Tools Ltd., C=GB",
       {"Northwind Tools Ltd."}},
      {"lookalike.exe",
       SignatureStatus::Valid,
       "CN=Velmora Software Ltds, O=Velmora Software Ltds, C=SE",
       {"Velmora Software Ltds"}},
      // A value holding a separator is quoted; the maker's "CN=" text stays inside it.
      {"in-o.exe",
       SignatureStatus::Valid,
       "O=\"x, CN=Velmora Software Ltd.,y\", CN=Evil Tools Ltd.",
       {"Evil Tools Ltd."}},
      {"in-ou.exe",
       SignatureStatus::Valid,
       "OU=\"x, CN=Velmora Software Ltd.,y\", CN=Evil Tools Ltd.",
       {"Evil Tools Ltd."}},
      // Every common name, in the certificate's order, also one inside a multi-valued part.
      {"in-rdn.exe",
       SignatureStatus::Valid,
       "CN=Evil Tools Ltd., CN=Velmora Software Ltd. + O=Evil Tools Ltd., C=GB",
       {maker, "Evil Tools Ltd."}},
      {"two-names.exe",
       SignatureStatus::Valid,
       "CN=Evil Tools Ltd., CN=Velmora Software Ltd., C=GB",
       {maker, "Evil Tools Ltd."}},
      // The maker's name on a certificate of a CA nobody trusts.
      {"untrusted.exe", SignatureStatus::NotTrusted, kMakerSubject, {maker}},
      // One byte of code changed after signing.
      {"tampered.exe", SignatureStatus::HashMismatch, kMakerSubject, {maker}},
      {"unsigned.exe", SignatureStatus::NotSigned, "", {}},
      {"program.c", SignatureStatus::NotSupportedFileFormat, "", {}},
  };
  for (const Case& c : cases) {
    auto signature = trusting_test_ca.file_signature(program(c.file));
    ASSERT_TRUE(signature) << c.file << ": " << signature.error();
    EXPECT_EQ(platform::signature_status_name(signature->status),
              platform::signature_status_name(c.status))
        << c.file;
    EXPECT_EQ(signature->signer_subject, c.subject) << c.file;
    EXPECT_EQ(signature->signer_common_names, c.common_names) << c.file;
  }
}

TEST_F(AuthenticodeTest, TrustsOnlyTheSystemRootsWithoutTheTestCa) {
  const platform::LinuxAuthenticode system_roots_only;
  auto signature = system_roots_only.file_signature(program("maker.exe"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->status, SignatureStatus::NotTrusted);
}

TEST_F(AuthenticodeTest, RefusesChangesAroundTheSignature) {
  struct Case {
    std::string label;
    fs::path file;
    SignatureStatus status;
  };
  const std::vector<Case> cases = {
      // Bytes appended after the certificate table are not covered by the signature.
      {"appended bytes", changed_copy("maker.exe", [](std::string& b) { b += "payload"; }),
       SignatureStatus::HashMismatch},
      // The certificate table cut short: its directory entry points past the end.
      {"truncated table",
       changed_copy("maker.exe", [](std::string& b) { b.resize(b.size() - 100); }),
       SignatureStatus::UnknownError},
      // The signature value damaged: the signed content no longer matches it.
      {"damaged signature value",
       changed_copy("maker.exe",
                    [](std::string& b) {
                      for (std::size_t i = b.size() - 30; i < b.size() - 20; ++i) b[i] ^= 0x5a;
                    }),
       SignatureStatus::HashMismatch},
      // The PKCS#7 structure itself damaged (the table follows the unsigned image, padded to 8
      // bytes, and its 8-byte header).
      {"damaged signature structure",
       changed_copy("maker.exe",
                    [](std::string& b) {
                      const std::size_t table = (unsigned_size() + 7) / 8 * 8;
                      for (std::size_t i = table + 8; i < table + 12; ++i) b[i] ^= 0x5a;
                    }),
       SignatureStatus::UnknownError},
      // "MZ" without a PE header.
      {"not a PE image", changed_copy("unsigned.exe", [](std::string& b) { b[0x3c] = 0x7f; }),
       SignatureStatus::NotSupportedFileFormat},
      {"empty file", changed_copy("unsigned.exe", [](std::string& b) { b.clear(); }),
       SignatureStatus::NotSupportedFileFormat},
  };
  for (const Case& c : cases) {
    auto signature = trusting_test_ca.file_signature(c.file);
    ASSERT_TRUE(signature) << c.label << ": " << signature.error();
    EXPECT_EQ(platform::signature_status_name(signature->status),
              platform::signature_status_name(c.status))
        << c.label;
  }
}

TEST_F(AuthenticodeTest, AFileThatCannotBeReadIsAnError) {
  EXPECT_FALSE(trusting_test_ca.file_signature(tmp / "missing.exe"));
}

TEST_F(AuthenticodeTest, WhatIsNoRegularFileOrTooLargeIsNotReadAndHasAnUnknownStatus) {
  // A FIFO nobody writes to, directly and through a link, is never waited on.
  const fs::path fifo = tmp / "fifo.exe";
  test::make_fifo(fifo);
  fs::create_symlink(fifo, tmp / "link-to-fifo.exe");
  fs::create_directories(tmp / "folder.exe");
  test::make_socket(tmp / "socket.exe");
  // The signed program followed by zeros past 4 GiB, taking no room.
  const fs::path huge = changed_copy("maker.exe", [](std::string&) {});
  fs::resize_file(huge, (std::uintmax_t{4} << 30) + 1);
  for (const fs::path& file : {fifo, tmp / "link-to-fifo.exe", tmp / "folder.exe",
                               tmp / "socket.exe", fs::path("/dev/null"), huge}) {
    const auto signature =
        test::without_waiting_on(fifo, [&] { return trusting_test_ca.file_signature(file); });
    EXPECT_EQ(signature ? std::string(platform::signature_status_name(signature->status))
                        : signature.error(),
              "UnknownError")
        << file;
    // Nothing of the file was read.
    if (signature) {
      EXPECT_EQ(*signature, platform::FileSignature{}) << file;
    }
  }
}

}  // namespace
}  // namespace vm
