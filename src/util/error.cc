// DbError rendering: one function per variant, each writing its fixed template.
//
// Every text here is what a user reads, byte for byte; the long texts are kept whole
// so that they can be compared against what a caller sees. Rendering only appends to
// a string, so it cannot fail.
#include "error.h"

#include <array>
#include <charconv>
#include <concepts>
#include <type_traits>

#include "util/format.h"
#include "util/quote.h"

namespace korvane {

namespace {

// A text to render in quoted form (util/quote.h).
struct Quoted {
  // A borrowed view, not a copy. Each use builds it as a temporary inside a cat() argument list,
  // so the text behind it need only outlive that one statement; storing a Quoted for later would
  // need the owner kept alive.
  std::string_view text;
};

// Takes literals, std::string and string_view alike through the implicit conversion to
// string_view, and appends the bytes unchanged. Quoted has no such conversion, so wrapping a value
// at the call site is what switches it to the quoted form.
void put(std::string& out, std::string_view text) {
  out.append(text);
}
void put(std::string& out, Quoted quoted) {
  append_quoted(out, quoted.text);
}
void put(std::string& out, Duration duration) {
  out.append(format_duration(duration));
}

// bool and char are kept out because they count as integral and would otherwise print as numbers.
// With no other put() accepting them, passing one to cat() fails to build. Floating-point values
// are refused the same way and must be formatted first.
template <std::integral Integer>
requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) void put(std::string& out,
                                                                                Integer value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so to_chars has room and its error code is not consulted. It writes no terminating NUL,
  // which is why the append below is bounded by result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The comma fold runs strictly left to right, so parts land in argument order, and each picks its
// put() overload by static type at compile time. A new overload for a built-in or std type must be
// declared above this template: argument-dependent lookup would not find one placed later.
template <class... Parts>
void cat(std::string& out, const Parts&... parts) {
  (put(out, parts), ...);
}

void render(std::string& out, const errors::Engine& e) {
  cat(out, "engine: ", e.error.render());
}

void render(std::string& out, const errors::Migration& e) {
  cat(out, "migration to v", e.to, " failed: ", e.reason);
}

// The pattern is only text here; nothing in this function checks it, so it has to be edited
// together with the rule it describes. The doubled backslash in the literal reaches the reader as
// a single one: `\-`.
void render(std::string& out, const errors::InvalidEdgeType& e) {
  cat(out, "invalid edge type ", e.edge_type,
      " (must match [A-Za-z0-9_:.\\-]+, be at most 64 characters, and not mix upper and "
      "lower case)");
}

void render(std::string& out, const errors::InvalidKvKey& e) {
  cat(out, "invalid kv key ", e.key,
      " (must match [A-Za-z0-9_:./\\-]+, be non-empty, and be at most 256 characters)");
}

void render(std::string& out, const errors::InvalidDigest& e) {
  cat(out, "invalid blob digest ", Quoted{e.digest},
      " (must be 64 lowercase hex characters, as blob_put returns)");
}

// Size comes first, then the cap: size 101 with max 100 reads "blob of 101 bytes is over the
// 100-byte cap (Tuning::max_blob_bytes)".
void render(std::string& out, const errors::BlobTooLarge& e) {
  cat(out, "blob of ", e.size, " bytes is over the ", e.max, "-byte cap (Tuning::max_blob_bytes)");
}

void render(std::string& out, const errors::InvalidExtra& e) {
  cat(out, "invalid extra for concept ", e.id, ": ", e.reason);
}

void render(std::string& out, const errors::InvalidExtraPath& e) {
  cat(out, "invalid extra index path ", e.path,
      " (must be `$.name` or `$.a.b`, with each segment matching [A-Za-z0-9_]+)");
}

void render(std::string& out, const errors::SingleOpenViolation& e) {
  cat(out, e.source_id, " -> ", e.target_id, " (", e.edge_type,
      ") already has an open interval; retire it first");
}

void render(std::string& out, const errors::NotFound& e) {
  cat(out, "node ", e.id, " not found");
}

void render(std::string& out, const errors::DimMismatch& e) {
  cat(out, "embedding dim ", e.got, ", expected ", e.expected, " for model ", e.model);
}

// The rejected name is quoted because it may be empty or hold characters that would blur into the
// sentence. ModelNotRegistered below prints its model bare, so the two messages show the same name
// differently.
void render(std::string& out, const errors::InvalidModelName& e) {
  cat(out, "invalid embedding model name ", Quoted{e.model},
      ": expected [a-z][a-z0-9_]* up to 48 characters");
}

void render(std::string& out, const errors::ModelNotRegistered& e) {
  cat(out, "embedding model ", e.model, " is not registered (no ", e.table, " table)");
}

void render(std::string& out, const errors::InvalidBranchId& e) {
  cat(out, "invalid branch id ", Quoted{e.branch},
      ": expected 1-128 characters, no control characters, no leading or trailing "
      "whitespace");
}

void render(std::string& out, const errors::UnknownBranch& e) {
  cat(out, "branch ", e.branch, " is not registered");
}

void render(std::string& out, const errors::BranchExists& e) {
  cat(out, "branch ", e.branch, " already exists");
}

void render(std::string& out, const errors::BranchNotArchivable& e) {
  cat(out, "branch ", e.branch, " cannot be archived: ", e.reason);
}

void render(std::string& out, const errors::BranchArchived& e) {
  cat(out, "concept ", e.concept_id, " was minted on branch ", e.branch,
      ", which the ledger has forgotten; an archived branch stays archived (a fork of its "
      "name makes a new branch), so reconstruct answers for the concept at the instants it "
      "held");
}

// The parent is named twice on purpose: first as the fork source, then as the branch whose own cut
// came later. The two instants must keep their order, the requested fork first and the parent's
// cut second, or the word "before" states the reverse.
void render(std::string& out, const errors::ForkPrecedesParent& e) {
  cat(out, "branch ", e.branch, " would fork from ", e.parent, " at ", e.forked_at, ", before ",
      e.parent, " itself was cut at ", e.parent_forked_at);
}

// The owner comes first and the refused lineage second. With id c1, held_by main and attempted dev
// it reads "concept c1 belongs to lineage main and dev may not restate it"; swapping the two would
// blame the owner.
void render(std::string& out, const errors::CrossLineage& e) {
  cat(out, "concept ", e.id, " belongs to lineage ", e.held_by, " and ", e.attempted,
      " may not restate it; a branch inherits concepts");
}

void render(std::string& out, const errors::BranchMismatch& e) {
  cat(out, "view of branch ", e.view, " was handed a write naming ", e.named);
}

void render(std::string& out, const errors::SubgraphTooLarge& e) {
  cat(out, "subgraph exceeds budget (", e.n, " > ", e.budget, ")");
}

void render(std::string& out, const errors::NegativeEdgeWeight& e) {
  // The weight is turned into text before cat() sees it, since no put() overload takes a
  // floating-point value.
  cat(out, "edge ", e.source_id, " -> ", e.target_id, " has weight ",
      format_float_shortest(e.weight), ", which shortest-path analytics cannot use");
}

void render(std::string& out, const errors::ReplayCorrupt& e) {
  cat(out, "replay corrupt at seq ", e.seq, ": ", e.reason);
}

void render(std::string& out, const errors::SnapshotIncompatible& e) {
  cat(out, "snapshot ", e.path, " is not readable by this build: ", e.reason);
}

void render(std::string& out, const errors::SnapshotCorrupt& e) {
  cat(out, "snapshot ", e.path, " is damaged: ", e.reason);
}

void render(std::string& out, const errors::SnapshotWriteFailed& e) {
  cat(out, "snapshot ", e.path, " could not be saved: ", e.reason);
}

void render(std::string& out, const errors::PayloadVersion& e) {
  cat(out, "payload v", e.got, " unsupported (max ", e.max, ")");
}

void render(std::string& out, const errors::ArchiveViolation& e) {
  cat(out, "physical delete blocked outside archive session (", e.table, ")");
}

void render(std::string& out, const errors::ArchiveSessionLeaked& e) {
  // The marker appears twice in different forms: quoted in the prose, then bare inside the DROP
  // TABLE statement, where the name has to stand as SQL rather than as a quoted message value.
  cat(out, "the archive-session marker table ", Quoted{e.marker},
      " is present as committed state. While it exists, the delete guards on concepts, "
      "links and transaction_log are disarmed and concept inserts write no transaction_log "
      "row. An archive session creates and drops this table inside one transaction, so it "
      "should never be visible here \u2014 something wrote it outside the write actor. Drop "
      "it (DROP TABLE ",
      e.marker, ") and audit for deletions and missing log rows since it appeared");
}

void render(std::string& out, const errors::AttributeModeUnstated& e) {
  cat(out, "traversal ", e.as_of.render(),
      " did not state an attribute mode: that topology would be returned with attributes "
      "as they are *now*. Call .attribute_mode(AttributeMode::AtTime) for attributes as "
      "believed at the stated instant, or .attribute_mode(AttributeMode::Current) to "
      "confirm live attributes are intended");
}

void render(std::string& out, const errors::DiagnosticConn& e) {
  cat(out, "cannot open ", e.path, " read-only for diagnostics: ", e.reason);
}

void render(std::string& out, const errors::ArchiveWindow& e) {
  cat(out, "archive window ", e.window, " is unusable: ", e.reason);
}

// The parameter is unnamed because the text is fixed. The overload is still required:
// DbError::message() visits every alternative, and one without a matching render() would not
// compile.
void render(std::string& out, const errors::HalfLifeWithoutInstant&) {
  // 276 characters; the three runs of ten spaces are part of the text.
  cat(out,
      "a half-life was given without a valid-time instant to measure age          from: "
      "decay ranks a hit by how old what it matched is, and \"old\" is          relative "
      "to the instant the search reads at. State it \u2014          `as_of_valid(t)` on the "
      "same search \u2014 or drop the half-life");
}

void render(std::string& out, const errors::RecordedInstantUnreachable& e) {
  cat(out, "transaction-time instant ", e.ts,
      " cannot be answered from the hot log: rows have been archived out of it and this "
      "read has no archive path. Use korvane::temporal::reconstruct(conn, ts, "
      "archive_path, snapshots_dir), which does");
}

void render(std::string& out, const errors::InvalidTimestamp& e) {
  using Rule = errors::InvalidTimestamp::Rule;
  // The default wording covers every rule except the two tested below, so a newly added Rule reads
  // "is not canonical" until it gets a line of its own. For kIntervalStart the message becomes:
  // timestamp, the quoted value, "cannot start this interval: ", then the reason.
  std::string_view verdict = " is not canonical: ";
  if (e.rule == Rule::kInterval) verdict = " cannot end this interval: ";
  if (e.rule == Rule::kIntervalStart) verdict = " cannot start this interval: ";
  cat(out, "timestamp ", Quoted{e.value}, verdict, e.reason);
}

void render(std::string& out, const errors::InvalidId& e) {
  cat(out, "invalid identifier ", Quoted{e.id}, ": ", e.reason);
}

void render(std::string& out, const errors::OverlappingInterval& e) {
  // Dereferenced without a test, so whoever builds an OverlappingInterval must have filled in
  // `fields` before the message is asked for.
  const errors::OverlappingIntervalFields& f = *e.fields;
  // Both intervals print as half-open, start included and end excluded, with the asserted one
  // first and the one it collides with second. within_batch only changes the closing words,
  // telling a clash inside the submitted batch from one with a recorded interval.
  cat(out, "edge ", f.source_id, " -> ", f.target_id, " (", f.edge_type, "): the asserted [",
      f.valid_from, ", ", f.valid_to, ") overlaps [", f.existing_from, ", ", f.existing_to,
      "), which ", f.within_batch ? "this same batch also asserts" : "is already recorded");
}

void render(std::string& out, const errors::CurrentDrift& e) {
  cat(out, "links_current drift detected: ", e.n, " intervals diverge");
}

void render(std::string& out, const errors::RebuildFailed& e) {
  cat(out, "rebuild verification failed: ", e.n, " intervals still diverge");
}

void render(std::string& out, const errors::RebuildInterrupted& e) {
  cat(out, "chunked rebuild abandoned: ", e.reason);
}

void render(std::string& out, const errors::WriterUnavailable&) {
  cat(out, "write actor is not running (reopen the Database)");
}

void render(std::string& out, const errors::WriterDroppedResponder&) {
  cat(out, "write actor dropped the response channel mid-request");
}

void render(std::string& out, const errors::WriterStopped& e) {
  cat(out, "write actor did not shut down cleanly: ", e.reason);
}

// `got` is the stamp offered by the update and `had` the one it failed to pass. The wording says
// "must advance", so equal values are described as a regression too.
void render(std::string& out, const errors::RecordedAtRegression& e) {
  cat(out, "recorded_at must advance on concept update (got ", e.got, ", had ", e.had, ")");
}

void render(std::string& out, const errors::FutureRecordedAt& e) {
  cat(out, "the newest recorded_at in this database is ", e.stamp, ", past the limit ", e.limit,
      ". The clock floor is taken from it, so opening would stamp every later write at or "
      "after it \u2014 permanently, since the next open reads those rows back. Set the "
      "future_stamps policy to allow to open it and inspect it; that inherits the floor "
      "rather than repairing it");
}

void render(std::string& out, const errors::BulkCancelled&) {
  cat(out, "the bulk write was cancelled between chunks");
}

// Keeps invariant (1) of error.h checkable: one name per kind, in ErrorKind order.
constexpr std::array<std::string_view, kErrorKindCount> kErrorKindNames = {
    "Engine",
    "Migration",
    "InvalidEdgeType",
    "InvalidKvKey",
    "InvalidDigest",
    "BlobTooLarge",
    "InvalidExtra",
    "InvalidExtraPath",
    "SingleOpenViolation",
    "NotFound",
    "DimMismatch",
    "InvalidModelName",
    "ModelNotRegistered",
    "InvalidBranchId",
    "UnknownBranch",
    "BranchExists",
    "BranchNotArchivable",
    "BranchArchived",
    "ForkPrecedesParent",
    "CrossLineage",
    "BranchMismatch",
    "SubgraphTooLarge",
    "NegativeEdgeWeight",
    "ReplayCorrupt",
    "SnapshotIncompatible",
    "SnapshotCorrupt",
    "SnapshotWriteFailed",
    "PayloadVersion",
    "ArchiveViolation",
    "ArchiveSessionLeaked",
    "AttributeModeUnstated",
    "DiagnosticConn",
    "ArchiveWindow",
    "HalfLifeWithoutInstant",
    "RecordedInstantUnreachable",
    "InvalidTimestamp",
    "InvalidId",
    "OverlappingInterval",
    "CurrentDrift",
    "RebuildFailed",
    "RebuildInterrupted",
    "WriterUnavailable",
    "WriterDroppedResponder",
    "WriterStopped",
    "RecordedAtRegression",
    "FutureRecordedAt",
    "BulkCancelled",
};

}  // namespace

// The origin alone selects the template. A statement error with message "no such table: x" and
// code 1 gives "no such table: x (sqlite error 1)". The switch has no default, so an origin
// outside the three cases would yield an empty string.
std::string EngineError::render() const {
  std::string out;
  switch (origin) {
    case Origin::kStatement:
      cat(out, message, " (sqlite error ", code, ")");
      break;
    case Origin::kOpen:
      // Without a file name the quoted part is left out altogether, so the message does not show
      // an empty pair of quotes.
      if (file.empty()) {
        cat(out, "cannot open database: ", message, " (sqlite error ", code, ")");
      } else {
        cat(out, "cannot open database ", Quoted{file}, ": ", message, " (sqlite error ", code,
            ")");
      }
      break;
    // The code is not printed for this origin, so whatever it holds never reaches the text.
    case Origin::kOther:
      cat(out, message);
      break;
  }
  return out;
}

// Turns two optional instants into one tagged value, copying the text so the result does not
// depend on the caller's buffers. Presence decides, not content: an empty but present view still
// counts as given. The instants are not validated here.
std::optional<AsOf> AsOf::from_instants(std::optional<std::string_view> valid,
                                        std::optional<std::string_view> recorded) {
  // Must be tested before the single cases; otherwise a call with both instants would match `if
  // (valid)` and silently lose the recorded one.
  if (valid && recorded) return AsOf{Form::kBoth, std::string(*valid), std::string(*recorded)};
  if (valid) return AsOf{Form::kValid, std::string(*valid), {}};
  if (recorded) return AsOf{Form::kRecorded, {}, std::string(*recorded)};
  return std::nullopt;
}

// Goes by `form` and not by which string is empty, since from_instants leaves the unused side
// empty. The names printed mirror the calls a user would write, such as as_of_valid(t).
std::string AsOf::render() const {
  std::string out;
  switch (form) {
    case Form::kValid:
      cat(out, "as_of_valid(", valid, ")");
      break;
    case Form::kRecorded:
      cat(out, "as_of_recorded(", recorded, ")");
      break;
    case Form::kBoth:
      cat(out, "as_of_valid(", valid, ") with as_of_recorded(", recorded, ")");
      break;
  }
  return out;
}

// Builds a fresh string on each call. The generic lambda lets overload resolution choose the
// render() for the alternative held, so a new error kind needs its overload above, or this line
// stops compiling.
std::string DbError::message() const {
  std::string out;
  std::visit([&out](const auto& alternative) { render(out, alternative); }, variant_);
  return out;
}

std::string_view error_kind_name(ErrorKind kind) {
  // The enum value is used directly as a position in kErrorKindNames: 0 gives "Engine", 9 gives
  // "NotFound". Inserting a kind in the middle of ErrorKind therefore means inserting its name at
  // the same place, or every later kind is misnamed.
  const auto index = static_cast<size_t>(kind);
  // The bound check catches values cast from outside the enum, including negative ones, which
  // become very large as size_t. The view returned points at string literals, so callers may keep
  // it.
  return index < kErrorKindNames.size() ? kErrorKindNames[index] : std::string_view("Unknown");
}

}  // namespace korvane
