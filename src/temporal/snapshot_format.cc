// Snapshot file bytes: name, header, zstd frame and the checked reader. See snapshot_format.h for
// the layout and invariants.
//
// The reader treats every number in the file as a claim to be checked against the
// bytes actually present (invariant 2): a damaged or hostile file costs at most its
// own size plus one byte of output before it is refused.
#include "temporal/snapshot_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "util/file_descriptor.h"
#include "util/little_endian.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace korvane::temporal {
namespace {

static_assert(kSnapshotHeaderSize == 4 + 2 + 4 + 8 + 8 + 8 + 4);

// Header field offsets (see the layout table in snapshot_format.h).
constexpr size_t kFormatVersionAt = 4;
constexpr size_t kSchemaVersionAt = 6;
constexpr size_t kInstantAt = 10;
constexpr size_t kPayloadLengthAt = 18;
constexpr size_t kPlaintextLengthAt = 26;
constexpr size_t kChecksumAt = 34;

constexpr int kSeqFieldWidth = 19;

// Decompression starts with room for this many times the payload (at least
// kMinDecompressRoom), capped by the declared length + 1, and doubles when full.
// Real snapshots compress by far less than this, so one allocation is the rule.
constexpr uint64_t kExpectedExpansion = 8;
constexpr uint64_t kMinDecompressRoom = uint64_t{1} << 20;

constexpr std::string_view kNotKorvane =
    "not a korvane snapshot, or written before the versioned container existed (0.5.4 "
    "and earlier)";

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

// ---- files and frames -----------------------------------------------------------

struct ZstdCContextFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct ZstdDContextFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// A byte buffer that grows without zero-filling what a read or decompression
// overwrites.
class GrowingBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  void grow_to(size_t capacity, size_t keep) {
    auto next = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (keep > 0) std::memcpy(next.get(), data_.get(), keep);
    data_ = std::move(next);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// Reads into `buffer` from offset `used` until end of file or until `cap` bytes are
// held, growing by doubling. Returns the byte count, or the errno of a failed read.
std::expected<uint64_t, int> read_capped(int fd, GrowingBuffer& buffer, uint64_t used,
                                         uint64_t cap) {
  while (used < cap) {
    if (used == buffer.capacity()) {
      const uint64_t doubled = std::max<uint64_t>(uint64_t{buffer.capacity()} * 2, 4096);
      const uint64_t next =
          std::min<uint64_t>(std::min(doubled, cap), std::numeric_limits<size_t>::max());
      buffer.grow_to(static_cast<size_t>(next), static_cast<size_t>(used));
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buffer.capacity(), cap) - used);
    const ssize_t n = ::read(fd, buffer.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<uint64_t>(n);
  }
  return used;
}

// A snapshot file opened for reading. O_NONBLOCK: a FIFO under a snapshot name must
// not hang a scan (it reads as empty); it changes nothing for regular files.
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

struct Decompressed {
  GrowingBuffer buffer;
  uint64_t size = 0;
};

enum class InflateFault : uint8_t { kSetUp, kDecompress };
struct InflateError {
  InflateFault fault;
  std::string text;
};

// Decompresses `payload`, stopping once `cap` bytes have come out.
std::expected<Decompressed, InflateError> inflate_capped(std::span<const uint8_t> payload,
                                                         uint64_t cap) {
  std::unique_ptr<ZSTD_DCtx, ZstdDContextFree> ctx(ZSTD_createDCtx());
  if (!ctx) {
    return std::unexpected(
        InflateError{InflateFault::kSetUp, "could not allocate a decompression context"});
  }
  // Room that the payload itself can justify, never more than the cap.
  const uint64_t justified = payload.size() > UINT64_MAX / kExpectedExpansion
                                 ? UINT64_MAX
                                 : uint64_t{payload.size()} * kExpectedExpansion;
  uint64_t room = std::max(kMinDecompressRoom, justified);
  room = std::min<uint64_t>(std::min(room, cap), std::numeric_limits<size_t>::max());
  Decompressed out;
  out.buffer.grow_to(static_cast<size_t>(room), 0);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  while (out.size < cap) {
    if (out.size == out.buffer.capacity()) {
      const uint64_t doubled = uint64_t{out.buffer.capacity()} * 2;  // < 2^64: it is allocated
      const uint64_t next =
          std::min<uint64_t>(std::min(doubled, cap), std::numeric_limits<size_t>::max());
      out.buffer.grow_to(static_cast<size_t>(next), static_cast<size_t>(out.size));
    }
    ZSTD_outBuffer dst{out.buffer.data(),
                       static_cast<size_t>(std::min<uint64_t>(out.buffer.capacity(), cap)),
                       static_cast<size_t>(out.size)};
    const size_t hint = ZSTD_decompressStream(ctx.get(), &dst, &in);
    if (ZSTD_isError(hint)) {
      return std::unexpected(InflateError{InflateFault::kDecompress, ZSTD_getErrorName(hint)});
    }
    out.size = dst.pos;
    if (hint == 0 && in.pos == in.size) break;  // the last frame is complete and flushed
    if (in.pos < in.size || dst.pos == dst.size) continue;
    // All input consumed, room left over, and the frame unfinished: it was cut short.
    return std::unexpected(InflateError{InflateFault::kDecompress,
                                        "the payload ends before its zstd frame is complete"});
  }
  return out;
}

Result<MaterializedState> corrupt(const std::string& display, std::string reason) {
  return fail(errors::SnapshotCorrupt{display, std::move(reason)});
}

}  // namespace

// ---- header ---------------------------------------------------------------------

std::array<uint8_t, kSnapshotHeaderSize> encode_snapshot_header(const SnapshotHeader& header) {
  std::array<uint8_t, kSnapshotHeaderSize> out{};
  std::memcpy(out.data(), header.magic.data(), header.magic.size());
  store_le(out.data() + kFormatVersionAt, header.format_version);
  store_le(out.data() + kSchemaVersionAt, header.schema_version);
  store_le(out.data() + kInstantAt, header.instant);
  store_le(out.data() + kPayloadLengthAt, header.payload_length);
  store_le(out.data() + kPlaintextLengthAt, header.plaintext_length);
  store_le(out.data() + kChecksumAt, header.checksum);
  return out;
}

SnapshotHeader decode_snapshot_header(std::span<const uint8_t, kSnapshotHeaderSize> bytes) {
  SnapshotHeader header;
  std::memcpy(header.magic.data(), bytes.data(), header.magic.size());
  header.format_version = load_le<uint16_t>(bytes.data() + kFormatVersionAt);
  header.schema_version = load_le<uint32_t>(bytes.data() + kSchemaVersionAt);
  header.instant = load_le<uint64_t>(bytes.data() + kInstantAt);
  header.payload_length = load_le<uint64_t>(bytes.data() + kPayloadLengthAt);
  header.plaintext_length = load_le<uint64_t>(bytes.data() + kPlaintextLengthAt);
  header.checksum = load_le<uint32_t>(bytes.data() + kChecksumAt);
  return header;
}

uint32_t snapshot_checksum(std::span<const uint8_t, kSnapshotHeaderSize> header,
                           std::span<const uint8_t> payload) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, header.data(), kSnapshotChecksummedHeaderSize);
  crc = crc32_z(crc, payload.data(), payload.size());
  return static_cast<uint32_t>(crc);
}

