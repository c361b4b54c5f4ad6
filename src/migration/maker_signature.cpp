/*
 * Checks that a program file carries the maker's current signature in two ways: directly through
 * platform::Authenticode, judged by signer_is_maker, and as PowerShell text for Windows. The
 * PowerShell rule is not written here but cut out of the shipped retirement script by
 * names_only_maker_block, so both scripts run one text.
 */
#include "migration/maker_signature.hpp"

#include <algorithm>
#include <cstddef>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "migration/legacy_values.hpp"
#include "migration/retirement.hpp"
#include "platform/powershell.hpp"

namespace vm {

bool signer_is_maker(const platform::FileSignature& signature) {
  const auto& names = signature.signer_common_names;
  // The emptiness test is needed because all_of on an empty list is true; names {"VELMORA SOFTWARE
  // LTD.", "Other"} also fail.
  return !names.empty() && std::ranges::all_of(names, [](const std::string& name) {
    return ascii_iequals(name, kMakerSigningName);
  });
}

bool is_earlier_maker_subject(std::string_view subject) {
  return subject == kEarlierMakerSubject;
}

std::string_view names_only_maker_block() {
  constexpr std::string_view head = "$NamesOnlyMaker = {\n";
  constexpr std::string_view tail = "\n}\n";
  const std::string_view script = retirement_script();
  const auto begin = script.find(head);
  // The tail is searched from the head on, so an earlier "\n}\n" is ignored; a missing head leaves
  // end at npos too.
  const auto end = begin == std::string_view::npos ? begin : script.find(tail, begin);
  // Not there, the check below calls a block that does not exist and fails: nobody is the maker.
  if (end == std::string_view::npos) return {};
  // The length end + tail.size() - begin takes in the closing brace and its final line break.
  return script.substr(begin, end + tail.size() - begin);
}

std::string maker_signature_script(const std::filesystem::path& file) {
  return std::string(names_only_maker_block()) + "$s=Get-AuthenticodeSignature -LiteralPath '" +
         platform::powershell_escape(display_path(file)) +
         "'; if($s.Status -ne 'Valid' -or $null -eq $s.SignerCertificate -or -not "
         "(& $NamesOnlyMaker $s.SignerCertificate.SubjectName.RawData '" +
         platform::powershell_escape(kMakerSigningName) + "')){throw '" +
         std::string(kSignatureUnverifiedText) + "'}";
}

std::expected<void, std::string> verify_maker_signature(const platform::Authenticode& authenticode,
                                                        const std::filesystem::path& file) {
  auto signature = authenticode.file_signature(file);
  if (signature && signature->status == platform::SignatureStatus::Valid &&
      signer_is_maker(*signature)) {
    return {};
  }
  // A failed read, a status other than Valid and another signer all give this same text.
  return std::unexpected(std::string(kSignatureUnverifiedText) + "\n");
}

}  // namespace vm
