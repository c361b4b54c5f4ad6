/*
 * Builds the retirement runs of the Windows layer and reads what any layer answers.
 * legacy_script_text puts the $RemoveLegacy switch before the shipped script,
 * ScriptRetirement::run sends that through run_powershell_script, and legacy_script_answer trims
 * Unicode white space before mapping the output to done, executable missing or an error.
 */
#include "migration/retirement.hpp"

#include "base/utf8.hpp"
#include "migration/legacy_values.hpp"
#include "migration/maker_signature.hpp"
#include "migration/powershell_runner.hpp"

namespace vm {
namespace {

// White space (Unicode White_Space) trimmed from both ends, as .NET's String.Trim does.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The scan stops at the first sequence that fails to decode or is not white space, so invalid
    // bytes are kept.
    const auto cp = decode_utf8_at(text, begin);
    if (!cp || !is_white_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_utf8_at(text, start);
    // The decoded sequence must end exactly at end, so a stray continuation byte stops the
    // trimming.
    if (!cp || start + cp->length != end || !is_white_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string legacy_script_text(bool removal) {
  std::string text = removal ? "$RemoveLegacy=$true;\n" : "$RemoveLegacy=$false;\n";
  text += retirement_script();
  return text;
}

std::expected<std::string, std::string> ScriptRetirement::run(bool removal) {
  return run_powershell_script(legacy_script_text(removal), program_);
}

std::expected<bool, std::string> legacy_script_answer(
    const std::expected<std::string, std::string>& output) {
  if (!output) return std::unexpected(output.error());
  const std::string_view answer = trim_white_space(*output);
  // Output that trims to nothing, such as a lone "\r\n", means the run finished with nothing to
  // report.
  if (answer.empty()) return false;
  if (answer == kLegacyExecutableMissing) return true;
  return std::unexpected(std::string(kLegacyUnexpectedResult));
}

std::expected<bool, std::string> run_legacy_script(bool removal, LegacyRetirement& layer) {
  return legacy_script_answer(layer.run(removal));
}

bool legacy_signer_accepted(const platform::FileSignature& signature) {
  // The earlier identity is accepted here only, on the old manager's executable.
  return signer_is_maker(signature) || is_earlier_maker_subject(signature.signer_subject);
}

}  // namespace vm
