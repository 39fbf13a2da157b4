// Blob addresses over OpenSSL's SHA-256.
#include "blob/blob_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "sql/engine_error.h"

namespace korvane {

Result<std::string> sha256_hex(std::span<const std::byte> bytes) {
  // EVP_MAX_MD_SIZE leaves room for the largest digest OpenSSL produces; `length` receives the
  // count of bytes written, and only 32 passes the check below, as 32 * 2 = 64.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length * 2 != kBlobDigestLength) {
    return fail(sql::engine_other("SHA-256 of a blob failed inside OpenSSL"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The byte 0xa7 gives 'a' (0xa7 >> 4 is 10), then '7'.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

Status validate_blob_digest(std::string_view digest) {
  // The length test also refuses empty text, for which all_of alone would be true.
  if (digest.size() != kBlobDigestLength || !std::ranges::all_of(digest, is_lower_hex)) {
    return fail(errors::InvalidDigest{std::string(digest)});
  }
  return {};
}

}  // namespace korvane
