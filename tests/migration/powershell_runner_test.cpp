// The script runner and the Windows layer of the retirement against a stand-in for PowerShell
// (tools/powershell_stand_in), which checks the arguments and the wrapper and follows directives
// in the script.
#include "migration/powershell_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "migration/legacy_values.hpp"
#include "migration/retirement.hpp"
#include "platform/authenticode.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

const std::filesystem::path kStandIn = VELMORA_POWERSHELL_STAND_IN_PATH;

std::expected<std::string, std::string> run(std::string_view script) {
  return run_powershell_script(script, kStandIn);
}

TEST(PowerShellRunner, AnswersTheOutputOfAScriptUnchanged) {
  // The stand-in refuses any other argument vector or wrapper, so a good answer proves both.
  const std::string script = "echo\n  Ångström ✓ 日本 \n";
  EXPECT_EQ(run(script), script);
  // Error output of a script that exits with 0 is dropped.
  EXPECT_EQ(run("err warned\nout done"), "done\n");
}

TEST(PowerShellRunner, AnswersTheErrorOutputOfAFailure) {
  EXPECT_EQ(run("out partial\nthrow The old Manager directory is not a folder."),
            std::unexpected(std::string("The old Manager directory is not a folder.\n")));
  EXPECT_EQ(run("err first\nerr second\nexit 3"), std::unexpected(std::string("first\nsecond\n")));
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(run("throw bad \xff byte"), std::unexpected(std::string("bad \xEF\xBF\xBD byte\n")));
}

TEST(PowerShellRunner, GivesTheChildTheEnvironmentWithoutPSModulePath) {
  test::ScopedEnvVar module_path("PSModulePath", "C:\\modules");
  test::ScopedEnvVar other_case("PSMODULEPATH", "C:\\other");
  test::ScopedEnvVar kept("VELMORA_KEPT", "kept value");
  EXPECT_EQ(run("env PSModulePath\nenv PSMODULEPATH\nenv VELMORA_KEPT"),
            "PSModulePath unset\nPSMODULEPATH unset\nVELMORA_KEPT=kept value\n");
}

TEST(PowerShellRunner, TheChildHoldsNoOtherEndOfItsPipes) {
  EXPECT_EQ(run("fds"), "clean\n");
}

TEST(PowerShellRunner, DrainsBothOutputsWhileWritingTheInput) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The child fills its error pipe before it reads a script far larger than a pipe holds.
  test::ScopedEnvVar first("STAND_IN_STDERR_FIRST", std::to_string(kMiB));
  const std::string script = "echo\n" + std::string(kMiB, 'x');
  const auto answer = run(script);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, script);

  // Both outputs full at once, then a failure: the whole error output is the answer.
  const auto failed = run("bigout " + std::to_string(kMiB) + "\nthrow end");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::string(kMiB, 'e') + "end\n");
}

TEST(PowerShellRunner, ReportsTheSystemsTextWhenItCannotStartOrWrite) {
  test::TempDir dir;
  EXPECT_EQ(run_powershell_script("out x", dir / "no-powershell.exe"),
            std::unexpected(files::os_error_text(ENOENT)));
  // A child that never reads: the write fails, the child is ended and the write's error answers.
  EXPECT_EQ(run_powershell_script(std::string(8 * 1024 * 1024, 'x'), "/bin/true"),
            std::unexpected(files::os_error_text(EPIPE)));
}

TEST(LegacyScript, RunsTheShippedScriptAfterItsMode) {
  test::TempDir dir;
  const auto capture = dir / "script.ps1";
  test::ScopedEnvVar capture_var("STAND_IN_CAPTURE", capture.string());
  test::ScopedEnvVar answer_var("STAND_IN_ANSWER", " legacy-executable-missing\r\n");
  ScriptRetirement layer(kStandIn);

  const auto removal = run_legacy_script(true, layer);
  EXPECT_EQ(removal, true) << (removal ? "" : removal.error());
  EXPECT_EQ(test::read_file(capture), "$RemoveLegacy=$true;\n" + std::string(retirement_script()));
  EXPECT_EQ(run_legacy_script(false, layer), true);
  EXPECT_EQ(test::read_file(capture), "$RemoveLegacy=$false;\n" + std::string(retirement_script()));
}

TEST(LegacyScript, ReadsTheRunsOutput) {
  using Out = std::expected<std::string, std::string>;
  const std::string unexpected(kLegacyUnexpectedResult);
  const struct {
    Out output;
    std::expected<bool, std::string> answer;
  } cases[] = {
      {Out(""), false},
      {Out(" \r\n\t"), false},
      {Out("legacy-executable-missing\n"), true},
      {Out("  legacy-executable-missing  "), true},
      {Out("Legacy-executable-missing"), std::unexpected(unexpected)},
      {Out("legacy-executable-missing\nmore"), std::unexpected(unexpected)},
      {Out("done"), std::unexpected(unexpected)},
      {Out(std::unexpected(std::string("Exit the old Manager.\n"))),
       std::unexpected(std::string("Exit the old Manager.\n"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_script_answer(c.output), c.answer) << c.output.value_or(c.output.error());
  }
}

TEST(LegacyScript, AcceptsTheMakersSigningIdentitiesOnly) {
  const std::string maker(kMakerSigningName);
  const std::string earlier(kEarlierMakerSubject);
  const struct {
    std::string subject;
    std::vector<std::string> common_names;
    bool accepted;
  } cases[] = {
      {"CN=" + maker + ", O=" + maker + ", L=Boras, C=SE", {maker}, true},
      {"O=Velmora, CN=velmora software ltd.", {"velmora software ltd."}, true},
      // The current identity is named by the certificate's common name, never by the text.
      {"O=\"x, CN=" + maker + ",y\", CN=Evil Tools Ltd.", {"Evil Tools Ltd."}, false},
      {"CN=Evil Tools Ltd., CN=" + maker, {maker, "Evil Tools Ltd."}, false},
      {"CN=" + maker + "x, O=X", {maker + "x"}, false},
      // The earlier identity is the whole subject, exactly.
      {earlier, {"Velmora Simulations"}, true},
      {"cn" + earlier.substr(2), {"Velmora Simulations"}, false},
      {earlier + ", E=x", {"Velmora Simulations"}, false},
      {"CN=Velmora Simulations", {"Velmora Simulations"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    const platform::FileSignature signature{platform::SignatureStatus::Valid, c.subject,
                                            c.common_names};
    EXPECT_EQ(legacy_signer_accepted(signature), c.accepted) << c.subject;
  }
  EXPECT_EQ(kMakerSigningName.size(), 21u);
  // The script holds the same identities.
  const std::string_view script = retirement_script();
  EXPECT_NE(script.find("'" + std::string(kMakerSigningName) + "'"), std::string::npos);
  EXPECT_NE(script.find("'" + std::string(kEarlierMakerSubject) + "'"), std::string::npos);
}

}  // namespace
}  // namespace vm
