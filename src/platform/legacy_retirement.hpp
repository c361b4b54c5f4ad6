#pragma once
// What the retirement of the old manager needs of the system besides the registry, the process
// list and the files: the user's Programs folder, the target of a shortcut, and a program file's
// Authenticode signature.
//
// Linux: the Programs folder is the user's launcher folder ($XDG_DATA_HOME/applications); a
// shortcut is a desktop-entry launcher whose target is the first word of its Exec line.
#include <expected>
#include <filesystem>
#include <string>

namespace vm::platform {

// The user's Programs folder (Windows: the Start menu's Programs folder).
std::filesystem::path programs_folder();

// The program a shortcut starts. Fails with a one-line text when the file cannot be read or holds
// no target.
std::expected<std::filesystem::path, std::string> shell_link_target(
    const std::filesystem::path& link);

// A program file's Authenticode signature as Windows reports it: `status` is the name of the
// signature status ("Valid", "NotSigned", "HashMismatch", "NotTrusted", "UnknownError", ...),
// `subject` the signer certificate's subject in Windows' form ("CN=..., O=..., C=...") or empty.
struct FileSignature {
  std::string status;
  std::string subject;
};

class SignatureReader {
 public:
  virtual ~SignatureReader() = default;
  // Fails with the system's text when the file cannot be examined at all.
  virtual std::expected<FileSignature, std::string> read(
      const std::filesystem::path& file) const = 0;
};

// The system's reader.
SignatureReader& system_signature_reader();

}  // namespace vm::platform
