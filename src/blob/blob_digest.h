// Blob addresses: the SHA-256 of the bytes as 64 lower-case hexadecimal characters,
// the text hashlib.sha256(data).hexdigest() prints, and the check that a text is one.
//
// Upper-case hexadecimal is not an address: it is refused, not folded, because it is
// not what blob_put returns and the reference scan (blob_ref_scanner.h) would never
// find it in a payload.
// Threading: pure functions.
// Failure: validate_blob_digest returns InvalidDigest carrying the offered text;
// sha256_hex fails (Engine) only when OpenSSL cannot allocate its digest context.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane {

inline constexpr size_t kBlobDigestLength = 64;

// The address of `bytes` (OpenSSL's SHA-256, rendered high nibble first).
// Failure: Engine (OpenSSL refused the digest).
[[nodiscard]] Result<std::string> sha256_hex(std::span<const std::byte> bytes);

// True for a lower-case hexadecimal byte: 0-9 or a-f.
constexpr bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Exactly 64 bytes of 0-9a-f. Failure: InvalidDigest(digest).
[[nodiscard]] Status validate_blob_digest(std::string_view digest);

}  // namespace korvane
