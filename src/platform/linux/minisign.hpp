#pragma once
// Verification of minisign signatures (Ed25519) with OpenSSL: the public-key file and the
// signature file as the `minisign` command writes them, each carried as Base64 of the whole file.
//
// Both the prehashed form ("ED": the signature is over the BLAKE2b-512 digest of the data) and
// the legacy form ("Ed": over the data itself) verify. The key id of the signature must be the
// key's; the global signature over the signature and the trusted comment must verify too, so the
// trusted comment is as signed. Every failure's text contains "signature".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vm::platform::minisign {

struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[32];
};

// Strict Base64 (the standard alphabet, padded, no blanks); none for any other text.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// Reads a public key from Base64 of its two-line file.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);

// Verifies the `size` bytes of the file open at `fd` against Base64 of a signature file; answers
// the trusted comment (the text after "trusted comment: ") once everything verified. The file is
// read (never mapped, so a file that shrinks meanwhile is an error, not a fault): the prehashed
// form hashes it piece by piece; the legacy form, whose signature covers the data itself, takes
// the whole file into memory. Failures to read the file say "could not read the downloaded
// update" instead of "signature".
std::expected<std::string, std::string> verify_file(const PublicKey& key,
                                                    std::string_view base64_signature_file, int fd,
                                                    std::uint64_t size);

// Whether a trusted comment names `version`: one of its blank- or tab-separated words is exactly
// "version:" followed by it.
bool names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace vm::platform::minisign
