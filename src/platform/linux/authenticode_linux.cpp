// Authenticode on Linux: the PE image hash, the PKCS#7 signature over SpcIndirectDataContent and
// the signer's chain, with OpenSSL.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "build_config.hpp"
#include "platform/authenticode.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
// The list only; its certificates belong to the signature.
struct SignersFree {
  void operator()(STACK_OF(X509) * list) const { sk_X509_free(list); }
};
using SignersPtr = std::unique_ptr<STACK_OF(X509), SignersFree>;

// SpcIndirectDataContent, the content type of an Authenticode signature.
constexpr std::string_view kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// WIN_CERTIFICATE's type for a PKCS#7 SignedData.
constexpr std::uint16_t kCertTypePkcsSignedData = 2;
// No real signature comes near this; a larger table is not read.
constexpr std::uint32_t kMaxCertTableBytes = 32u << 20;
// A PE image and its certificate table lie within 32-bit file offsets; a real program is far
// smaller than this, and a larger file is not read (hashing it would hold the caller for minutes).
constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{1} << 32;
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads exactly `size` bytes at `offset`; false at the file's end, the error text on a failure.
std::expected<bool, std::string> read_at(int fd, std::uint64_t offset, void* out,
                                         std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::os_error_text(errno));
    }
    if (n == 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the parts Authenticode leaves out of the image hash lie.
struct PeLayout {
  std::uint64_t checksum_at = 0;    // 4 bytes
  std::uint64_t cert_entry_at = 0;  // 8 bytes: the certificate table's directory entry
  std::uint32_t cert_offset = 0;    // the table's file offset, 0 when unsigned
  std::uint32_t cert_size = 0;
};

// The PE layout, or none when the file is not a PE image.
std::expected<std::optional<PeLayout>, std::string> read_layout(int fd) {
  std::array<unsigned char, 64> dos{};
  auto got = read_at(fd, 0, dos.data(), dos.size());
  if (!got) return std::unexpected(got.error());
  if (!*got || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t pe_at = le32(&dos[0x3c]);
  // The signature, the file header and the optional header up to the end of its data directories
  // (at most 112 + 16 * 8 bytes).
  std::array<unsigned char, 4 + 20 + 240> head{};
  got = read_at(fd, pe_at, head.data(), 4 + 20 + 2);
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(head.data(), "PE\0\0", 4) != 0) return std::nullopt;
  const std::uint16_t optional_size = le16(&head[4 + 16]);
  const std::uint16_t magic = le16(&head[24]);
  const std::uint64_t opt_at = pe_at + 24;
  std::size_t count_at = 0;
  std::size_t dirs_at = 0;
  if (magic == 0x10b) {
    count_at = 92;
    dirs_at = 96;
  } else if (magic == 0x20b) {
    count_at = 108;
    dirs_at = 112;
  } else {
    return std::nullopt;
  }
  const std::size_t cert_entry = dirs_at + 4 * 8;
  if (optional_size < cert_entry + 8) return std::nullopt;
  got = read_at(fd, opt_at, &head[24], cert_entry + 8);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  const unsigned char* opt = &head[24];
  if (le32(opt + count_at) < 5) return std::nullopt;
  PeLayout layout;
  layout.checksum_at = opt_at + 64;
  layout.cert_entry_at = opt_at + cert_entry;
  layout.cert_offset = le32(opt + cert_entry);
  layout.cert_size = le32(opt + cert_entry + 4);
  return layout;
}

// Feeds bytes [from, to) of the file to the digest.
std::expected<bool, std::string> hash_range(int fd, EVP_MD_CTX* md, std::uint64_t from,
                                            std::uint64_t to) {
  std::vector<unsigned char> buffer(kReadChunk);
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kReadChunk));
    auto got = read_at(fd, from, buffer.data(), n);
    if (!got || !*got) return got;
    if (EVP_DigestUpdate(md, buffer.data(), n) != 1) return false;
    from += n;
  }
  return true;
}

// The Authenticode image digest with `md`: the whole file except the checksum, the certificate
// table's directory entry and the table itself (bytes after the table are hashed, so nothing can
// be appended unnoticed).
std::expected<std::optional<std::vector<unsigned char>>, std::string> image_digest(
    int fd, const PeLayout& layout, std::uint64_t file_size, const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  const std::uint64_t table_end = std::uint64_t{layout.cert_offset} + layout.cert_size;
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, layout.checksum_at},
      {layout.checksum_at + 4, layout.cert_entry_at},
      {layout.cert_entry_at + 8, layout.cert_offset},
      {table_end, file_size},
  };
  for (const auto& [from, to] : ranges) {
    auto hashed = hash_range(fd, ctx.get(), from, to);
    if (!hashed) return std::unexpected(hashed.error());
    if (!*hashed) return std::nullopt;
  }
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::nullopt;
  digest.resize(size);
  return digest;
}

