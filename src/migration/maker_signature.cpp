#include "migration/maker_signature.hpp"

#include <cstddef>

#include "base/utf8.hpp"
#include "migration/legacy_values.hpp"
#include "platform/powershell.hpp"

namespace vm {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// White space as .NET regular expressions read "\s" (the ASCII part; subjects are ASCII here).
bool is_regex_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text as a .NET regular expression that matches it literally.
std::string regex_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\*+?|{[()^$.#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool subject_names_maker(std::string_view subject) {
  const std::string wanted = "CN=" + std::string(kMakerSigningName);
  for (std::size_t at = 0; at + wanted.size() <= subject.size(); ++at) {
    if (!starts_with_ignoring_case(subject.substr(at), wanted)) continue;
    // Preceded by the start, or by a comma and optional white space.
    std::size_t before = at;
    while (before > 0 && is_regex_space(subject[before - 1])) --before;
    const bool starts_part = at == 0 || (before > 0 && subject[before - 1] == ',');
    // Followed by a comma or the end ("$" also matches before a final line feed).
    const std::size_t end = at + wanted.size();
    const bool ends_part = end == subject.size() || subject[end] == ',' ||
                           (end + 1 == subject.size() && subject[end] == '\n');
    if (starts_part && ends_part) return true;
  }
  return false;
}

bool is_earlier_maker_subject(std::string_view subject) {
  return subject == kEarlierMakerSubject;
}

std::string maker_signature_script(const std::filesystem::path& file) {
  return "$s=Get-AuthenticodeSignature -LiteralPath '" +
         platform::powershell_escape(display_path(file)) +
         "'; if($s.Status -ne 'Valid' -or $s.SignerCertificate.Subject -notmatch '(?:^|,\\s*)CN=" +
         regex_literal(kMakerSigningName) + "(?:,|$)'){throw '" +
         std::string(kSignatureUnverifiedText) + "'}";
}

std::expected<void, std::string> verify_maker_signature(const platform::Authenticode& authenticode,
                                                        const std::filesystem::path& file) {
  auto signature = authenticode.file_signature(file);
  if (signature && signature->status == platform::SignatureStatus::Valid &&
      subject_names_maker(signature->signer_subject)) {
    return {};
  }
  return std::unexpected(std::string(kSignatureUnverifiedText) + "\n");
}

}  // namespace vm
