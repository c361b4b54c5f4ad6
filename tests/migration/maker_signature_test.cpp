// The maker's signature: the subject rules, the PowerShell text Windows runs, and the check of
// the Linux layer on real signed programs.
#include "migration/maker_signature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "migration/legacy_values.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(MakerSubject, NamesTheCurrentIdentityAsAWholePart) {
  struct Case {
    std::string subject;
    bool names;
  };
  const std::vector<Case> cases = {
      {"CN=Velmora Software Ltd., O=Velmora Software Ltd., L=Gothenburg, C=SE", true},
      {"CN=Velmora Software Ltd.", true},
      {"cn=VELMORA SOFTWARE LTD.", true},
      {"O=Velmora Software Ltd., CN=Velmora Software Ltd., C=SE", true},
      {"O=Velmora,CN=Velmora Software Ltd.,C=SE", true},
      {"O=Velmora,\t CN=Velmora Software Ltd.", true},
      {"CN=Velmora Software Ltd.\n", true},
      // One character more, or another character in place of the final full stop.
      {"CN=Velmora Software Ltds", false},
      {"CN=Velmora Software Ltd.s, C=SE", false},
      {"CN=Velmora Software LtdX, C=SE", false},
      {"CN=Velmora Software Ltd. Holdings, C=SE", false},
      // Not at the start of a part.
      {" CN=Velmora Software Ltd.", false},
      {"OU=XCN=Velmora Software Ltd., CN=Other", false},
      {"OU=\"CN=Velmora Software Ltd\", CN=Other", false},
      {"CN=Velmora Simulations, O=Velmora Software Ltd.", false},
      {std::string(kEarlierMakerSubject), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(subject_names_maker(c.subject), c.names) << c.subject;
}

TEST(MakerSubject, TheEarlierIdentityIsTheWholeSubjectExactly) {
  EXPECT_EQ(kMakerSigningName.size(), 21u);
  EXPECT_TRUE(is_earlier_maker_subject(
      "CN=Velmora Simulations, O=Velmora, L=Boras, S=Vastergotland, C=SE"));
  EXPECT_FALSE(is_earlier_maker_subject(
      "CN=VELMORA SIMULATIONS, O=Velmora, L=Boras, S=Vastergotland, C=SE"));
  EXPECT_FALSE(is_earlier_maker_subject("CN=Velmora Simulations, O=Velmora"));
  EXPECT_FALSE(is_earlier_maker_subject(
      "CN=Velmora Simulations, O=Velmora, L=Boras, S=Vastergotland, C=SE, E=x@y"));
}

TEST(MakerSignatureScript, QuotesThePathAndMatchesTheNameLiterally) {
  EXPECT_EQ(maker_signature_script("C:/Program Files/O'Brien's ‘Apps’/Halvex2024.exe"),
            "$s=Get-AuthenticodeSignature -LiteralPath 'C:/Program Files/O''Brien''s "
            "‘‘Apps’’/Halvex2024.exe'; if($s.Status -ne 'Valid' -or "
            "$s.SignerCertificate.Subject -notmatch '(?:^|,\\s*)CN=Velmora Software Ltd\\.(?:,|$)')"
            "{throw 'The installed program signature could not be verified. The old Manager has "
            "been kept.'}");
}

class MakerSignatureTest : public ::testing::Test {
 protected:
  static fs::path program(const std::string& name) { return test::signed_programs() / name; }
  platform::LinuxAuthenticode authenticode{{program("ca.pem")}};
  test::TempDir tmp;
};

TEST_F(MakerSignatureTest, AcceptsOnlyAValidSignatureOfTheCurrentIdentity) {
  EXPECT_TRUE(verify_maker_signature(authenticode, program("maker.exe")));
  const std::string refused = std::string(kSignatureUnverifiedText) + "\n";
  for (const char* file : {"earlier.exe", "foreign.exe", "lookalike.exe", "untrusted.exe",
                           "tampered.exe", "unsigned.exe", "program.c", "missing.exe"}) {
    auto verified = verify_maker_signature(authenticode, program(file));
    ASSERT_FALSE(verified) << file;
    EXPECT_EQ(verified.error(), refused) << file;
  }
}

TEST_F(MakerSignatureTest, ChecksTheFileAtAPathWithQuotes) {
  const fs::path folder = tmp / "O'Brien's apps";
  fs::create_directories(folder);
  fs::copy_file(program("maker.exe"), folder / "Halvex2024.exe");
  fs::copy_file(program("unsigned.exe"), folder / "HalvexXP.exe");
  EXPECT_TRUE(verify_maker_signature(authenticode, folder / "Halvex2024.exe"));
  EXPECT_FALSE(verify_maker_signature(authenticode, folder / "HalvexXP.exe"));
}

}  // namespace
}  // namespace vm
