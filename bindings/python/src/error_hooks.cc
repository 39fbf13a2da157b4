// Sample errors for the test hooks (error_hooks.h). The samples are distinctive
// rather than plausible, so that a test can tell the right field from any field.
#include "error_hooks.h"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "error.h"
#include "error_mapping.h"
#include "util/quote.h"

namespace korvane::python {
namespace {

// Ties a variant's name to a builder of its sample. The table's length is kErrorKindCount, so one
// entry too many stops the build, but a missing one would leave a last entry with an empty name
// and a null builder; a new variant therefore needs its row here.
struct Sample {
  // Compared byte for byte with the name the test passes, so case matters.
  std::string_view name;
  // A plain function pointer, which the captureless lambdas below convert to. Each call builds a
  // fresh error, because raising one consumes it.
  DbError (*make)();
};

// Shared by the variants whose reason is free text, so a test can expect one known string in
// `reason`.
constexpr std::string_view kReason = "sample-reason";

// The names table, in its own order.
const std::array<Sample, kErrorKindCount> kSamples = {{
    {"Engine",
     []() -> DbError {
       // The Engine mapping sets no attributes of its own, so this sample shows only through the
       // exception's class, its message and `written`.
       return errors::Engine{EngineError{EngineError::Origin::kOpen, SQLITE_CANTOPEN, "sample"}};
     }},
    {"Migration",
     []() -> DbError {
       return errors::Migration{42, std::string(kReason)};
     }},
    {"InvalidEdgeType", []() -> DbError { return errors::InvalidEdgeType{"bad-type"}; }},
    {"InvalidKvKey", []() -> DbError { return errors::InvalidKvKey{"bad key"}; }},
    {"InvalidDigest",
     []() -> DbError {
       // SHA-256 of empty input, in upper case (refused: digests are lower case).
       return errors::InvalidDigest{
           "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"};
     }},
    {"BlobTooLarge",
     []() -> DbError {
       // The two numbers differ so that a mapping which swapped `size` and `max` would be noticed.
       return errors::BlobTooLarge{4242, 1000};
     }},
    {"InvalidExtra",
     []() -> DbError {
       return errors::InvalidExtra{"c1", "expected a JSON object, got an array"};
     }},
    {"InvalidExtraPath", []() -> DbError { return errors::InvalidExtraPath{"$.a[0]"}; }},
    {"SingleOpenViolation",
     []() -> DbError {
       return errors::SingleOpenViolation{"src-1", "tgt-1", "LINKS"};
     }},
    {"NotFound", []() -> DbError { return errors::NotFound{"missing-1"}; }},
    {"DimMismatch",
     []() -> DbError {
       return errors::DimMismatch{7, 768, "nomic_v1"};
     }},
    {"InvalidModelName", []() -> DbError { return errors::InvalidModelName{"Bad-Model"}; }},
    {"InvalidBranchId", []() -> DbError { return errors::InvalidBranchId{"release "}; }},
    {"UnknownBranch", []() -> DbError { return errors::UnknownBranch{"ghost"}; }},
    {"BranchExists", []() -> DbError { return errors::BranchExists{"main"}; }},
    {"BranchNotArchivable",
     []() -> DbError {
       return errors::BranchNotArchivable{
           "abandoned", "concept c1 was minted here and a hot edge on another lineage names it"};
     }},
    {"BranchArchived",
     []() -> DbError {
       return errors::BranchArchived{"abandoned", "c1"};
     }},
    {"ForkPrecedesParent",
     []() -> DbError {
       // The instants fit the error's meaning: the branch forks in 2026, long before its parent's
       // own fork in 2999.
       return errors::ForkPrecedesParent{"behind", "ahead", "2026-01-01T00:00:00.000000Z",
                                         "2999-01-01T00:00:00.000000Z"};
     }},
    {"CrossLineage",
     []() -> DbError {
       return errors::CrossLineage{"shared", "main", "alt"};
     }},
    {"BranchMismatch",
     []() -> DbError {
       return errors::BranchMismatch{"alt", "other"};
     }},
    {"ModelNotRegistered",
     []() -> DbError {
       return errors::ModelNotRegistered{"nomic_v1", "embeddings_nomic_v1"};
     }},
    {"SubgraphTooLarge",
     []() -> DbError {
       return errors::SubgraphTooLarge{4242, 1000};
     }},
    {"NegativeEdgeWeight",
     []() -> DbError {
       // Minus 1.5 has an exact binary form, so a test may compare the `weight` attribute with
       // plain equality.
       return errors::NegativeEdgeWeight{"src-1", "tgt-1", -1.5};
     }},
    {"ReplayCorrupt",
     []() -> DbError {
       return errors::ReplayCorrupt{4242, std::string(kReason)};
     }},
    {"SnapshotIncompatible",
     []() -> DbError {
       // Holds the same path and reason as the SnapshotCorrupt sample, so the two can be told
       // apart only by class and message, not by attributes.
       return errors::SnapshotIncompatible{"sample.snap", std::string(kReason)};
     }},
    {"SnapshotCorrupt",
     []() -> DbError {
       return errors::SnapshotCorrupt{"sample.snap", std::string(kReason)};
     }},
    {"SnapshotWriteFailed",
     []() -> DbError {
       return errors::SnapshotWriteFailed{
           "snapshots/000000000000000042.snap.zst",
           "failed to write snapshot bytes: no space left on device"};
     }},
    {"PayloadVersion",
     []() -> DbError {
       return errors::PayloadVersion{9, 2};
     }},
    {"ArchiveViolation", []() -> DbError { return errors::ArchiveViolation{"links"}; }},
    {"AttributeModeUnstated",
     []() -> DbError {
       // The kBoth form fills both attributes; with either single form the mapping would leave one
       // of them None. The two instants differ, so a swap shows.
       return errors::AttributeModeUnstated{
           AsOf{AsOf::Form::kBoth, "2026-02-03T04:05:06.000007Z", "2026-04-05T06:07:08.000009Z"}};
     }},
    {"RecordedInstantUnreachable",
     []() -> DbError { return errors::RecordedInstantUnreachable{"2026-02-03T04:05:06.000007Z"}; }},
    {"HalfLifeWithoutInstant", []() -> DbError { return errors::HalfLifeWithoutInstant{}; }},
    {"FutureRecordedAt",
     []() -> DbError {
       return errors::FutureRecordedAt{"2065-02-03T04:05:06.000007Z",
                                       "2026-02-04T04:05:06.000007Z"};
     }},
    {"DiagnosticConn",
     []() -> DbError {
       return errors::DiagnosticConn{"sample.db", std::string(kReason)};
     }},
    {"ArchiveWindow",
     []() -> DbError {
       // The one sample holding a Duration: its 90 seconds reach Python as a timedelta, not as a
       // number.
       return errors::ArchiveWindow{Duration::from_secs(90), std::string(kReason)};
     }},
    {"InvalidTimestamp",
     []() -> DbError {
       return errors::InvalidTimestamp{"not-a-time", std::string(kReason)};
     }},
    {"InvalidId",
     []() -> DbError {
       return errors::InvalidId{"bad|id", std::string(kReason)};
     }},
    {"OverlappingInterval",
     []() -> DbError {
       // The two intervals, March to September and January to June, share March to June, so the
       // sample is a true overlap. The closing false must arrive in Python as the bool False.
       return errors::OverlappingInterval{errors::OverlappingIntervalFields{
           "src-1", "tgt-1", "LINKS", "2026-03-01T00:00:00.000000Z", "2026-09-01T00:00:00.000000Z",
           "2026-01-01T00:00:00.000000Z", "2026-06-01T00:00:00.000000Z", false}};
     }},
    {"CurrentDrift", []() -> DbError { return errors::CurrentDrift{4242}; }},
    {"RebuildFailed", []() -> DbError { return errors::RebuildFailed{4242}; }},
    {"RebuildInterrupted",
     []() -> DbError { return errors::RebuildInterrupted{std::string(kReason)}; }},
    {"WriterUnavailable", []() -> DbError { return errors::WriterUnavailable{}; }},
    {"WriterDroppedResponder", []() -> DbError { return errors::WriterDroppedResponder{}; }},
    {"WriterStopped", []() -> DbError { return errors::WriterStopped{std::string(kReason)}; }},
    {"RecordedAtRegression",
     []() -> DbError {
       // The refused stamp lies in January and the recorded one in June, so `got` is earlier than
       // `had`, as in a real regression.
       return errors::RecordedAtRegression{"2026-01-01T00:00:00.000000Z",
                                           "2026-06-01T00:00:00.000000Z"};
     }},
    {"ArchiveSessionLeaked",
     []() -> DbError { return errors::ArchiveSessionLeaked{"korvane_archive_session"}; }},
    {"BulkCancelled", []() -> DbError { return errors::BulkCancelled{}; }},
}};

}  // namespace

const char* const kDbErrorVariantsDoc = "";

const char* const kRaiseDbErrorDoc =
    "Raise the Python exception a given `DbError` variant maps to.\n\n"
    "The exception is built from a fixed sample value of the variant named (one of the names "
    "`_db_error_variants()` returns) and mapped exactly as a failed database call would be, "
    "`written` None included. An unknown name raises ValueError.";

py::object db_error_variants_function(const py::args& args, const py::kwargs& kwargs) {
  // Called only for its check of the arguments against a signature without parameters; there is no
  // value to keep.
  bind<kDbErrorVariants>(args, kwargs);
  // Created at full length, the list has null slots until the loop has filled them, so it must not
  // be handed to other Python code before then.
  py::list out(kSamples.size());
  for (size_t i = 0; i < kSamples.size(); ++i)
    out[i] = py_text(kSamples[i].name);
  return out;
}

// Leaves only by throwing: the mapped exception for a known name, ValueError for an unknown one.
void raise_db_error_function(const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRaiseDbError>(args, kwargs);
  const std::string name = a.str("name");
  for (const Sample& sample : kSamples) {
    // raise_db_error does not return, so a match needs no break, and the code after the loop is
    // reached only when no name matched.
    if (sample.name == name) raise_db_error(sample.make());
  }
  std::string known = "[";
  for (size_t i = 0; i < kSamples.size(); ++i) {
    // The separator goes before each name except the first, which leaves no trailing comma ahead
    // of the closing bracket.
    if (i > 0) known += ", ";
    append_quoted(known, kSamples[i].name);
  }
  known += "]";
  // Listing the known names lets a misspelt one be corrected from the message alone.
  throw py::value_error("unknown DbError variant " + quote_text(name) + "; known: " + known);
}

}  // namespace korvane::python
