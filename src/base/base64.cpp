/*
 * Base64 through OpenSSL's block functions, which write into a buffer sized in advance.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace vm {

std::string base64_encode(std::string_view bytes) {
  // Each group of three input bytes, partial or not, becomes four characters: 5 bytes give
  // 4*((5+2)/3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view b64) {
  if (b64.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (b64.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' drops one byte: four
  // characters ending "==" give 3, trimmed to 1.
  if (b64.ends_with("==")) {
    size -= 2;
  } else if (b64.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

}  // namespace vm