// The bytes inside a DER SEQUENCE (its tag and length stripped).
std::optional<std::pair<const unsigned char*, long>> sequence_body(const unsigned char* der,
                                                                   long size) {
  const unsigned char* p = der;
  long length = 0;
  int tag = 0;
  int cls = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &cls, size);
  if ((flags & 0x80) != 0 || flags == 0x21 || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL ||
      (flags & V_ASN1_CONSTRUCTED) == 0) {
    return std::nullopt;
  }
  if (p + length > der + size) return std::nullopt;
  return std::pair(p, length);
}

// What SpcIndirectDataContent says: the digest algorithm and the image digest.
struct IndirectData {
  const unsigned char* body = nullptr;  // the content the PKCS#7 signature covers
  long body_size = 0;
  const EVP_MD* md = nullptr;
  std::vector<unsigned char> digest;
};

std::optional<IndirectData> read_indirect_data(PKCS7* p7) {
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return std::nullopt;
  }
  const PKCS7* content = p7->d.sign->contents;
  std::array<char, 64> oid{};
  if (content->type == nullptr ||
      OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), content->type, 1) <= 0 ||
      std::string_view(oid.data()) != kSpcIndirectDataOid) {
    return std::nullopt;
  }
  const ASN1_TYPE* other = content->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) {
    return std::nullopt;
  }
  const unsigned char* der = ASN1_STRING_get0_data(other->value.sequence);
  const long der_size = ASN1_STRING_length(other->value.sequence);
  auto body = sequence_body(der, der_size);
  if (!body) return std::nullopt;
  IndirectData data;
  data.body = body->first;
  data.body_size = body->second;
  // Skip SpcAttributeTypeAndOptionalValue; DigestInfo follows.
  const unsigned char* p = body->first;
  long length = 0;
  int tag = 0;
  int cls = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &cls, body->second);
  if ((flags & 0x80) != 0 || flags == 0x21) return std::nullopt;
  p += length;
  const unsigned char* end = body->first + body->second;
  if (p > end) return std::nullopt;
  SigPtr digest_info(d2i_X509_SIG(nullptr, &p, end - p));
  if (!digest_info) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digest_info.get(), &algorithm, &digest);
  const ASN1_OBJECT* algorithm_oid = nullptr;
  X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(algorithm_oid);
  if (nid != NID_sha1 && nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) {
    return std::nullopt;
  }
  data.md = EVP_get_digestbynid(nid);
  if (data.md == nullptr) return std::nullopt;
  const unsigned char* bytes = ASN1_STRING_get0_data(digest);
  data.digest.assign(bytes, bytes + ASN1_STRING_length(digest));
  return data;
}

