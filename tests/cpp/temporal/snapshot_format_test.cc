// Snapshot file bytes: names, header, plaintext encoding and the checked reader.
#include "temporal/snapshot_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "support/test_support.h"

namespace korvane::temporal {
namespace {

using korvane::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Checks the snapshot container byte by byte, from file names and the 38-byte header to the
// plaintext encoding and the reader that ties them together. Expected bytes, sizes and checksums
// are worked out here by LeBuilder, formula_size and reference_crc, so an error in the encoder
// cannot confirm itself. Damage tests start from a valid file made by encode_ok and
// file_of_plaintext, change a few bytes, and call fix_checksum when the fault should get past the
// checksum to a later stage. The exact error text then shows which stage refused the file.
constexpr std::string_view kNotKorvane =
    "not a korvane snapshot, or written before the versioned container existed (0.5.4 and "
    "earlier)";

// Little-endian bytes built by hand, independent of the encoder under test.
class LeBuilder {
 public:
  // The lowest byte goes first: 27 becomes 1B followed by seven zero bytes. Returning *this lets a
  // test write a whole record as one chain.
  LeBuilder& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
      bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  LeBuilder& byte(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // A text is its length in bytes as a u64, then the raw bytes with no terminator. Nothing checks
  // for UTF-8 here, so the decoder can be fed invalid texts.
  LeBuilder& text(std::string_view t) {
    u64(t.size());
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Gathers the values most likely to be lost on the way: an empty key, embedded NUL bytes,
// multi-byte UTF-8, a long compressible text, and an edge to a node that does not exist.
MaterializedState rich_state() {
  using namespace std::string_literals;
  MaterializedState state;
  state.seq_anchor = 1234567;
  state.timestamp = "2026-03-01T12:34:56.789012Z";
  state.concepts["alpha"] =
      NodeAttributes{"alpha", "Alpha", "first concept", "minilm", R"({"k":[1,2,{"z":null}]})"};
  state.concepts[""] = NodeAttributes{"", "", "", std::nullopt, "{}"};
  // The s suffix keeps the bytes after \0, where a plain literal would end. The model here is
  // present but empty, which must stay distinct from the absent one above.
  state.concepts["nul\0id"s] =
      NodeAttributes{"nul\0id"s, "t\0t"s, std::string(3000, 'c'), ""s, R"({"a":"\u0000"})"};
  state.concepts["日本語-ünï-🚀"] =
      NodeAttributes{"日本語-ünï-🚀", "Ωmega", "ελληνικά\n", std::nullopt, R"({"é":1})"};
  state.edges = {
      EdgeBelief{"", "alpha", "e", "2020-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z",
                 "main"},
      EdgeBelief{"alpha", "nul\0id"s, "rel\0"s, "2021-01-01T00:00:00.000000Z",
                 "2022-01-01T00:00:00.000000Z", "feature/ü"},
      EdgeBelief{"日本語-ünï-🚀", "missing", "cites", "", "", ""},
  };
  return state;
}

// On failure it records the error and returns no bytes, so later comparisons fail rather than
// touch a missing value.
Bytes encode_ok(const MaterializedState& state) {
  auto bytes = encode_materialized_state(state);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or(Bytes{});
}

// A complete file around `plaintext`, checksum right.
Bytes file_of_plaintext(const Bytes& plaintext) {
  // The plaintext need not be decodable. Lengths and checksum are made to fit whatever is passed,
  // which lets a test carry a fault in the plaintext all the way to the decode stage.
  const auto payload = compress_snapshot_payload(plaintext);
  EXPECT_TRUE(payload.has_value());
  const auto header = encode_snapshot_header(make_snapshot_header(
      snapshot_header_instant("2026-03-01T12:34:56.789012Z"), *payload, plaintext.size()));
  // Sized once and filled: growing it by insert() trips g++ 12's bounds warnings at -O3
  // inside the vector's own reallocation.
  Bytes file(header.size() + payload->size());
  // The inner copy runs first and returns the position just after the header, where the outer one
  // places the payload.
  std::copy(payload->begin(), payload->end(),
            std::copy(header.begin(), header.end(), file.begin()));
  return file;
}

// zlib's CRC over bytes 0..33 and the payload, computed here, not by the code under test.
uint32_t reference_crc(const Bytes& file) {
  // Bytes 34 to 37 hold the checksum itself and are left out, so the result is the same before and
  // after it is stored. The file must have at least 38 bytes; with exactly 38 the second part is
  // empty and changes nothing.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, file.data(), 34);
  crc = crc32(crc, file.data() + 38, static_cast<uInt>(file.size() - 38));
  return static_cast<uint32_t>(crc);
}

// Has to come after the last other change to the file, because any later edit to the header or
// payload makes the checksum wrong again.
void fix_checksum(Bytes& file) {
  const uint32_t crc = reference_crc(file);
  for (int i = 0; i < 4; ++i)
    file[34 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Overwrites in place without a bounds check, so the file must already reach at least eight bytes
// past `at`.
void put_u64(Bytes& file, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    file[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Goes from the highest byte down, shifting as it goes, which undoes put_u64 whatever the byte
// order of the machine.
uint64_t get_u64(const Bytes& file, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | file[at + i];
  return v;
}
uint32_t get_u32(const Bytes& file, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | file[at + i];
  return v;
}

// Eight zero-padded digits, as in the reader's message; "0x", the digits and the terminator take
// 11 of the 16 characters.
std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The format's size formula, spelled out independently of the encoder.
size_t formula_size(const MaterializedState& s) {
  // Seq, timestamp with its length prefix, and concept count. For a state with a 27-byte timestamp
  // and nothing else this gives 51, and the edge count and flag bring the total to 60.
  size_t n = 8 + (8 + s.timestamp.size()) + 8;
  for (const auto& [key, c] : s.concepts) {
    // Five texts with their length prefixes and one tag byte. An absent model costs only the tag,
    // while a present but empty one costs 8 bytes more.
    n += 8 + key.size() + 8 + c.id.size() + 8 + c.title.size() + 8 + c.content.size() + 1 +
         (c.embedding_model ? 8 + c.embedding_model->size() : 0) + 8 + c.extra.size();
  }
  n += 8;
  for (const auto& e : s.edges) {
    // The 48 is six length prefixes of 8 bytes, one for each text of an edge.
    n += 48 + e.source.size() + e.target.size() + e.edge_type.size() + e.valid_from.size() +
         e.valid_to.size() + e.branch.size();
  }
  return n + 1;
}

TEST(SnapshotFormatTest, RichStateRoundTripsThroughPlaintextAndFile) {
  const TempDir dir;
  // Runs with the flag both ways, since it is the last byte and a writer that always stored 0
  // would pass with the default alone.
  for (const bool predates : {false, true}) {
    MaterializedState state = rich_state();
    state.predates_recorded_history = predates;
    const Bytes plaintext = encode_ok(state);
    EXPECT_EQ(plaintext.size(), formula_size(state));
    // The size computed in advance must agree with the bytes really produced, and with the formula
    // above.
    EXPECT_EQ(encoded_materialized_state_size(state), plaintext.size());
    EXPECT_EQ(plaintext.back(), predates ? 1 : 0);

    const auto decoded = decode_materialized_state(plaintext);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, state);

    const auto path = dir.path() / snapshot_file_name(state.seq_anchor);
    write_file(path, file_of_plaintext(plaintext));
    const auto read = read_snapshot(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, state);
  }
}

TEST(SnapshotFormatTest, EmptyStateIsTheSixtyByteExample) {
  MaterializedState state;
  state.timestamp = "2026-01-01T00:00:00.000000Z";
  // Seq, timestamp, no concepts, no edges, flag 0: 8 + 35 + 8 + 8 + 1 bytes.
  const Bytes expected = LeBuilder().u64(0).text(state.timestamp).u64(0).u64(0).byte(0).bytes();
  ASSERT_EQ(expected.size(), 60u);
  // Byte 8 is the low byte of the timestamp's length, 27.
  EXPECT_EQ(expected[8], 0x1B);
  EXPECT_EQ(encode_ok(state), expected);
}

TEST(SnapshotFormatTest, FieldsAreWrittenInDeclarationOrder) {
  // One concept with a model, one without: the tag byte, then the text only when present.
  MaterializedState state;
  // A negative seq is stored as its two's complement bit pattern, so -2 starts with the byte FE.
  state.seq_anchor = -2;
  state.timestamp = "ts";
  // Key and id differ here, and so do the six edge texts, so swapping any two of them would change
  // the bytes.
  state.concepts["k1"] = NodeAttributes{"i1", "T", "C", "m", "{}"};
  state.edges = {EdgeBelief{"s", "t", "y", "f", "u", "b"}};
  LeBuilder one;
  one.u64(static_cast<uint64_t>(-2)).text("ts").u64(1);
  one.text("k1").text("i1").text("T").text("C").byte(1).text("m").text("{}");
  one.u64(1).text("s").text("t").text("y").text("f").text("u").text("b").byte(0);
  EXPECT_EQ(encode_ok(state), one.bytes());

  // Only the model changes, so the second expectation differs from the first in the tag and in the
  // missing text: no empty length prefix may follow a 0 tag.
  state.concepts["k1"].embedding_model.reset();
  LeBuilder none;
  none.u64(static_cast<uint64_t>(-2)).text("ts").u64(1);
  none.text("k1").text("i1").text("T").text("C").byte(0).text("{}");
  none.u64(1).text("s").text("t").text("y").text("f").text("u").text("b").byte(0);
  EXPECT_EQ(encode_ok(state), none.bytes());
}

TEST(SnapshotFormatTest, DecoderTakesTheKeyLetsTheLaterDuplicateWinAndIgnoresTrailingBytes) {
  LeBuilder b;
  b.u64(7).text("2026-01-01T00:00:00.000000Z").u64(2);
  // The map key is stored apart from the id, and the decoder files the concept under the key even
  // though the id differs. Both records use the same key, and the second one replaces the first.
  b.text("key").text("other-id").text("first").text("").byte(0).text("{}");
  b.text("key").text("other-id").text("second").text("").byte(0).text("{}");
  b.u64(0).byte(1);
  Bytes bytes = b.bytes();
  // The decoder stops after the flag and does not insist that the input is used up; a reader of
  // whole files finds surplus bytes by the payload length instead.
  bytes.push_back(0xFF);  // trailing junk
  const auto state = decode_materialized_state(bytes);
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->concepts.size(), 1u);
  EXPECT_EQ(state->concepts.at("key").id, "other-id");
  EXPECT_EQ(state->concepts.at("key").title, "second");
  EXPECT_TRUE(state->predates_recorded_history);
}

TEST(SnapshotFormatTest, DecoderFaults) {
  // These 43 bytes (8 for the seq, 8 for the length, 27 of text) set the offsets below: a count at
  // 43, the first key's length at 51 and its text at 59.
  const auto prefix = [] { return LeBuilder().u64(1).text("2026-01-01T00:00:00.000000Z"); };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string description;
  };
  // The huge counts are far more than could be allocated, so they must lead to an ordinary "ended
  // early" error at the first missing item. The model tag lies at 51 + 9 + 9 + 8 + 8 = 85. Offsets
  // in UTF-8 errors point at the text itself, past its length.
  const std::vector<Case> cases = {
      {"empty", Bytes{}, "input ended early at byte 0: seq_anchor needs 8 bytes, 0 remain"},
      {"huge text length", LeBuilder().u64(1).u64(uint64_t{1} << 62).bytes(),
       "input ended early at byte 16: timestamp needs 4611686018427387904 bytes, 0 remain"},
      {"huge concept count (not reserved)", prefix().u64(uint64_t{1} << 60).bytes(),
       "input ended early at byte 51: concept key needs 8 bytes, 0 remain"},
      {"huge edge count (not reserved)", prefix().u64(0).u64(~uint64_t{0}).bytes(),
       "input ended early at byte 59: edge source needs 8 bytes, 0 remain"},
      {"model tag 2", prefix().u64(1).text("k").text("k").text("").text("").byte(2).bytes(),
       "concept embedding_model tag at byte 85 is 2, not 0 or 1"},
      {"flag 2", prefix().u64(0).u64(0).byte(2).bytes(),
       "predates_recorded_history flag at byte 59 is 2, not 0 or 1"},
      {"missing flag", prefix().u64(0).u64(0).bytes(),
       "input ended early at byte 59: predates_recorded_history needs 1 bytes, 0 remain"},
      {"invalid UTF-8", LeBuilder().u64(1).text("\xC3\x28").bytes(),
       "timestamp at byte 16 is not valid UTF-8"},
      {"overlong UTF-8", prefix().u64(1).text("\xC0\xAF").bytes(),
       "concept key at byte 59 is not valid UTF-8"},
      {"surrogate in edge", prefix().u64(0).u64(1).text("\xED\xA0\x80").bytes(),
       "edge source at byte 67 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto state = decode_materialized_state(c.bytes);
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error(), c.description) << c.name;
  }
}

TEST(SnapshotFormatTest, EncoderRefusesTextsTheDecoderWouldRefuse) {
  MaterializedState state = rich_state();
  // 0xFF can never occur in UTF-8. Refusing it on encoding keeps a save from producing a file that
  // could not be read back.
  state.concepts["alpha"].title = "bad \xFF byte";
  const auto bytes = encode_materialized_state(state);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "concept \"alpha\": title is not valid UTF-8");

  state = rich_state();
  // These are the first two bytes of a three-byte character, so a sequence cut off at the end of
  // the text counts as invalid too.
  state.edges[0].branch = "\xE2\x82";
  ASSERT_FALSE(encode_materialized_state(state).has_value());
}

TEST(SnapshotFormatTest, FileNames) {
  struct NameCase {
    int64_t seq;
    std::string name;
  };
  // The padding aims at 19 characters with the sign included, so -5 gets 18 digits. The smallest
  // int64_t has 19 digits and a sign, and comes out one character longer instead of being cut.
  const NameCase names[] = {
      {42, "0000000000000000042.snap.zst"},
      {0, "0000000000000000000.snap.zst"},
      {-5, "-000000000000000005.snap.zst"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807.snap.zst"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808.snap.zst"},
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(snapshot_file_name(c.seq), c.name) << c.seq;
    EXPECT_EQ(parse_snapshot_file_name(c.name), c.seq) << c.name;
  }

  struct ParseCase {
    std::string path;
    std::optional<int64_t> seq;
  };
  // Parsing is looser than naming: any amount of padding, one leading sign and a directory part
  // are accepted. Spaces, a second sign, other letter case and numbers just outside int64_t are
  // refused rather than clamped. The 0xFF name is written as two literals because the hex escape
  // would otherwise swallow the digits that follow.
  const ParseCase parses[] = {
      {"42.snap.zst", 42},
      {"00042.snap.zst", 42},
      {"/some/dir/0000000000000000042.snap.zst", 42},
      {"-5.snap.zst", -5},
      {"+7.snap.zst", 7},
      {"-0.snap.zst", 0},
      {"x.snap.zst", std::nullopt},
      {".snap.zst", std::nullopt},
      {"+.snap.zst", std::nullopt},
      {"-.snap.zst", std::nullopt},
      {"++1.snap.zst", std::nullopt},
      {"4-2.snap.zst", std::nullopt},
      {" 42.snap.zst", std::nullopt},
      {"42 .snap.zst", std::nullopt},
      {"42.SNAP.ZST", std::nullopt},
      {"42.snap.tmp", std::nullopt},
      {"42.snap.zst.tmp", std::nullopt},
      {"42.zst", std::nullopt},
      {"9223372036854775808.snap.zst", std::nullopt},
      {"-9223372036854775809.snap.zst", std::nullopt},
      {"99999999999999999999999.snap.zst", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"\xFF"
       "42.snap.zst",
       std::nullopt},
  };
  for (const ParseCase& c : parses) {
    EXPECT_EQ(parse_snapshot_file_name(c.path), c.seq) << "path: " << c.path;
  }
}

// The header holds microseconds since 1970 as an unsigned number. Earlier times and text that does
// not parse both become 0, so a 0 alone does not tell which of them the file holds.
TEST(SnapshotFormatTest, HeaderInstant) {
  struct Case {
    std::string timestamp;
    uint64_t instant;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00.000001Z", 1},
      {"2026-01-01T00:00:00.000000Z", 1767225600000000},
      {"2026-01-01T00:00:00Z", 1767225600000000},
      {"9999-12-31T23:59:59.999999Z", 253402300799999999},
      {"1969-12-31T23:59:59.999999Z", 0},
      {"0001-01-01T00:00:00.000000Z", 0},
      {"2024-13-01T00:00:00.000000Z", 0},
      {"not a timestamp", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot_header_instant(c.timestamp), c.instant) << c.timestamp;
  }
}

TEST(SnapshotFormatTest, HeaderLayoutAndChecksum) {
  const Bytes payload = {1, 2, 3, 4, 5};
  // Each byte of the instant is different, so a wrong byte order or a shifted field shows up in
  // the checks below.
  const SnapshotHeader header = make_snapshot_header(0x0102030405060708, payload, 0x1122);
  const auto bytes = encode_snapshot_header(header);
  Bytes file(bytes.begin(), bytes.end());
  file.insert(file.end(), payload.begin(), payload.end());
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "KORV");
  // The version takes two bytes and the schema the next four. Then come the instant, payload
  // length and plaintext length with eight each, and the checksum at 34, which makes 38 in all.
  EXPECT_EQ(file[4], 5);
  EXPECT_EQ(file[5], 0);
  EXPECT_EQ(get_u32(file, 6), 22u);
  EXPECT_EQ(get_u64(file, 10), 0x0102030405060708u);
  EXPECT_EQ(get_u64(file, 18), 5u);
  EXPECT_EQ(get_u64(file, 26), 0x1122u);
  // The checksum covers the payload as well as the 34 header bytes before it, so it is compared on
  // the complete file.
  EXPECT_EQ(get_u32(file, 34), reference_crc(file));
  EXPECT_EQ(decode_snapshot_header(bytes), header);
}

TEST(SnapshotFormatTest, ReadRefusesEveryKindOfDamage) {
  const TempDir dir;
  MaterializedState state = rich_state();
  const Bytes plaintext = encode_ok(state);
  const Bytes good = file_of_plaintext(plaintext);
  // Taken from the intact file, so the length messages can state both the declared and the carried
  // number.
  const uint64_t payload_length = good.size() - 38;
  const uint64_t plain = plaintext.size();
  const auto path = dir.path() / "0000000000000000042.snap.zst";
  const std::string display = path.string();

  // Hand-built plaintexts for the decode-stage cases.
  const auto with_byte = [&](size_t at, uint8_t value) {
    Bytes p = plaintext;
    p[at] = value;
    return p;
  };
  MaterializedState one;
  one.timestamp = "2026-01-01T00:00:00.000000Z";
  one.concepts["c"] = NodeAttributes{"c", "", "", std::nullopt, "{}"};
  const Bytes one_plain = encode_ok(one);
  // 8 for the seq, 35 for the timestamp, 8 for the count, 9 each for the one-letter key and id,
  // and 8 each for the empty title and content: byte 85.
  const size_t tag_at = 8 + 35 + 8 + 9 + 9 + 8 + 8;  // after key, id, title, content

  struct Case {
    std::string name;
    std::function<Bytes()> make;  // the file's bytes
    ErrorKind kind;
    // Receives the damaged bytes because a checksum message quotes both the stored and the
    // computed value, which are known only after the damage is done.
    std::function<std::string(const Bytes&)> reason;  // from the damaged file
  };
  const auto flip = [&](size_t at, uint8_t mask) {
    // `at` and `mask` are captured by value, since the returned lambda outlives this call; `good`
    // lives as long as the test and can be held by reference.
    return [&good, at, mask] {
      Bytes f = good;
      f[at] ^= mask;
      return f;
    };
  };
  const auto fixed = [](std::string text) { return [text](const Bytes&) { return text; }; };
  const auto checksum_reason = [](const Bytes& f) {
    return "checksum mismatch: the header declares " + hex32(get_u32(f, 34)) +
           " and the bytes hash to " + hex32(reference_crc(f));
  };
  // Correcting the checksum lets the false plaintext length get past that check, so it is noticed
  // only when the payload has been decompressed.
  const auto with_plaintext_length = [&](uint64_t declared) {
    return [&good, declared] {
      Bytes f = good;
      put_u64(f, 26, declared);
      fix_checksum(f);
      return f;
    };
  };
  const auto declared_vs = [](uint64_t declared, uint64_t got) {
    return "the header declares " + std::to_string(declared) +
           " plaintext bytes and the payload decompressed to " + std::to_string(got);
  };
  const auto payload_mismatch = [](uint64_t declared, uint64_t carried) {
    return "the header declares " + std::to_string(declared) +
           " payload bytes and the file carries " + std::to_string(carried) +
           ": truncated, or something was appended";
  };
  const auto header_only = [](uint64_t declared_plain) {
    // Cuts the file to its bare header, then makes payload length and checksum agree with that, so
    // the decompressor is handed zero bytes.
    return [declared_plain] {
      Bytes f = file_of_plaintext({});
      f.resize(38);
      put_u64(f, 18, 0);
      put_u64(f, 26, declared_plain);
      fix_checksum(f);
      return f;
    };
  };
  // The cases follow the reader's stages: size and magic, versions, payload length, checksum,
  // decompression, plaintext length, decoding. Flipping a version or payload length bit also
  // breaks the checksum, yet the earlier stage is the one reported. A wrong magic or version
  // counts as incompatible, the rest as corrupt.
  const Case cases[] = {
      {"empty file", [] { return Bytes{}; }, ErrorKind::SnapshotIncompatible,
       fixed(std::string(kNotKorvane))},
      {"37 bytes", [&] { return Bytes(good.begin(), good.begin() + 37); },
       ErrorKind::SnapshotIncompatible, fixed(std::string(kNotKorvane))},
      {"magic bit", flip(0, 0x01), ErrorKind::SnapshotIncompatible,
       fixed(std::string(kNotKorvane))},
      {"format version bit", flip(4, 0x01), ErrorKind::SnapshotIncompatible,
       fixed("snapshot is format v4/schema v22; this build reads format v5/schema v22")},
      {"schema version bit", flip(6, 0x01), ErrorKind::SnapshotIncompatible,
       fixed("snapshot is format v5/schema v23; this build reads format v5/schema v22")},
      {"schema v21",
       [&] {
         Bytes f = good;
         f[6] = 21;
         return f;
       },
       ErrorKind::SnapshotIncompatible,
       fixed("snapshot is format v5/schema v21; this build reads format v5/schema v22")},
      {"payload length bit", flip(18, 0x01), ErrorKind::SnapshotCorrupt,
       fixed(payload_mismatch(payload_length ^ 1, payload_length))},
      {"appended byte",
       [&] {
         Bytes f = good;
         f.push_back(0);
         return f;
       },
       ErrorKind::SnapshotCorrupt, fixed(payload_mismatch(payload_length, payload_length + 1))},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }, ErrorKind::SnapshotCorrupt,
       fixed(payload_mismatch(payload_length, payload_length - 1))},
      {"instant bit", flip(12, 0x10), ErrorKind::SnapshotCorrupt, checksum_reason},
      {"plaintext length bit", flip(26, 0x01), ErrorKind::SnapshotCorrupt, checksum_reason},
      {"checksum bit", flip(35, 0x80), ErrorKind::SnapshotCorrupt, checksum_reason},
      {"payload bit", flip(38 + payload_length / 2, 0x04), ErrorKind::SnapshotCorrupt,
       checksum_reason},
      {"header only, plaintext 0", header_only(0), ErrorKind::SnapshotCorrupt,
       fixed("could not be decompressed: the payload ends before its zstd frame is complete")},
      {"header only, plaintext 60", header_only(60), ErrorKind::SnapshotCorrupt,
       fixed("could not be decompressed: the payload ends before its zstd frame is complete")},
      {"payload not zstd",
       [] {
         Bytes f = file_of_plaintext({});
         f.resize(38);
         const std::string junk = "this is not a zstd frame";
         f.insert(f.end(), junk.begin(), junk.end());
         put_u64(f, 18, junk.size());
         fix_checksum(f);
         return f;
       },
       ErrorKind::SnapshotCorrupt, fixed("could not be decompressed: Unknown frame descriptor")},
      {"frame cut short",
       [&] {
         // With payload length and checksum repaired, only the zstd decoder can notice that the
         // last three bytes of the frame are missing.
         Bytes f(good.begin(), good.end() - 3);
         put_u64(f, 18, f.size() - 38);
         fix_checksum(f);
         return f;
       },
       ErrorKind::SnapshotCorrupt,
       fixed("could not be decompressed: the payload ends before its zstd frame is complete")},
      {"declared one short", with_plaintext_length(plain - 1), ErrorKind::SnapshotCorrupt,
       fixed(declared_vs(plain - 1, plain))},
      {"declared longer", with_plaintext_length(plain + 5), ErrorKind::SnapshotCorrupt,
       fixed(declared_vs(plain + 5, plain))},
      {"declared 2^63", with_plaintext_length(uint64_t{1} << 63), ErrorKind::SnapshotCorrupt,
       fixed(declared_vs(uint64_t{1} << 63, plain))},
      {"declared 2^64-1", with_plaintext_length(~uint64_t{0}), ErrorKind::SnapshotCorrupt,
       fixed(declared_vs(~uint64_t{0}, plain))},
      {"expands far past its declaration",
       [] {
         // 64 MiB of one letter, declared as 10 bytes. The error says 11, because the reader stops
         // as soon as the output passes the declared length instead of expanding it all.
         Bytes f = file_of_plaintext(Bytes(64 << 20, 'a'));
         put_u64(f, 26, 10);
         fix_checksum(f);
         return f;
       },
       ErrorKind::SnapshotCorrupt, fixed(declared_vs(10, 11))},
      {"model tag 2",
       [&] {
         Bytes p = one_plain;
         p[tag_at] = 2;
         return file_of_plaintext(p);
       },
       ErrorKind::SnapshotCorrupt,
       fixed("could not be deserialized: concept embedding_model tag at byte " +
             std::to_string(tag_at) + " is 2, not 0 or 1")},
      {"flag 2", [&] { return file_of_plaintext(with_byte(plain - 1, 2)); },
       ErrorKind::SnapshotCorrupt,
       fixed("could not be deserialized: predates_recorded_history flag at byte " +
             std::to_string(plain - 1) + " is 2, not 0 or 1")},
      {"plaintext cut short",
       [&] { return file_of_plaintext(Bytes(plaintext.begin(), plaintext.end() - 1)); },
       ErrorKind::SnapshotCorrupt,
       fixed("could not be deserialized: input ended early at byte " + std::to_string(plain - 1) +
             ": predates_recorded_history needs 1 bytes, 0 remain")},
      {"invalid UTF-8 in the timestamp", [&] { return file_of_plaintext(with_byte(16, 0xFF)); },
       ErrorKind::SnapshotCorrupt,
       fixed("could not be deserialized: timestamp at byte 16 is not valid UTF-8")},
  };
  for (const Case& c : cases) {
    // Built once and kept, so the expected reason is worked out from the same bytes that were
    // written.
    const Bytes file = c.make();
    write_file(path, file);
    const auto read = read_snapshot(path);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error().message();
    const std::string expected = c.reason(file);
    // The kind was checked above, so these branches only pick the type that gives access to the
    // path and reason.
    if (const auto* e = read.error().as<errors::SnapshotCorrupt>()) {
      EXPECT_EQ(e->path, display) << c.name;
      EXPECT_EQ(e->reason, expected) << c.name;
    } else if (const auto* e = read.error().as<errors::SnapshotIncompatible>()) {
      EXPECT_EQ(e->path, display) << c.name;
      EXPECT_EQ(e->reason, expected) << c.name;
    }
  }
}

TEST(SnapshotFormatTest, ReadCopesWithFilesThatAreNotSnapshots) {
  const TempDir dir;
  const auto fifo = dir.path() / "fifo.snap.zst";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zeros = dir.path() / "zeros.snap.zst";
  // An endless source: the reader has to judge the magic from the first bytes and not try to read
  // to the end of the file.
  std::filesystem::create_symlink("/dev/zero", zeros);
  // A right header in front of 8 GiB of holes: refused by its length, never read.
  const auto sparse = dir.path() / "sparse.snap.zst";
  Bytes header = file_of_plaintext({});
  write_file(sparse, header);
  // Growing the file this way leaves a hole, which takes up almost no disk space, while the
  // reported size is the full 8 GiB.
  std::filesystem::resize_file(sparse, uint64_t{8} << 30);
  // The length of the small payload written above, which the header still declares after the file
  // has grown.
  const uint64_t declared = header.size() - 38;

  struct Case {
    std::string name;
    std::filesystem::path path;
    ErrorKind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", dir.path() / "0000000000000000001.snap.zst", ErrorKind::SnapshotCorrupt,
       "could not be read: No such file or directory"},
      {"directory", dir.path(), ErrorKind::SnapshotCorrupt, "could not be read: Is a directory"},
      {"fifo without a writer (must not hang)", fifo, ErrorKind::SnapshotIncompatible,
       std::string(kNotKorvane)},
      {"endless device", zeros, ErrorKind::SnapshotIncompatible, std::string(kNotKorvane)},
      {"sparse 8 GiB", sparse, ErrorKind::SnapshotCorrupt,
       "the header declares " + std::to_string(declared) + " payload bytes and the file carries " +
           std::to_string((uint64_t{8} << 30) - 38) + ": truncated, or something was appended"},
  };
  for (const Case& c : cases) {
    const auto read = read_snapshot(c.path);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error().message();
    // Checks the full message here, not only the reason: the wording between path and reason
    // depends on the error kind.
    const std::string prefix =
        "snapshot " + c.path.string() +
        (c.kind == ErrorKind::SnapshotCorrupt ? " is damaged: "
                                              : " is not readable by this build: ");
    EXPECT_EQ(read.error().message(), prefix + c.reason) << c.name;
  }
}

TEST(SnapshotFormatTest, DisplayTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(snapshot_path_display("/a/ü/b"), "/a/ü/b");
  // Each invalid byte gets its own replacement character, so two bad bytes become two, and the
  // valid text around them is kept.
  EXPECT_EQ(snapshot_path_display("/a/\xFF\xFE/b"), "/a/\uFFFD\uFFFD/b");
}

}  // namespace
}  // namespace korvane::temporal