SnapshotHeader make_snapshot_header(uint64_t instant, std::span<const uint8_t> payload,
                                    uint64_t plaintext_length) {
  SnapshotHeader header;
  header.instant = instant;
  header.payload_length = payload.size();
  header.plaintext_length = plaintext_length;
  header.checksum = snapshot_checksum(encode_snapshot_header(header), payload);
  return header;
}

uint64_t snapshot_header_instant(std::string_view timestamp) {
  const Result<Instant> parsed = parse_timestamp(timestamp);
  if (!parsed || parsed->micros < 0) return 0;
  // Whole seconds times a million plus the sub-second part: for a non-negative count
  // of microseconds that is the count itself.
  return static_cast<uint64_t>(parsed->micros);
}

// ---- names ----------------------------------------------------------------------

std::string snapshot_file_name(int64_t seq) {
  char field[32];
  // printf's zero flag pads after the sign: -5 becomes -000000000000000005.
  std::snprintf(field, sizeof field, "%0*" PRId64, kSeqFieldWidth, seq);
  std::string name(field);
  name.append(kSnapshotSuffix);
  return name;
}

std::optional<int64_t> parse_snapshot_file_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (!is_well_formed_utf8(name)) return std::nullopt;
  if (name.size() <= kSnapshotSuffix.size() || !name.ends_with(kSnapshotSuffix))
    return std::nullopt;
  std::string_view number(name.data(), name.size() - kSnapshotSuffix.size());
  bool negative = false;
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  // Accumulate the magnitude; the negative range is one larger than the positive.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(magnitude);
}

std::string snapshot_path_display(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (is_well_formed_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    const std::optional<Utf8Char> decoded = decode_utf8(std::string_view(bytes).substr(i));
    if (decoded) {
      out.append(bytes, i, decoded->length);
      i += decoded->length;
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    }
  }
  return out;
}

// ---- frame ----------------------------------------------------------------------

