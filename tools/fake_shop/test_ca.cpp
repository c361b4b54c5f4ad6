// The fake shop's test CA: a fresh CA and a server certificate for 127.0.0.1 and localhost, made
// with OpenSSL at every start. Clients under test trust "ca.pem" and nothing else.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fake_shop/fake_shop.hpp"

namespace vm::fake_shop {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so every handle below is released on
// each early return without a free call at every exit.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Thirty days in seconds. With the one-hour backdating in make_certificate, a certificate is valid
// from an hour before it was made until 30 days after.
constexpr long kValidSeconds = 30L * 24 * 3600;

// Builds one extension from OpenSSL's text form, such as "critical,CA:TRUE", and appends it. The
// context names the issuer so that "keyid:always" can take the issuer's key identifier, and names
// the subject so that "hash" can hash this certificate's own public key. The result is false if
// the text does not parse or the append fails.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, signed by `issuer` with `issuer_key` (itself when
// both are null), with the given extensions.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         std::initializer_list<std::pair<int, const char*>> extensions) {
  CertPtr cert(X509_new());
  BnPtr serial(BN_new());
  // A fresh random serial below 2^63 is used each time because the CA itself is new at every
  // start. notBefore is set an hour back, so a client whose clock runs a little behind still
  // accepts the certificate.
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Velmora Fake Shop");
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return nullptr;
  }
  // With no issuer the certificate signs itself: its issuer name becomes its own subject and `key`
  // signs it. The CA is made this way.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  // Extensions are added after the names and before signing, because the signature covers them.
  // The first extension that fails makes the whole certificate fail.
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(cert.get(), signer, nid, value)) return nullptr;
  }
  // X509_sign returns the signature's length, so only 0 or less means failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Runs `write` against a memory BIO and copies out what it wrote. A failed BIO or write gives an
// empty string, which the caller treats as failure.
template <typename Write>
std::string to_pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Written whole to a sibling, then renamed over the target.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const std::string& text, mode_t mode) {
  // The temporary file is a sibling in the same directory, so the rename stays on one file system
  // and replaces the target in one step. A reader sees either the old file whole or the new one
  // whole.
  const std::filesystem::path tmp = path.string() + ".tmp";
  // The mode given at creation is masked by the umask and has no effect when the temporary already
  // exists. That is why fchmod sets it again after writing.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop runs until everything is out. EINTR is
  // retried, and a zero return counts as an error.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close, because close may change it.
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  std::error_code ec;
  // If the rename fails, the temporary file is left behind and the target is unchanged.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

// Makes a new CA and a server certificate it signs, then writes the server key (0600) followed by
// the two certificates (0644). It stops at the first failure, so files written before it may
// already have been replaced.
std::expected<CertificateFiles, std::string> write_test_certificates(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));

  // Two independent P-256 EC keys, one for the CA and one for the server.
  KeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  KeyPtr server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !server_key) return std::unexpected("could not make the test keys");

  // Self-signed, and marked as a CA that may sign certificates and CRLs.
  CertPtr ca = make_certificate(ca_key.get(), "Velmora Fake Shop Test CA", nullptr, nullptr,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected("could not make the test CA");
  CertPtr server = make_certificate(
      server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
      {{NID_basic_constraints, "critical,CA:FALSE"},
       {NID_key_usage, "critical,digitalSignature"},
       {NID_ext_key_usage, "serverAuth"},
       {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:downloads.velmora.shop"},
       {NID_subject_key_identifier, "hash"},
       {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected("could not make the server certificate");

  const std::string ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  const std::string cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  const std::string key_pem = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // to_pem signals failure with an empty string, and a real PEM is never empty.
  if (ca_pem.empty() || cert_pem.empty() || key_pem.empty()) {
    return std::unexpected("could not write the certificates as PEM");
  }

  CertificateFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  for (const auto& [path, text, mode] : {std::tuple{files.key, key_pem, mode_t{0600}},
                                         std::tuple{files.certificate, cert_pem, mode_t{0644}},
                                         std::tuple{files.ca, ca_pem, mode_t{0644}}}) {
    if (auto written = write_file(path, text, mode); !written) {
      return std::unexpected(written.error());
    }
  }
  return files;
}

namespace {

// Lower-case hex, two characters per byte with the high nibble first: the byte 0xA5 gives "a5".
std::string hex_of(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The SHA-256 of the bytes `fill` gives, a buffer at a time: it fills the buffer and answers how
// many bytes it put there (fewer than the buffer at the end), or none after a failure.
std::string sha256_of_pieces(
    const std::function<std::optional<std::size_t>(std::vector<char>&)>& fill) {
  // Hashes in 1 MiB buffers. A fill shorter than the buffer ends the loop, so input that is an
  // exact multiple of 1 MiB takes one more call returning 0, which adds nothing. Empty input
  // hashes to the digest of nothing, and a failed fill or setup gives an empty string.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::optional<std::size_t> n = fill(buffer);
    if (!n) return {};
    if (*n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    if (*n < buffer.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex_of(digest, size);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot digest for bytes already in memory, with no buffering.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_of(digest, size);
}

std::string sha256_file_hex(const std::filesystem::path& file) {
  // The "e" in the mode is glibc's close-on-exec flag. A file that cannot be opened gives an empty
  // string.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) return {};
  return sha256_of_pieces([&](std::vector<char>& buffer) -> std::optional<std::size_t> {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    // A short read is normal at the end of the file. Only a stream error becomes a failure, and
    // then the whole result is empty.
    if (n < buffer.size() && std::ferror(in.get())) return std::nullopt;
    return n;
  });
}

// The hash of `count` zero bytes, computed without holding them all at once. `left` lives across
// fills: for 2.5 MiB the fills give 1 MiB, then 1 MiB, then 0.5 MiB, and the short last fill ends
// the loop.
std::string sha256_zeros_hex(std::uint64_t count) {
  std::uint64_t left = count;
  return sha256_of_pieces([&](std::vector<char>& buffer) -> std::optional<std::size_t> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::fill_n(buffer.begin(), n, '\0');
    left -= n;
    return n;
  });
}

// Hex of `bytes` random bytes from OpenSSL's generator, so the result is twice as long: 16 bytes
// give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    std::abort();  // no randomness: nothing the shop hands out could be trusted
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace vm::fake_shop
