#pragma once
// The maker's code signature on a program file: the rules on the signer's subject and the check
// the move makes on every companion program before the old manager is retired.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/authenticode.hpp"

namespace vm {

inline constexpr std::string_view kSignatureUnverifiedText =
    "The installed program signature could not be verified. The old Manager has been kept.";

// Whether a signer subject (Windows' form) names the maker's current identity: "CN=" and the
// maker's common name at the start or after a comma and optional white space, followed by a comma
// or the end, letter case ignored.
bool subject_names_maker(std::string_view subject);

// Whether a signer subject is the maker's earlier identity, exactly.
bool is_earlier_maker_subject(std::string_view subject);

// The PowerShell text with which Windows checks a program's signature: Get-AuthenticodeSignature
// on the file (its path single-quoted with quotes doubled), throwing `kSignatureUnverifiedText`
// unless the status is Valid and the subject names the maker.
std::string maker_signature_script(const std::filesystem::path& file);

// Nothing when the file carries a valid signature of the maker's current identity; otherwise
// `kSignatureUnverifiedText` followed by a line break, as the PowerShell check reports it.
std::expected<void, std::string> verify_maker_signature(const platform::Authenticode& authenticode,
                                                        const std::filesystem::path& file);

}  // namespace vm
