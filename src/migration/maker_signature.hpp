#pragma once
// The maker's code signature on a program file: the rules on the signer's certificate and the check
// the move makes on every companion program before the old manager is retired.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/authenticode.hpp"

namespace vm {

inline constexpr std::string_view kSignatureUnverifiedText =
    "The installed program signature could not be verified. The old Manager has been kept.";

// Whether a signer certificate names the maker's current identity by its common name: it has at
// least one common-name attribute, and each of them is the maker's name, whole, letter case of
// ASCII letters ignored. The name in any other attribute (O, OU, ...) counts for nothing, and a
// certificate that names two different signers names neither.
bool signer_is_maker(const platform::FileSignature& signature);

// Whether a signer subject is the maker's earlier identity, exactly.
bool is_earlier_maker_subject(std::string_view subject);

// The retirement script's `$NamesOnlyMaker` block, whole, with its line break: the one PowerShell
// text of the rule of `signer_is_maker`, reading every common name of a certificate's subject name
// from its DER bytes. The check below carries it, so both checks of Windows run the same text.
std::string_view names_only_maker_block();

// The PowerShell text with which Windows checks a program's signature: the block above, then
// Get-AuthenticodeSignature on the file (its path single-quoted with quotes doubled), throwing
// `kSignatureUnverifiedText` unless the status is Valid and the signer certificate's common names
// are all the maker's name (`signer_is_maker`).
std::string maker_signature_script(const std::filesystem::path& file);

// Nothing when the file carries a valid signature of the maker's current identity; otherwise
// `kSignatureUnverifiedText` followed by a line break, as the PowerShell check reports it.
std::expected<void, std::string> verify_maker_signature(const platform::Authenticode& authenticode,
                                                        const std::filesystem::path& file);

}  // namespace vm
