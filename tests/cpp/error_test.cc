// Tests of DbError rendering and of the text formatters it uses (quoted form, shortest
// floats, durations).
#include "error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "util/format.h"
#include "util/quote.h"

namespace korvane {
namespace {

// Builds one half-open interval, [March, September), asserted against an existing [January, June),
// so the two share March up to June. The seven texts all differ, which makes a swapped pair
// visible in the message. `within_batch` picks the closing clause: false gives "already recorded",
// true gives "this same batch also asserts".
DbError overlapping(bool within_batch) {
  return errors::OverlappingInterval{errors::OverlappingIntervalFields{
      .source_id = "src-1",
      .target_id = "tgt-1",
      .edge_type = "LINKS",
      .valid_from = "2026-03-01T00:00:00.000000Z",
      .valid_to = "2026-09-01T00:00:00.000000Z",
      .existing_from = "2026-01-01T00:00:00.000000Z",
      .existing_to = "2026-06-01T00:00:00.000000Z",
      .within_batch = within_batch,
  }};
}

// Number of code points in well-formed UTF-8.
size_t code_points(std::string_view utf8) {
  size_t n = 0;
  // Counts the bytes that do not have the form 10xxxxxx, since those are continuation bytes. An em
  // dash is E2 80 94: E2 masked with C0 is C0 and counts, while 80 and 94 both mask to 80 and do
  // not, so three bytes make one code point. The cast keeps the test independent of whether plain
  // char is signed. Malformed input would be miscounted, as no sequence is validated.
  for (char c : utf8)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One expected rendering. The kind is stated apart from the error, so an error that reports the
// wrong kind() fails even when its text is right, and the name supplies the third thing to
// compare, the kind's printed name.
struct MessageRow {
  std::string name;  // "<kind name>" or "<kind name>/<case>"
  ErrorKind kind;
  DbError error;
  // The complete text written out by hand instead of being assembled from the fields, so that
  // wording, spacing and quoting are all compared.
  std::string expected;
};

// Every variant at least once, with distinctive field values so that a field rendered
// in the wrong slot shows; further rows for the cases that change the text's shape.
TEST(DbErrorMessage, EveryVariantRendersItsTemplate) {
  // The rows also fix which fields are escaped. Digests, model names in InvalidModelName, branch
  // ids in InvalidBranchId, timestamps in InvalidTimestamp, identifiers in InvalidId and an engine
  // error's file path come out quoted; NotFound shows its text raw, tab included.
  // ArchiveSessionLeaked does both: the marker is quoted where it is described and plain inside
  // the DROP TABLE statement. Engine errors of origin kOpen and kStatement end in the SQLite code,
  // kOther leaves it out. The AsOf values are dereferenced directly because each is given at least
  // one instant, and from_instants returns none just when both are missing.
  const std::vector<MessageRow> rows = {
      {"Engine/open", ErrorKind::Engine,
       errors::Engine{EngineError{EngineError::Origin::kOpen, 14, "sample"}},
       "engine: cannot open database: sample (sqlite error 14)"},
      {"Engine/open_naming_the_file", ErrorKind::Engine,
       errors::Engine{
           EngineError{EngineError::Origin::kOpen, 26, "file is not a database", "/d/k\"b.db"}},
       "engine: cannot open database \"/d/k\\\"b.db\": file is not a database (sqlite error 26)"},
      {"Engine/statement", ErrorKind::Engine,
       errors::Engine{EngineError{EngineError::Origin::kStatement, 2067,
                                  "UNIQUE constraint failed: links.id"}},
       "engine: UNIQUE constraint failed: links.id (sqlite error 2067)"},
      {"Engine/other", ErrorKind::Engine,
       errors::Engine{EngineError{EngineError::Origin::kOther, 0, "sample"}}, "engine: sample"},
      {"Migration", ErrorKind::Migration, errors::Migration{42, "sample-reason"},
       "migration to v42 failed: sample-reason"},
      {"InvalidEdgeType", ErrorKind::InvalidEdgeType, errors::InvalidEdgeType{"bad-type"},
       "invalid edge type bad-type (must match [A-Za-z0-9_:.\\-]+, be at most 64 characters, and "
       "not mix upper and lower case)"},
      {"InvalidKvKey", ErrorKind::InvalidKvKey, errors::InvalidKvKey{"bad key"},
       "invalid kv key bad key (must match [A-Za-z0-9_:./\\-]+, be non-empty, and be at most 256 "
       "characters)"},
      {"InvalidDigest", ErrorKind::InvalidDigest,
       errors::InvalidDigest{"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
       "invalid blob digest \"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\" "
       "(must be 64 lowercase hex characters, as blob_put returns)"},
      {"BlobTooLarge", ErrorKind::BlobTooLarge, errors::BlobTooLarge{4242, 1000},
       "blob of 4242 bytes is over the 1000-byte cap (Tuning::max_blob_bytes)"},
      {"BlobTooLarge/max_u64", ErrorKind::BlobTooLarge,
       errors::BlobTooLarge{18446744073709551615u, 1},
       "blob of 18446744073709551615 bytes is over the 1-byte cap (Tuning::max_blob_bytes)"},
      {"InvalidExtra", ErrorKind::InvalidExtra,
       errors::InvalidExtra{"c1", "expected a JSON object, got an array"},
       "invalid extra for concept c1: expected a JSON object, got an array"},
      {"InvalidExtraPath", ErrorKind::InvalidExtraPath, errors::InvalidExtraPath{"$.a[0]"},
       "invalid extra index path $.a[0] (must be `$.name` or `$.a.b`, with each segment matching "
       "[A-Za-z0-9_]+)"},
      {"SingleOpenViolation", ErrorKind::SingleOpenViolation,
       errors::SingleOpenViolation{"src-1", "tgt-1", "LINKS"},
       "src-1 -> tgt-1 (LINKS) already has an open interval; retire it first"},
      {"NotFound", ErrorKind::NotFound, errors::NotFound{"missing-1"}, "node missing-1 not found"},
      {"NotFound/plain_text_unescaped", ErrorKind::NotFound, errors::NotFound{"a\"b\tc"},
       "node a\"b\x09"
       "c not found"},
      {"DimMismatch", ErrorKind::DimMismatch, errors::DimMismatch{7, 768, "nomic_v1"},
       "embedding dim 7, expected 768 for model nomic_v1"},
      {"InvalidModelName", ErrorKind::InvalidModelName, errors::InvalidModelName{"Bad-Model"},
       "invalid embedding model name \"Bad-Model\": expected [a-z][a-z0-9_]* up to 48 characters"},
      {"ModelNotRegistered", ErrorKind::ModelNotRegistered,
       errors::ModelNotRegistered{"nomic_v1", "embeddings_nomic_v1"},
       "embedding model nomic_v1 is not registered (no embeddings_nomic_v1 table)"},
      {"InvalidBranchId/trailing_blank", ErrorKind::InvalidBranchId,
       errors::InvalidBranchId{"release "},
       "invalid branch id \"release \": expected 1-128 characters, no control characters, no "
       "leading or trailing whitespace"},
      {"UnknownBranch", ErrorKind::UnknownBranch, errors::UnknownBranch{"ghost"},
       "branch ghost is not registered"},
      {"BranchExists", ErrorKind::BranchExists, errors::BranchExists{"main"},
       "branch main already exists"},
      {"BranchNotArchivable", ErrorKind::BranchNotArchivable,
       errors::BranchNotArchivable{
           "abandoned", "concept c1 was minted here and a hot edge on another lineage names it"},
       "branch abandoned cannot be archived: concept c1 was minted here and a hot edge on another "
       "lineage names it"},
      {"BranchArchived", ErrorKind::BranchArchived, errors::BranchArchived{"abandoned", "c1"},
       "concept c1 was minted on branch abandoned, which the ledger has forgotten; an archived "
       "branch stays archived (a fork of its name makes a new branch), so reconstruct answers for "
       "the concept at the instants it held"},
      {"ForkPrecedesParent", ErrorKind::ForkPrecedesParent,
       errors::ForkPrecedesParent{"behind", "ahead", "2026-01-01T00:00:00.000000Z",
                                  "2999-01-01T00:00:00.000000Z"},
       "branch behind would fork from ahead at 2026-01-01T00:00:00.000000Z, before ahead itself "
       "was cut at 2999-01-01T00:00:00.000000Z"},
      {"CrossLineage", ErrorKind::CrossLineage, errors::CrossLineage{"orphan", "main", "alt"},
       "concept orphan belongs to lineage main and alt may not restate it; a branch inherits "
       "concepts"},
      {"BranchMismatch", ErrorKind::BranchMismatch, errors::BranchMismatch{"alt", "other"},
       "view of branch alt was handed a write naming other"},
      {"SubgraphTooLarge", ErrorKind::SubgraphTooLarge, errors::SubgraphTooLarge{4242, 1000},
       "subgraph exceeds budget (4242 > 1000)"},
      {"NegativeEdgeWeight/fraction", ErrorKind::NegativeEdgeWeight,
       errors::NegativeEdgeWeight{"src-1", "tgt-1", -1.5},
       "edge src-1 -> tgt-1 has weight -1.5, which shortest-path analytics cannot use"},
      {"NegativeEdgeWeight/whole", ErrorKind::NegativeEdgeWeight,
       errors::NegativeEdgeWeight{"src-1", "tgt-1", -1.0},
       "edge src-1 -> tgt-1 has weight -1, which shortest-path analytics cannot use"},
      {"NegativeEdgeWeight/seventeen_digits", ErrorKind::NegativeEdgeWeight,
       errors::NegativeEdgeWeight{"src-1", "tgt-1", -(0.1 + 0.2)},
       "edge src-1 -> tgt-1 has weight -0.30000000000000004, which shortest-path analytics cannot "
       "use"},
      {"ReplayCorrupt", ErrorKind::ReplayCorrupt, errors::ReplayCorrupt{4242, "sample-reason"},
       "replay corrupt at seq 4242: sample-reason"},
      {"ReplayCorrupt/negative_seq", ErrorKind::ReplayCorrupt,
       errors::ReplayCorrupt{-7, "sample-reason"}, "replay corrupt at seq -7: sample-reason"},
      {"SnapshotIncompatible", ErrorKind::SnapshotIncompatible,
       errors::SnapshotIncompatible{"sample.snap", "sample-reason"},
       "snapshot sample.snap is not readable by this build: sample-reason"},
      {"SnapshotCorrupt", ErrorKind::SnapshotCorrupt,
       errors::SnapshotCorrupt{"sample.snap", "sample-reason"},
       "snapshot sample.snap is damaged: sample-reason"},
      {"SnapshotWriteFailed", ErrorKind::SnapshotWriteFailed,
       errors::SnapshotWriteFailed{"snapshots/000000000000000042.snap.zst",
                                   "failed to write snapshot bytes: no space left on device"},
       "snapshot snapshots/000000000000000042.snap.zst could not be saved: failed to write "
       "snapshot bytes: no space left on device"},
      {"PayloadVersion", ErrorKind::PayloadVersion, errors::PayloadVersion{9, 2},
       "payload v9 unsupported (max 2)"},
      {"PayloadVersion/seven_of_three", ErrorKind::PayloadVersion, errors::PayloadVersion{7, 3},
       "payload v7 unsupported (max 3)"},
      {"ArchiveViolation", ErrorKind::ArchiveViolation, errors::ArchiveViolation{"links"},
       "physical delete blocked outside archive session (links)"},
      {"ArchiveSessionLeaked", ErrorKind::ArchiveSessionLeaked,
       errors::ArchiveSessionLeaked{"korvane_archive_session"},
       "the archive-session marker table \"korvane_archive_session\" is present as committed "
       "state. While it exists, the delete guards on concepts, links and transaction_log are "
       "disarmed and concept inserts write no transaction_log row. An archive session creates and "
       "drops this table inside one transaction, so it should never be visible here \xE2\x80\x94 "
       "something wrote it outside the write actor. Drop it (DROP TABLE korvane_archive_session) "
       "and audit for deletions and missing log rows since it appeared"},
      {"ArchiveSessionLeaked/quoted_then_plain", ErrorKind::ArchiveSessionLeaked,
       errors::ArchiveSessionLeaked{"odd\"marker"},
       "the archive-session marker table \"odd\\\"marker\" is present as committed state. While it "
       "exists, the delete guards on concepts, links and transaction_log are disarmed and concept "
       "inserts write no transaction_log row. An archive session creates and drops this table "
       "inside one transaction, so it should never be visible here \xE2\x80\x94 something wrote it "
       "outside the write actor. Drop it (DROP TABLE odd\"marker) and audit for deletions and "
       "missing log rows since it appeared"},
      {"AttributeModeUnstated/both", ErrorKind::AttributeModeUnstated,
       errors::AttributeModeUnstated{
           *AsOf::from_instants("2026-02-03T04:05:06.000007Z", "2026-04-05T06:07:08.000009Z")},
       "traversal as_of_valid(2026-02-03T04:05:06.000007Z) with "
       "as_of_recorded(2026-04-05T06:07:08.000009Z) did not state an attribute mode: that topology "
       "would be returned with attributes as they are *now*. Call "
       ".attribute_mode(AttributeMode::AtTime) for attributes as believed at the stated instant, "
       "or .attribute_mode(AttributeMode::Current) to confirm live attributes are intended"},
      {"AttributeModeUnstated/valid", ErrorKind::AttributeModeUnstated,
       errors::AttributeModeUnstated{
           *AsOf::from_instants("2026-02-03T04:05:06.000007Z", std::nullopt)},
       "traversal as_of_valid(2026-02-03T04:05:06.000007Z) did not state an attribute mode: that "
       "topology would be returned with attributes as they are *now*. Call "
       ".attribute_mode(AttributeMode::AtTime) for attributes as believed at the stated instant, "
       "or .attribute_mode(AttributeMode::Current) to confirm live attributes are intended"},
      {"AttributeModeUnstated/recorded", ErrorKind::AttributeModeUnstated,
       errors::AttributeModeUnstated{
           *AsOf::from_instants(std::nullopt, "2026-04-05T06:07:08.000009Z")},
       "traversal as_of_recorded(2026-04-05T06:07:08.000009Z) did not state an attribute mode: "
       "that topology would be returned with attributes as they are *now*. Call "
       ".attribute_mode(AttributeMode::AtTime) for attributes as believed at the stated instant, "
       "or .attribute_mode(AttributeMode::Current) to confirm live attributes are intended"},
      {"DiagnosticConn", ErrorKind::DiagnosticConn,
       errors::DiagnosticConn{"sample.db", "sample-reason"},
       "cannot open sample.db read-only for diagnostics: sample-reason"},
      {"ArchiveWindow/90s", ErrorKind::ArchiveWindow,
       errors::ArchiveWindow{Duration::from_secs(90), "sample-reason"},
       "archive window 90s is unusable: sample-reason"},
      {"ArchiveWindow/90min", ErrorKind::ArchiveWindow,
       errors::ArchiveWindow{Duration::from_secs(90 * 60), "sample-reason"},
       "archive window 5400s is unusable: sample-reason"},
      {"ArchiveWindow/500ms", ErrorKind::ArchiveWindow,
       errors::ArchiveWindow{Duration::from_millis(500), "sample-reason"},
       "archive window 500ms is unusable: sample-reason"},
      {"HalfLifeWithoutInstant", ErrorKind::HalfLifeWithoutInstant,
       errors::HalfLifeWithoutInstant{},
       "a half-life was given without a valid-time instant to measure age          from: decay "
       "ranks a hit by how old what it matched is, and \"old\" is          relative to the instant "
       "the search reads at. State it \xE2\x80\x94          `as_of_valid(t)` on the same search "
       "\xE2\x80\x94 or drop the half-life"},
      {"RecordedInstantUnreachable", ErrorKind::RecordedInstantUnreachable,
       errors::RecordedInstantUnreachable{"2026-02-03T04:05:06.000007Z"},
       "transaction-time instant 2026-02-03T04:05:06.000007Z cannot be answered from the hot log: "
       "rows have been archived out of it and this read has no archive path. Use "
       "korvane::temporal::reconstruct(conn, ts, archive_path, snapshots_dir), which does"},
      {"InvalidTimestamp", ErrorKind::InvalidTimestamp,
       errors::InvalidTimestamp{"not-a-time", "sample-reason"},
       "timestamp \"not-a-time\" is not canonical: sample-reason"},
      {"InvalidTimestamp/control_chars", ErrorKind::InvalidTimestamp,
       errors::InvalidTimestamp{"2024-01-01\n\t", "sample-reason"},
       "timestamp \"2024-01-01\\n\\t\" is not canonical: sample-reason"},
      {"InvalidTimestamp/interval", ErrorKind::InvalidTimestamp,
       errors::InvalidTimestamp{"2024-01-01T00:00:00Z", "sample-reason",
                                errors::InvalidTimestamp::Rule::kInterval},
       "timestamp \"2024-01-01T00:00:00Z\" cannot end this interval: sample-reason"},
      {"InvalidTimestamp/interval_start", ErrorKind::InvalidTimestamp,
       errors::InvalidTimestamp{"9999-12-31T23:59:59.999999Z", "sample-reason",
                                errors::InvalidTimestamp::Rule::kIntervalStart},
       "timestamp \"9999-12-31T23:59:59.999999Z\" cannot start this interval: sample-reason"},
      {"InvalidId", ErrorKind::InvalidId, errors::InvalidId{"bad|id", "sample-reason"},
       "invalid identifier \"bad|id\": sample-reason"},
      {"InvalidId/quote_and_backslash", ErrorKind::InvalidId,
       errors::InvalidId{"a\"b\\c", "sample-reason"},
       "invalid identifier \"a\\\"b\\\\c\": sample-reason"},
      {"InvalidId/empty", ErrorKind::InvalidId, errors::InvalidId{"", "sample-reason"},
       "invalid identifier \"\": sample-reason"},
      {"OverlappingInterval/recorded", ErrorKind::OverlappingInterval, overlapping(false),
       "edge src-1 -> tgt-1 (LINKS): the asserted [2026-03-01T00:00:00.000000Z, "
       "2026-09-01T00:00:00.000000Z) overlaps [2026-01-01T00:00:00.000000Z, "
       "2026-06-01T00:00:00.000000Z), which is already recorded"},
      {"OverlappingInterval/within_batch", ErrorKind::OverlappingInterval, overlapping(true),
       "edge src-1 -> tgt-1 (LINKS): the asserted [2026-03-01T00:00:00.000000Z, "
       "2026-09-01T00:00:00.000000Z) overlaps [2026-01-01T00:00:00.000000Z, "
       "2026-06-01T00:00:00.000000Z), which this same batch also asserts"},
      {"CurrentDrift", ErrorKind::CurrentDrift, errors::CurrentDrift{4242},
       "links_current drift detected: 4242 intervals diverge"},
      {"RebuildFailed", ErrorKind::RebuildFailed, errors::RebuildFailed{4343},
       "rebuild verification failed: 4343 intervals still diverge"},
      {"RebuildInterrupted", ErrorKind::RebuildInterrupted,
       errors::RebuildInterrupted{"sample-reason"}, "chunked rebuild abandoned: sample-reason"},
      {"WriterUnavailable", ErrorKind::WriterUnavailable, errors::WriterUnavailable{},
       "write actor is not running (reopen the Database)"},
      {"WriterDroppedResponder", ErrorKind::WriterDroppedResponder,
       errors::WriterDroppedResponder{}, "write actor dropped the response channel mid-request"},
      {"WriterStopped", ErrorKind::WriterStopped, errors::WriterStopped{"sample-reason"},
       "write actor did not shut down cleanly: sample-reason"},
      {"RecordedAtRegression", ErrorKind::RecordedAtRegression,
       errors::RecordedAtRegression{"2026-01-01T00:00:00.000000Z", "2026-06-01T00:00:00.000000Z"},
       "recorded_at must advance on concept update (got 2026-01-01T00:00:00.000000Z, had "
       "2026-06-01T00:00:00.000000Z)"},
      {"FutureRecordedAt", ErrorKind::FutureRecordedAt,
       errors::FutureRecordedAt{"2065-02-03T04:05:06.000007Z", "2026-02-04T04:05:06.000007Z"},
       "the newest recorded_at in this database is 2065-02-03T04:05:06.000007Z, past the limit "
       "2026-02-04T04:05:06.000007Z. The clock floor is taken from it, so opening would stamp "
       "every later write at or after it \xE2\x80\x94 permanently, since the next open reads those "
       "rows back. Set the future_stamps policy to allow to open it and inspect it; that inherits "
       "the floor rather than repairing it"},
      {"BulkCancelled", ErrorKind::BulkCancelled, errors::BulkCancelled{},
       "the bulk write was cancelled between chunks"},
  };
  // A set, because several kinds have more than one row: the four Engine rows add a single entry.
  std::set<ErrorKind> covered;
  for (const MessageRow& row : rows) {
    // Adds the row's name to a failure below, which would otherwise point at the same line for
    // each row.
    SCOPED_TRACE(row.name);
    // Whole-string equality catches changes that a substring search would pass, such as a lost
    // space or an altered dash. Numbers are part of it: a weight of -1.0 must print as -1, and 90
    // minutes as 5400s.
    EXPECT_EQ(row.error.message(), row.expected);
    EXPECT_EQ(row.error.kind(), row.kind);
    // Cuts the row name at the slash: "Engine/open" gives "Engine". For a name with no slash, find
    // returns npos and substr keeps the whole text, so "Migration" stays as it is. A new row must
    // therefore start with the exact printed name of its kind.
    EXPECT_EQ(error_kind_name(row.kind), row.name.substr(0, row.name.find('/')));
    covered.insert(row.kind);
  }
  // Ties the table to the enum. When a kind is added and kErrorKindCount grows with it, this fails
  // until the table has a row for that kind. A second row for a kind already covered does not make
  // up for the gap.
  EXPECT_EQ(covered.size(), static_cast<size_t>(kErrorKindCount));
  EXPECT_EQ(error_kind_name(ErrorKind::Engine), "Engine");
  // Fixes the last position: the value just below the count must be BulkCancelled. Adding a kind
  // after it means changing this line along with the count.
  EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(kErrorKindCount - 1)), "BulkCancelled");
}

TEST(DbErrorMessage, LongTextsKeepTheirExactBytes) {
  const std::string half_life = DbError(errors::HalfLifeWithoutInstant{}).message();
  // Two em dashes take three bytes each but count as one code point each, so the byte size is
  // larger by 2 * 2 = 4: 276 + 4 = 280. Checking both figures tells a dash replaced by ASCII from
  // a change in the wording.
  EXPECT_EQ(code_points(half_life), 276u);
  EXPECT_EQ(half_life.size(), 280u);  // two em dashes of three bytes each
  // The half-life text contains stretches of exactly ten spaces, which are part of the expected
  // bytes. Tidying the message's white space would break this test and the table row above.
  const std::string ten(10, ' ');
  size_t runs = 0;
  // The search resumes after the ten spaces just found, so one stretch is not counted again from
  // its second space.
  for (size_t at = half_life.find(ten); at != std::string::npos;
       at = half_life.find(ten, at + ten.size())) {
    // The characters on both sides must not be spaces, which makes the run exactly ten long: with
    // eleven, the one after the match would be a space. Reading at - 1 relies on the message not
    // starting with such a run; it starts with a letter. Reading just past the last character is
    // allowed for std::string and yields a NUL.
    EXPECT_NE(half_life[at - 1], ' ');
    EXPECT_NE(half_life[at + ten.size()], ' ');
    ++runs;
  }
  // The runs stand after "age", after "is" and after the first em dash.
  EXPECT_EQ(runs, 3u);

  const std::string em_dash = "\xE2\x80\x94";
  // Placeholder fields are enough here, since the dash belongs to the fixed wording and not to a
  // field.
  for (const DbError& error :
       {DbError(errors::ArchiveSessionLeaked{"m"}), DbError(errors::FutureRecordedAt{"a", "b"})}) {
    SCOPED_TRACE(error_kind_name(error.kind()));
    // Looks for the three UTF-8 bytes with a space on either side, so a dash that was re-encoded,
    // dropped or joined to a word is noticed.
    EXPECT_NE(error.message().find(" " + em_dash + " "), std::string::npos);
  }
}

TEST(DbErrorValue, CopyOfOverlappingIntervalIsIndependent) {
  DbError original = overlapping(false);
  DbError copy = original;
  // Starts with the other `within_batch` value, so its text differs from the original's. If the
  // assignment did nothing, the later message check would fail.
  DbError assigned = overlapping(true);
  assigned = original;
  // Compares the addresses of the two records, not their contents, which are equal at this point.
  // Different addresses mean the copy constructor made a record of its own.
  EXPECT_NE(&*original.as<errors::OverlappingInterval>()->fields,
            &*copy.as<errors::OverlappingInterval>()->fields);
  // The same check for copy assignment, which is a separate path from copy construction.
  EXPECT_NE(&*original.as<errors::OverlappingInterval>()->fields,
            &*assigned.as<errors::OverlappingInterval>()->fields);

  // Taken while the original still has its first value; after the next line it would render the
  // within-batch wording.
  const std::string expected = original.message();
  original = overlapping(true);  // frees the original's record
  // If the copy shared its record with the original, it would now show the other wording or read
  // freed memory.
  EXPECT_EQ(copy.message(), expected);
  EXPECT_EQ(assigned.message(), expected);
  // `copy` is given up here and not read again. The moved-to value must carry the full text.
  DbError moved = std::move(copy);
  EXPECT_EQ(moved.message(), expected);
  // Checked once more after the move, because taking the record out of `copy` must not disturb the
  // one `assigned` holds.
  EXPECT_EQ(assigned.message(), expected);
}

// Presence alone decides the form. With neither instant there is no AsOf at all, with one the text
// names that axis, and with both the valid-time part comes first, joined by "with".
TEST(AsOf, FromInstantsPicksTheFormByWhatIsGiven) {
  struct Row {
    const char* name;
    std::optional<std::string_view> valid;
    std::optional<std::string_view> recorded;
    std::optional<std::string> rendered;  // none: no AsOf
  };
  // The last row gives two empty strings. They still count as given, so the result is the two-part
  // form with empty parentheses, not a missing AsOf. The one-letter texts also show that
  // from_instants does not validate timestamps.
  const Row rows[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"valid", "V", std::nullopt, "as_of_valid(V)"},
      {"recorded", std::nullopt, "R", "as_of_recorded(R)"},
      {"both", "V", "R", "as_of_valid(V) with as_of_recorded(R)"},
      {"empty_texts_still_count", "", "", "as_of_valid() with as_of_recorded()"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<AsOf> as_of = AsOf::from_instants(row.valid, row.recorded);
    // Fatal, so the comparison inside the `if` cannot dereference an empty `rendered`: past this
    // point both are present or both are absent.
    ASSERT_EQ(as_of.has_value(), row.rendered.has_value());
    if (as_of) {
      EXPECT_EQ(as_of->render(), *row.rendered);
    }
  }

  std::string valid = "2026-02-03T04:05:06.000007Z";
  const std::optional<AsOf> as_of = AsOf::from_instants(valid, std::nullopt);
  // Overwrites the characters in place at the same length, so the string has no need to move to a
  // new buffer. An AsOf that had kept a view of the caller's text would now read x's.
  valid.assign(valid.size(), 'x');  // the AsOf holds its own copy
  // Guards the two reads below, which would otherwise go through an empty optional.
  ASSERT_TRUE(as_of);
  // With the recorded instant missing, the form must be the valid-time one, whatever the text is.
  EXPECT_EQ(as_of->form, AsOf::Form::kValid);
  EXPECT_EQ(as_of->valid, "2026-02-03T04:05:06.000007Z");
}

TEST(QuoteText, EscapesWhatAReaderCouldNotSee) {
  struct Row {
    const char* name;
    // A std::string and not a C string, because some inputs contain NUL. Those rows pass an
    // explicit length, as in std::string("a\0b", 3); without it the input would stop after "a".
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"tab_cr_lf_nul", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"nul_inside", std::string("a\0b", 3), R"("a\0b")"},
      {"other_c0_and_del", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"c1_control", "\xC2\x85", R"("\u{85}")"},
      {"space_stays_nbsp_escaped", "a b\xC2\xA0", R"("a b\u{a0}")"},
      {"soft_hyphen", "co\xC2\xADop", R"("co\u{ad}op")"},
      {"combining_acute", "e\xCC\x81", R"("e\u{301}")"},
      {"zero_width_joiner",
       "a\xE2\x80\x8D"
       "b",
       R"("a\u{200d}b")"},
      {"zero_width_non_joiner", "\xE2\x80\x8C", R"("\u{200c}")"},
      {"line_separator", "\xE2\x80\xA8", R"("\u{2028}")"},
      {"bidi_override", "\xE2\x80\xAE", R"("\u{202e}")"},
      {"byte_order_mark", "\xEF\xBB\xBF", R"("\u{feff}")"},
      {"variation_selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},
      {"unassigned", "\xCD\xB8", R"("\u{378}")"},
      {"noncharacter", "\xEF\xBF\xBF", R"("\u{ffff}")"},
      {"private_use", "\xEE\x80\x80", R"("\u{e000}")"},
      {"tag_character", "\xF3\xA0\x80\x81", R"("\u{e0001}")"},
      {"letters_unchanged", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"emoji_and_replacement_char_unchanged", "\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"invalid_lead_byte",
       "a\xFF"
       "b",
       R"("a\u{fffd}b")"},
      {"stray_continuation", "\x80", R"("\u{fffd}")"},
      {"truncated_sequence_then_ascii",
       "\xE6\x97"
       "a",
       R"("\u{fffd}\u{fffd}a")"},
      {"truncated_at_end", "\xF0\x9F\x98", R"("\u{fffd}\u{fffd}\u{fffd}")"},
      {"overlong", "\xC0\xAF", R"("\u{fffd}\u{fffd}")"},
      {"encoded_surrogate", "\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
      {"past_max_code_point", "\xF4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote_text(row.input), row.expected);
  }

  // The output starts non-empty to show that append_quoted adds to the end and leaves what is
  // already there. Message builders depend on this when they quote a field in the middle of a
  // sentence.
  std::string out = "x=";
  append_quoted(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

// Two properties are checked together: the text has just enough digits to read back as the same
// double, and it is written without an exponent, however long that makes it.
TEST(FormatFloatShortest, PositionalShortestRoundTrip) {
  struct Row {
    const char* name;
    double value;
    std::string expected;
  };
  // 0.1 + 0.2 is not the double nearest to 0.3, so it needs all seventeen digits. The largest
  // double is seventeen digits followed by 292 zeros, 309 in total, and the smallest subnormal has
  // 323 zeros after the point before its 5, so a caller or buffer must allow for several hundred
  // characters. Whole values carry no ".0", and negative zero keeps its sign.
  const Row rows[] = {
      {"minus_one", -1.0, "-1"},
      {"minus_two", -2.0, "-2"},
      {"minus_half", -0.5, "-0.5"},
      {"zero", 0.0, "0"},
      {"negative_zero", -0.0, "-0"},
      {"seventeen_digits", 0.1 + 0.2, "0.30000000000000004"},
      {"mixed", -123.456, "-123.456"},
      {"whole_with_zeros", 1500.0, "1500"},
      {"large_expanded", 1e21, "1000000000000000000000"},
      {"small_expanded", 1e-7, "0.0000001"},
      {"small_digits", -1.25e-5, "-0.0000125"},
      {"max", std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {"min_subnormal", std::numeric_limits<double>::denorm_min(),
       "0." + std::string(323, '0') + "5"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"inf", std::numeric_limits<double>::infinity(), "inf"},
      {"minus_inf", -std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = format_float_shortest(row.value);
    EXPECT_EQ(text, row.expected);
    // NaN and the infinities are compared by text alone. A NaN read back from text need not have
    // the same bits as the one that was formatted.
    if (std::isfinite(row.value)) {
      const double back = std::strtod(text.c_str(), nullptr);
      // Compares bits instead of using ==, because 0.0 == -0.0 is true and a lost minus sign on
      // zero would go unnoticed.
      EXPECT_EQ(std::memcmp(&back, &row.value, sizeof back), 0) << text;
    }
  }
}

// Seconds are the largest unit, so 90 minutes is 5400s and a day is 86400s. Below one second the
// text moves to milliseconds, then microseconds, then nanoseconds, taking the largest unit in
// which the whole part is not zero.
TEST(FormatDuration, LargestFittingUnit) {
  struct Row {
    const char* name;
    Duration duration;
    std::string expected;
  };
  // The fraction is exact, with trailing zeros dropped: 1500 ms gives 1.5s, while one second plus
  // one nanosecond needs nine places, 1.000000001s. The two-field form of Duration is seconds and
  // then nanoseconds. UINT64_MAX seconds must print in full, which rules out converting to a
  // 64-bit count of nanoseconds first, as that would overflow. 999 ns stays in nanoseconds and
  // 2500 ns becomes 2.5 microseconds. The micro sign is two UTF-8 bytes, C2 B5, so byte length and
  // visible width differ. A zero duration falls through to the smallest unit, 0ns.
  const Row rows[] = {
      {"ninety_minutes", Duration::from_secs(90 * 60), "5400s"},
      {"one_day", Duration::from_secs(86400), "86400s"},
      {"one_and_a_half_s", Duration::from_millis(1500), "1.5s"},
      {"one_ns_past_a_second", Duration{1, 1}, "1.000000001s"},
      {"max_seconds", Duration{UINT64_MAX, 0}, "18446744073709551615s"},
      {"five_hundred_ms", Duration::from_millis(500), "500ms"},
      {"one_and_a_half_ms", Duration::from_micros(1500), "1.5ms"},
      {"ms_with_ns", Duration::from_nanos(1'000'001), "1.000001ms"},
      {"one_us", Duration::from_micros(1), "1\xC2\xB5s"},
      {"2500ns", Duration::from_nanos(2500), "2.5\xC2\xB5s"},
      {"999ns", Duration::from_nanos(999), "999ns"},
      {"zero", Duration{}, "0ns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_duration(row.duration), row.expected);
  }
}

}  // namespace
}  // namespace korvane
