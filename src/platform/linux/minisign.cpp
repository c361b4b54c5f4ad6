/*
 * Verifies minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512, where the key and signature
 * files arrive as Base64 of the whole file. decode_base64 unwraps each file and also the Base64
 * lines inside it. read_public_key yields the key id and key that verify_file needs first.
 * verify_file checks the signature file's algorithm and key id, hashes or loads the data, then
 * checks the data signature followed by the global signature over the signature plus the trusted
 * comment. The comment it returns is what names_version inspects.
 */
#include "platform/linux/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.hpp"

namespace vm::platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// How much of a file the prehashed form reads at a time.
constexpr std::size_t kReadPiece = 256 * 1024;

// The shared prefix is what makes every failure produced here contain "signature".
std::unexpected<std::string> fail(std::string_view why) {
  return std::unexpected(fmt::format("update signature: {}", why));
}

// The lines of a file, without their line breaks; a final line break ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Dropping a trailing CR lets CRLF files read like LF ones. For example, "a\r\nb\n" gives
    // {"a", "b"}: a final break adds no empty line, but "a\n\nb" keeps the empty middle line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Ed25519 in OpenSSL is one-shot: the digest is passed as null and the whole message is verified
// at once. Callers always pass a 64-byte signature. Any OpenSSL failure counts as a mismatch.
bool ed25519_verify(const unsigned char (&public_key)[32], const unsigned char* signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  const auto is_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Strict form: the text must be non-empty and a multiple of 4 characters long, so blanks, line
  // breaks and unpadded text all fail.
  if (text.empty() || text.size() % 4 != 0) return std::unexpected("not Base64");
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), is_char)) {
    return std::unexpected("not Base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("not Base64");
  // EVP_DecodeBlock returns whole 3-byte groups, which include the zero bytes from padding. For
  // example, 8 characters ending in one '=' decode to n = 6 and are cut to 5.
  out.resize(static_cast<std::size_t>(n) - pad);  // the padding decodes as zero bytes
  return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return fail("the public key is not Base64");
  const auto lines = lines_of(*file);
  // The file must be exactly an untrusted comment line plus the key line. A final line break is
  // allowed because lines_of adds no empty line for it.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("the public key is not a minisign public-key file");
  }
  auto raw = decode_base64(lines[1]);
  // 42 bytes = 2 for "Ed" + 8 for the key id + 32 for the key, which the copies below slice out.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("the public key is not an Ed25519 minisign key");
  }
  PublicKey key{};
  std::memcpy(key.key_id, raw->data() + 2, 8);
  std::memcpy(key.key, raw->data() + 10, 32);
  return key;
}

namespace {

// A signature file read against the key: its algorithm and key id checked, not yet the data.
struct ReadSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest of the data
  std::string signature;   // the 64 bytes over the data (or its digest)
  std::string trusted;     // the trusted comment
  std::string global;      // Base64 of the signature over `signature` and `trusted`
};

// The signature file must have exactly four lines: untrusted comment, signature, trusted comment,
// global signature. The signature decodes to 74 bytes = 2 for the algorithm + 8 for the key id +
// 64 for the signature.
std::expected<ReadSignature, std::string> read_signature(const PublicKey& key,
                                                         std::string_view base64_signature_file) {
  auto file = decode_base64(base64_signature_file);
  if (!file) return fail("the signature is not Base64");
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not a minisign signature file");
  }
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 74) return fail("the signature line does not read");
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return fail("the signature uses an algorithm this program does not know");
  }
  // The key id is compared before any cryptography, so a signature made with another key gets its
  // own message rather than a mismatch.
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0) {
    return fail("the signature was made with another key");
  }
  return ReadSignature{algorithm == "ED", sig->substr(10, 64),
                       std::string(lines[2].substr(kTrusted.size())), std::string(lines[3])};
}

// Verifies the signature over `message` (the data, or its digest in the prehashed form), then the
// trusted comment; answers the comment.
std::expected<std::string, std::string> verify_message(const PublicKey& key,
                                                       const ReadSignature& read,
                                                       std::string_view message) {
  // The data signature is checked first. The global signature then covers the raw 64 signature
  // bytes followed by the trusted comment, so neither can be swapped without failing.
  if (!ed25519_verify(key.key, reinterpret_cast<const unsigned char*>(read.signature.data()),
                      message)) {
    return fail("the signature does not match the update's bytes");
  }
  auto global = decode_base64(read.global);
  if (!global || global->size() != 64) return fail("the signature's trusted comment is not signed");
  if (!ed25519_verify(key.key, reinterpret_cast<const unsigned char*>(global->data()),
                      read.signature + read.trusted)) {
    return fail("the signature's trusted comment does not verify");
  }
  return read.trusted;
}

// Reads exactly `length` bytes at `offset` into `into`; the error's text otherwise.
std::expected<void, std::string> read_at(int fd, char* into, std::size_t length,
                                         std::uint64_t offset, std::uint64_t size) {
  const auto got = files::read_at(fd, into, length, offset);
  if (!got) {
    return std::unexpected(
        fmt::format("could not read the downloaded update: {}", std::strerror(got.error())));
  }
  // A short read is an error that reports how far it got. For example, reading 100 bytes at offset
  // 0 that returns 60 reports "ended after 60 of 100 bytes".
  if (*got < length) {
    return std::unexpected(
        fmt::format("could not read the downloaded update: it ended after {} of {} bytes",
                    offset + *got, size));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> verify_file(const PublicKey& key,
                                                    std::string_view base64_signature_file, int fd,
                                                    std::uint64_t size) {
  auto read = read_signature(key, base64_signature_file);
  if (!read) return std::unexpected(read.error());
  if (!read->prehashed) {
    // The legacy form signs the data itself, which Ed25519 takes whole.
    if (size > std::numeric_limits<std::size_t>::max()) return fail("the update is too large");
    std::string data(static_cast<std::size_t>(size), '\0');
    if (auto got = read_at(fd, data.data(), data.size(), 0, size); !got) {
      return std::unexpected(got.error());
    }
    return verify_message(key, *read, data);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return fail("the signature's digest could not be computed");
  }
  std::vector<char> buffer(kReadPiece);
  // Reads in 256 KiB pieces. For a 600 KiB file that is 256, 256 and 88 KiB. When size is 0 the
  // loop is skipped and the digest is that of empty input.
  for (std::uint64_t offset = 0; offset < size;) {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size - offset));
    if (auto got = read_at(fd, buffer.data(), length, offset, size); !got) {
      return std::unexpected(got.error());
    }
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), length) != 1) {
      return fail("the signature's digest could not be computed");
    }
    offset += length;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // BLAKE2b-512 always yields 64 bytes, and that size is what the prehashed signature covers.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1 || digest_size != 64) {
    return fail("the signature's digest could not be computed");
  }
  return verify_message(key, *read,
                        std::string_view(reinterpret_cast<const char*>(digest), digest_size));
}

// Scans the comment's words, each separated by spaces or tabs. For example, "timestamp:1
// version:2.0" with "2.0" matches the second word, but "version:2.0.1" does not match "2.0". An
// empty or all-blank comment answers false.
bool names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = fmt::format("version:{}", version);
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

}  // namespace vm::platform::minisign
