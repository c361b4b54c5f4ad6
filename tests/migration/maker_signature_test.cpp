// The maker's signature: the signer rules, the PowerShell text Windows runs, and the check of the
// Linux layer on real signed programs.
#include "migration/maker_signature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "migration/legacy_values.hpp"
#include "migration/retirement.hpp"
#include "support/fifo.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

TEST(MakerSigner, IsNamedByEveryCommonNameOfTheCertificate) {
  const auto signed_by = [](std::vector<std::string> names, std::string subject = "") {
    return platform::FileSignature{platform::SignatureStatus::Valid, std::move(subject),
                                   std::move(names)};
  };
  struct Case {
    std::string label;
    platform::FileSignature signature;
    bool maker;
  };
  const std::vector<Case> cases = {
      {"the maker", signed_by({"Velmora Software Ltd."}), true},
      {"letter case", signed_by({"VELMORA software LTD."}), true},
      {"the name twice", signed_by({"Velmora Software Ltd.", "Velmora Software Ltd."}), true},
      {"one letter more", signed_by({"Velmora Software Ltds"}), false},
      {"a word more", signed_by({"Velmora Software Ltd. Holdings"}), false},
      {"a blank more", signed_by({"Velmora Software Ltd. "}), false},
      {"a letter that folds to S only outside ASCII", signed_by({"Velmora \u017Foftware Ltd."}),
       false},
      {"a second, other name", signed_by({"Velmora Software Ltd.", "Evil Tools Ltd."}), false},
      {"an unreadable second name", signed_by({"Velmora Software Ltd.", ""}), false},
      // The subject's text says nothing by itself.
      {"no common name",
       signed_by({}, "O=\"x, CN=Velmora Software Ltd.,y\", OU=Velmora Software Ltd."), false},
      {"another common name",
       signed_by({"Evil Tools Ltd."}, "O=\"x, CN=Velmora Software Ltd.,y\", CN=Evil Tools Ltd."),
       false},
      {"the earlier identity",
       signed_by({"Velmora Simulations"}, std::string(kEarlierMakerSubject)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(signer_is_maker(c.signature), c.maker) << c.label;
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

TEST(MakerSignatureScript, CarriesTheRetirementScriptsCommonNameCheckAndQuotesThePath) {
  // One text of the check for both: the block is the retirement script's own, whole.
  const std::string_view block = names_only_maker_block();
  ASSERT_TRUE(block.starts_with("$NamesOnlyMaker = {\n")) << block;
  EXPECT_TRUE(block.ends_with("\n}\n"));
  EXPECT_NE(retirement_script().find(block), std::string_view::npos);
  const std::string script =
      maker_signature_script("C:/Program Files/O'Brien's ‘Apps’/Halvex2024.exe");
  ASSERT_TRUE(script.starts_with(block));
  EXPECT_EQ(
      script.substr(block.size()),
      "$s=Get-AuthenticodeSignature -LiteralPath 'C:/Program Files/O''Brien''s "
      "‘‘Apps’’/Halvex2024.exe'; if($s.Status -ne 'Valid' -or $null -eq "
      "$s.SignerCertificate -or -not (& $NamesOnlyMaker "
      "$s.SignerCertificate.SubjectName.RawData 'Velmora Software Ltd.')){throw 'The installed "
      "program signature could not be verified. The old Manager has been kept.'}");
  // Neither reads the one name Windows would pick out of the subject.
  EXPECT_EQ(script.find("GetNameInfo"), std::string::npos);
  EXPECT_EQ(retirement_script().find("GetNameInfo"), std::string_view::npos);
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
  // The maker's earlier identity, another company, a look-alike name, the maker's "CN=" text inside
  // a stranger's organisation or unit, the maker's common name beside a stranger's own (in one
  // multi-valued part, or as a second common name), a CA nobody trusts, changed code, no signature.
  for (const char* file : {"earlier.exe", "foreign.exe", "lookalike.exe", "in-o.exe", "in-ou.exe",
                           "in-rdn.exe", "two-names.exe", "untrusted.exe", "tampered.exe",
                           "unsigned.exe", "program.c", "missing.exe"}) {
    auto verified = verify_maker_signature(authenticode, program(file));
    ASSERT_FALSE(verified) << file;
    EXPECT_EQ(verified.error(), refused) << file;
  }
  // A FIFO in the program's place is refused the same, without waiting for a writer.
  const fs::path fifo = tmp / "Halvex2024.exe";
  test::make_fifo(fifo);
  const auto verified =
      test::without_waiting_on(fifo, [&] { return verify_maker_signature(authenticode, fifo); });
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), refused);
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