// Windows' short name of an attribute of a certificate name.
std::string attribute_name(const ASN1_OBJECT* object) {
  switch (OBJ_obj2nid(object)) {
    case NID_commonName:
      return "CN";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "S";
    case NID_countryName:
      return "C";
    case NID_pkcs9_emailAddress:
      return "E";
    case NID_streetAddress:
      return "STREET";
    case NID_domainComponent:
      return "DC";
    case NID_serialNumber:
      return "SERIALNUMBER";
    case NID_title:
      return "T";
    case NID_givenName:
      return "G";
    case NID_surname:
      return "SN";
    case NID_initials:
      return "I";
    default:
      break;
  }
  std::array<char, 128> oid{};
  const int n = OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), object, 1);
  return "OID." + std::string(oid.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A value as Windows writes it: in double quotes (inner ones doubled) when it holds a character
// that separates or quotes, or starts or ends with a blank.
std::string attribute_value(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  std::string text = n >= 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string();
  OPENSSL_free(utf8);
  const bool quote = text.empty() || text.front() == ' ' || text.back() == ' ' ||
                     text.find_first_of(",+=\"\n<>#;") != std::string::npos;
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Most specific part first; parts of one multi-valued part joined by " + ".
std::string windows_subject(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = count - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (!out.empty()) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += attribute_name(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += attribute_value(X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

// The values of the name's common-name attributes, each as UTF-8 ("" for one that is not text).
std::vector<std::string> common_names(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    out.emplace_back(n >= 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string());
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

std::string_view signature_status_name(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Valid:
      return "Valid";
    case SignatureStatus::UnknownError:
      return "UnknownError";
    case SignatureStatus::NotSigned:
      return "NotSigned";
    case SignatureStatus::HashMismatch:
      return "HashMismatch";
    case SignatureStatus::NotTrusted:
      return "NotTrusted";
    case SignatureStatus::NotSupportedFileFormat:
      return "NotSupportedFileFormat";
  }
  return "UnknownError";
}

std::expected<FileSignature, std::string> LinuxAuthenticode::file_signature(
    const fs::path& file) const {
  FileSignature answer;  // UnknownError
  // Never waits: a FIFO, device, socket or folder in the program's place has no signature to read
  // and answers at once, as does a file larger than any real program.
  auto opened = files::open_outside_file(file);
  if (!opened && opened.error() == files::kNotRegularFileText) return answer;
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(files::os_error_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size > kMaxProgramBytes) return answer;

  auto layout = read_layout(fd.get());
  if (!layout) return std::unexpected(layout.error());
  if (!*layout) {
    answer.status = SignatureStatus::NotSupportedFileFormat;
    return answer;
  }
  const PeLayout& pe = **layout;
  if (pe.cert_offset == 0 && pe.cert_size == 0) {
    answer.status = SignatureStatus::NotSigned;
    return answer;
  }
  answer.status = SignatureStatus::UnknownError;
  const std::uint64_t table_end = std::uint64_t{pe.cert_offset} + pe.cert_size;
  if (pe.cert_offset < pe.cert_entry_at + 8 || table_end > file_size || pe.cert_size < 8 ||
      pe.cert_size > kMaxCertTableBytes) {
    return answer;
  }
  // The first WIN_CERTIFICATE of the table.
  std::vector<unsigned char> table(pe.cert_size);
  auto got = read_at(fd.get(), pe.cert_offset, table.data(), table.size());
  if (!got) return std::unexpected(got.error());
  if (!*got) return answer;
  const std::uint32_t length = le32(&table[0]);
  if (length < 8 || length > table.size() || le16(&table[6]) != kCertTypePkcsSignedData) {
    return answer;
  }
  const unsigned char* der = &table[8];
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7) return answer;
  const auto indirect = read_indirect_data(p7.get());
  if (!indirect) return answer;

  // The signer, named even when the signature fails.
  SignersPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return answer;
  X509* signer = sk_X509_value(signers.get(), 0);
  answer.signer_subject = windows_subject(X509_get_subject_name(signer));
  answer.signer_common_names = common_names(X509_get_subject_name(signer));

  // The image must be the one signed.
  auto digest = image_digest(fd.get(), pe, file_size, indirect->md);
  if (!digest) return std::unexpected(digest.error());
  if (!*digest) return answer;
  if (**digest != indirect->digest) {
    answer.status = SignatureStatus::HashMismatch;
    return answer;
  }

  // The signature over SpcIndirectDataContent (the SEQUENCE's content, as Authenticode signs it).
  BioPtr content(BIO_new_mem_buf(indirect->body, static_cast<int>(indirect->body_size)));
  StorePtr store(X509_STORE_new());
  if (!content || !store) return answer;
  if (PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_NOVERIFY) != 1) {
    answer.status = SignatureStatus::HashMismatch;
    return answer;
  }

  // The signer's chain up to a trusted root, and its right to sign code.
  if (X509_STORE_set_default_paths(store.get()) != 1) return answer;
  for (const fs::path& ca : extra_ca_files_) {
    if (X509_STORE_load_file(store.get(), ca.c_str()) != 1) return answer;
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY) != 1) {
    return answer;
  }
  const bool chain_ok = X509_verify_cert(ctx.get()) == 1;
  const bool code_signing = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
                            (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
  answer.status = chain_ok && code_signing ? SignatureStatus::Valid : SignatureStatus::NotTrusted;
  return answer;
}

const Authenticode& system_authenticode() {
  static const LinuxAuthenticode instance = [] {
    // The demo build also trusts its shop's CA and the test code-signing CA its fixture programs
    // are signed by.
    std::vector<fs::path> extra;
    if (!std::string_view(build::kExtraCaFile).empty()) extra.emplace_back(build::kExtraCaFile);
    if (!std::string_view(build::kCodeSigningCaFile).empty()) {
      extra.emplace_back(build::kCodeSigningCaFile);
    }
    return LinuxAuthenticode(std::move(extra));
  }();
  return instance;
}

}  // namespace vm::platform
