// The bytes of one snapshot file: its name, its 38-byte header, the zstd frame around
// the plaintext (snapshot_codec.h), and read_snapshot, the one reader with every check.
//
// Layout (all integers little-endian, no padding):
//   header  offset 0 magic "KORV" | 4 format version u16 | 6 schema version u32 |
//           10 instant u64 (microseconds since 1970, 0 = unknown) | 18 payload length
//           u64 | 26 plaintext length u64 | 34 CRC-32 u32 over bytes 0..33 + payload
//   payload one zstd frame; decompressed, the plaintext encoding of the state.
// Invariants:
//  (1) The header's format and schema versions are those this build reads; never
//      renumber them without a new version.
//  (2) The reader never allocates from a declared size: it reads the header before
//      the rest, reads at most one byte past the declared payload, and decompresses
//      into a buffer that grows as output arrives, cut off one byte past the declared
//      plaintext length (the decoder's own rule is in snapshot_codec.h).
// Pure functions and blocking file reads; safe on any thread. Failures are values:
// read_snapshot returns SnapshotIncompatible or SnapshotCorrupt with a reason.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "schema/migrations.h"
#include "temporal/materialized_state.h"
#include "temporal/snapshot_codec.h"

namespace korvane::temporal {

inline constexpr size_t kSnapshotHeaderSize = 38;
inline constexpr std::array<uint8_t, 4> kSnapshotMagic = {'K', 'O', 'R', 'V'};
inline constexpr uint16_t kSnapshotFormatVersion = 5;
inline constexpr uint32_t kSnapshotSchemaVersion = schema::kCurrentSchemaVersion;  // 22
inline constexpr std::string_view kSnapshotSuffix = ".snap.zst";
inline constexpr int kSnapshotCompressionLevel = 3;
// Bytes 0..33: what the checksum covers ahead of the payload.
inline constexpr size_t kSnapshotChecksummedHeaderSize = 34;

// The 38-byte header as fields; a plain value.
struct SnapshotHeader {
  std::array<uint8_t, 4> magic = kSnapshotMagic;
  uint16_t format_version = kSnapshotFormatVersion;
  uint32_t schema_version = kSnapshotSchemaVersion;
  uint64_t instant = 0;           // microseconds since 1970-01-01T00:00:00Z; 0 = unknown
  uint64_t payload_length = 0;    // compressed bytes after the header
  uint64_t plaintext_length = 0;  // bytes the payload decompresses to
  uint32_t checksum = 0;          // see snapshot_checksum

  friend bool operator==(const SnapshotHeader&, const SnapshotHeader&) = default;
};

std::array<uint8_t, kSnapshotHeaderSize> encode_snapshot_header(const SnapshotHeader& header);
SnapshotHeader decode_snapshot_header(std::span<const uint8_t, kSnapshotHeaderSize> bytes);

// CRC-32 (zlib's) over header bytes 0..33, then the payload. Byte 34..37 are ignored.
uint32_t snapshot_checksum(std::span<const uint8_t, kSnapshotHeaderSize> header,
                           std::span<const uint8_t> payload);

// The header a writer puts in front of `payload`: current versions, the given
// figures, and the checksum over the result.
SnapshotHeader make_snapshot_header(uint64_t instant, std::span<const uint8_t> payload,
                                    uint64_t plaintext_length);

// The header instant of a state's timestamp: microseconds since 1970, or 0 when the
// text does not parse as a timestamp or lies before 1970.
uint64_t snapshot_header_instant(std::string_view timestamp);

// "0000000000000000042.snap.zst": the anchor as a signed decimal, zero-padded to 19
// characters after any minus sign, then the suffix.
std::string snapshot_file_name(int64_t seq);

// The sequence number a snapshot file name carries, or none: the last component must
// be valid UTF-8, end in ".snap.zst" with something before it, and that part must be
// a signed 64-bit decimal (optional single sign, at least one digit, leading zeros
// allowed). Never fails otherwise.
std::optional<int64_t> parse_snapshot_file_name(const std::filesystem::path& path);

// The path as display text: its bytes, with each byte that is not part of well-formed
// UTF-8 replaced by U+FFFD. Used for the `path` field of snapshot errors.
std::string snapshot_path_display(const std::filesystem::path& path);

// One zstd frame at level 3 with no other parameter set; the description is zstd's.
[[nodiscard]] std::expected<SnapshotBytes, std::string> compress_snapshot_payload(
    std::span<const uint8_t> plaintext);

// Reads and checks one snapshot file, in this order: read the file (SnapshotCorrupt),
// size and magic, versions (SnapshotIncompatible), payload length, checksum, zstd set-up,
// decompression, plaintext length, decoding (SnapshotCorrupt). The first failing check
// decides; `path` in the error is snapshot_path_display(path). Blocking file access;
// never repairs or deletes anything.
[[nodiscard]] Result<MaterializedState> read_snapshot(const std::filesystem::path& path);

}  // namespace korvane::temporal
