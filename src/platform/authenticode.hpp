#pragma once
// The Authenticode signature of a Windows program file, as Windows reports it (the status and the
// signer certificate of Get-AuthenticodeSignature: its subject and its common names).
//
// Linux: `LinuxAuthenticode` reads the PE file itself. It hashes the image as Authenticode does
// (every byte except the header checksum, the certificate-table directory entry and the
// certificate table), compares that digest with the one the signature's SpcIndirectDataContent
// carries, checks the PKCS#7 signature over that content, and builds the signer's chain against
// the system's trusted roots plus any extra CA files it was given. The signer certificate must
// allow code signing when it names its uses. Time stamps are not read: the chain is checked at
// the present time.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::platform {

// Windows' names for the outcome (System.Management.Automation.SignatureStatus).
enum class SignatureStatus {
  Valid,
  UnknownError,
  NotSigned,
  HashMismatch,
  NotTrusted,
  NotSupportedFileFormat,
};

// "Valid", "NotSigned", ... as Windows spells them.
std::string_view signature_status_name(SignatureStatus status);

struct FileSignature {
  SignatureStatus status = SignatureStatus::UnknownError;
  // The signer certificate's subject in Windows' form, most specific part first, ", " between
  // parts, short names CN, O, OU, L, S, C, E, ... ("CN=Velmora Software Ltd., O=..., C=SE").
  // Empty when the file carries no readable signer.
  std::string signer_subject;
  // The values of the signer certificate's common-name (CN) attributes as UTF-8, in the order the
  // certificate lists them (one that cannot be read as text is an empty string). Empty when the
  // file carries no readable signer or the certificate names no common name.
  std::vector<std::string> signer_common_names;
  bool operator==(const FileSignature&) const = default;
};

class Authenticode {
 public:
  virtual ~Authenticode() = default;
  // The signature of the file. Fails only when the file cannot be read (the system's text).
  virtual std::expected<FileSignature, std::string> file_signature(
      const std::filesystem::path& file) const = 0;
};

class LinuxAuthenticode final : public Authenticode {
 public:
  // Trusts the system's roots and the certificates of these PEM files.
  explicit LinuxAuthenticode(std::vector<std::filesystem::path> extra_ca_files = {})
      : extra_ca_files_(std::move(extra_ca_files)) {}
  // What is not a regular file (a FIFO, a device, a socket, a folder) and a file larger than 4 GiB
  // are not read: their status is UnknownError, answered at once.
  std::expected<FileSignature, std::string> file_signature(
      const std::filesystem::path& file) const override;

 private:
  std::vector<std::filesystem::path> extra_ca_files_;
};

// The system's checker: the system's roots plus the build's extra CA file, when it names one.
const Authenticode& system_authenticode();

}  // namespace vm::platform