std::expected<SnapshotBytes, std::string> compress_snapshot_payload(
    std::span<const uint8_t> plaintext) {
  std::unique_ptr<ZSTD_CCtx, ZstdCContextFree> ctx(ZSTD_createCCtx());
  if (!ctx) return std::unexpected(std::string("could not allocate a compression context"));
  const size_t set =
      ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kSnapshotCompressionLevel);
  if (ZSTD_isError(set)) return std::unexpected(std::string(ZSTD_getErrorName(set)));
  // Room for the usual outcome; grown when a payload compresses worse than that.
  SnapshotBytes out(plaintext.size() / 4 + ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{plaintext.data(), plaintext.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    const size_t remaining = ZSTD_compressStream2(ctx.get(), &dst, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return std::unexpected(std::string(ZSTD_getErrorName(remaining)));
    if (remaining == 0) break;
    out.resize(out.size() + std::max(remaining, out.size() / 2));
    dst.dst = out.data();
    dst.size = out.size();
  }
  out.resize(dst.pos);
  return out;
}

// ---- reader ---------------------------------------------------------------------

Result<MaterializedState> read_snapshot(const std::filesystem::path& path) {
  // Step 1.
  const std::string display = snapshot_path_display(path);
  // Step 2, split: the header first, so that nothing larger than 38 bytes is read or
  // allocated before the file has shown itself to be a snapshot of this build.
  FileDescriptor fd(open_for_reading(path));
  if (fd.get() < 0) return corrupt(display, "could not be read: " + os_error_text(errno));
  GrowingBuffer file;
  file.grow_to(kSnapshotHeaderSize, 0);
  std::expected<uint64_t, int> held = read_capped(fd.get(), file, 0, kSnapshotHeaderSize);
  if (!held) return corrupt(display, "could not be read: " + os_error_text(held.error()));
  // Step 3.
  if (*held < kSnapshotHeaderSize ||
      !std::equal(kSnapshotMagic.begin(), kSnapshotMagic.end(), file.data())) {
    return fail(errors::SnapshotIncompatible{display, std::string(kNotKorvane)});
  }
  const SnapshotHeader header =
      decode_snapshot_header(std::span<const uint8_t, kSnapshotHeaderSize>(file.data(), 38));
  // Step 4.
  if (header.format_version != kSnapshotFormatVersion ||
      header.schema_version != kSnapshotSchemaVersion) {
    return fail(errors::SnapshotIncompatible{
        display, "snapshot is format v" + std::to_string(header.format_version) + "/schema v" +
                     std::to_string(header.schema_version) + "; this build reads format v" +
                     std::to_string(kSnapshotFormatVersion) + "/schema v" +
                     std::to_string(kSnapshotSchemaVersion)});
  }
  // Step 5. A regular file shows its length without being read; anything else is read
  // up to one byte past the declaration, which is enough to tell "too long".
  const auto length_mismatch = [&](uint64_t carried) {
    return corrupt(display, "the header declares " + std::to_string(header.payload_length) +
                                " payload bytes and the file carries " + std::to_string(carried) +
                                ": truncated, or something was appended");
  };
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return corrupt(display, "could not be read: " + os_error_text(errno));
  }
  if (S_ISREG(info.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
    const uint64_t carried = size > kSnapshotHeaderSize ? size - kSnapshotHeaderSize : 0;
    if (carried != header.payload_length) return length_mismatch(carried);
    file.grow_to(static_cast<size_t>(size + 1), kSnapshotHeaderSize);  // real bytes only
  }
  const uint64_t read_cap = header.payload_length > UINT64_MAX - kSnapshotHeaderSize - 1
                                ? UINT64_MAX
                                : kSnapshotHeaderSize + header.payload_length + 1;
  held = read_capped(fd.get(), file, kSnapshotHeaderSize, read_cap);
  if (!held) return corrupt(display, "could not be read: " + os_error_text(held.error()));
  const uint64_t carried = *held - kSnapshotHeaderSize;
  if (carried != header.payload_length) return length_mismatch(carried);
  const std::span<const uint8_t, kSnapshotHeaderSize> header_bytes(file.data(),
                                                                   kSnapshotHeaderSize);
  const std::span<const uint8_t> payload(file.data() + kSnapshotHeaderSize,
                                         static_cast<size_t>(carried));
  // Step 6.
  const uint32_t computed = snapshot_checksum(header_bytes, payload);
  if (computed != header.checksum) {
    return corrupt(display, "checksum mismatch: the header declares " + hex32(header.checksum) +
                                " and the bytes hash to " + hex32(computed));
  }
  // Steps 7 and 8: one byte past the declaration is enough to tell "too long".
  const uint64_t plain_cap =
      header.plaintext_length == UINT64_MAX ? UINT64_MAX : header.plaintext_length + 1;
  std::expected<Decompressed, InflateError> plain = inflate_capped(payload, plain_cap);
  if (!plain) {
    const bool set_up = plain.error().fault == InflateFault::kSetUp;
    return corrupt(display, (set_up ? "zstd rejected it: " : "could not be decompressed: ") +
                                plain.error().text);
  }
  // Step 9.
  if (plain->size != header.plaintext_length) {
    return corrupt(display, "the header declares " + std::to_string(header.plaintext_length) +
                                " plaintext bytes and the payload decompressed to " +
                                std::to_string(plain->size));
  }
  // Step 10.
  std::expected<MaterializedState, std::string> state = decode_materialized_state(
      std::span<const uint8_t>(plain->buffer.data(), static_cast<size_t>(plain->size)));
  if (!state) return corrupt(display, "could not be deserialized: " + state.error());
  // Step 11.
  return std::move(*state);
}

}  // namespace korvane::temporal
