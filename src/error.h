// DbError: the one error type of the core, and Result<T>, the value every fallible
// core call returns.
//
// Invariants:
//  (1) The alternatives of DbError::Variant appear in ErrorKind order, so
//      kind() == ErrorKind(variant().index()). Never reorder: the Python binding
//      maps kinds to exception classes one to one, by name.
//  (2) A DbError owns all its texts; it can be moved across threads and carries no
//      reference to a connection or statement.
//  (3) message() renders the exact text the user sees; rendering never fails.
// Thread-compatible value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/duration.h"

namespace korvane {

// The engine's own failure, copied right after the failing call and before any other
// statement touches the connection.
struct EngineError {
  enum class Origin : uint8_t {
    kStatement,  // a prepare, step or exec failed: `code` is the extended result code
    kOpen,       // opening a database file failed: `code` is the extended result code
    kOther,      // anything else (a failure of ours around the engine); `code` is 0
  };
  Origin origin = Origin::kOther;
  int code = 0;
  std::string message;
  std::string file;  // kOpen: the database file that could not be opened, when known

  // The text that follows "engine: " in the Engine message.
  std::string render() const;
};

// The instants a past-reading traversal stated (payload of AttributeModeUnstated).
struct AsOf {
  enum class Form : uint8_t { kValid, kRecorded, kBoth };
  Form form = Form::kValid;
  std::string valid;     // set for kValid and kBoth
  std::string recorded;  // set for kRecorded and kBoth

  // Neither instant gives none; the texts are copied.
  static std::optional<AsOf> from_instants(std::optional<std::string_view> valid,
                                           std::optional<std::string_view> recorded);
  std::string render() const;
};

// A heap-held field set with value semantics, so that one large variant does not make
// every DbError as large as itself.
template <class T>
class Boxed {
 public:
  Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;  // never null except after a move
};

// Never renumber: keeps invariant (1).
enum class ErrorKind : uint8_t {
  Engine,
  Migration,
  InvalidEdgeType,
  InvalidKvKey,
  InvalidDigest,
  BlobTooLarge,
  InvalidExtra,
  InvalidExtraPath,
  SingleOpenViolation,
  NotFound,
  DimMismatch,
  InvalidModelName,
  ModelNotRegistered,
  InvalidBranchId,
  UnknownBranch,
  BranchExists,
  BranchNotArchivable,
  BranchArchived,
  ForkPrecedesParent,
  CrossLineage,
  BranchMismatch,
  SubgraphTooLarge,
  NegativeEdgeWeight,
  ReplayCorrupt,
  SnapshotIncompatible,
  SnapshotCorrupt,
  SnapshotWriteFailed,
  PayloadVersion,
  ArchiveViolation,
  ArchiveSessionLeaked,
  AttributeModeUnstated,
  DiagnosticConn,
  ArchiveWindow,
  HalfLifeWithoutInstant,
  RecordedInstantUnreachable,
  InvalidTimestamp,
  InvalidId,
  OverlappingInterval,
  CurrentDrift,
  RebuildFailed,
  RebuildInterrupted,
  WriterUnavailable,
  WriterDroppedResponder,
  WriterStopped,
  RecordedAtRegression,
  FutureRecordedAt,
  BulkCancelled,
};
inline constexpr int kErrorKindCount = 47;

// The variants, one struct each, fields in declaration order. Field names are the
// attribute names the Python exceptions carry.
namespace errors {
struct Engine {
  EngineError error;
};
struct Migration {
  uint32_t to;
  std::string reason;
};
struct InvalidEdgeType {
  std::string edge_type;
};
struct InvalidKvKey {
  std::string key;
};
struct InvalidDigest {
  std::string digest;
};
struct BlobTooLarge {
  uint64_t size;
  uint64_t max;
};
struct InvalidExtra {
  std::string id;
  std::string reason;
};
struct InvalidExtraPath {
  std::string path;
};
struct SingleOpenViolation {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
};
struct NotFound {
  std::string id;
};
struct DimMismatch {
  uint64_t got;
  uint64_t expected;
  std::string model;
};
struct InvalidModelName {
  std::string model;
};
struct ModelNotRegistered {
  std::string model;
  std::string table;
};
struct InvalidBranchId {
  std::string branch;
};
struct UnknownBranch {
  std::string branch;
};
struct BranchExists {
  std::string branch;
};
struct BranchNotArchivable {
  std::string branch;
  std::string reason;
};
struct BranchArchived {
  std::string branch;
  std::string concept_id;
};  // field "concept"
struct ForkPrecedesParent {
  std::string branch;
  std::string parent;
  std::string forked_at;
  std::string parent_forked_at;
};
struct CrossLineage {
  std::string id;
  std::string held_by;
  std::string attempted;
};
struct BranchMismatch {
  std::string view;
  std::string named;
};
struct SubgraphTooLarge {
  uint64_t n;
  uint64_t budget;
};
struct NegativeEdgeWeight {
  std::string source_id;
  std::string target_id;
  double weight;
};
struct ReplayCorrupt {
  int64_t seq;
  std::string reason;
};
struct SnapshotIncompatible {
  std::string path;
  std::string reason;
};
struct SnapshotCorrupt {
  std::string path;
  std::string reason;
};
struct SnapshotWriteFailed {
  std::string path;
  std::string reason;
};
struct PayloadVersion {
  uint8_t got;
  uint8_t max;
};
struct ArchiveViolation {
  std::string table;
};
struct ArchiveSessionLeaked {
  std::string marker;
};
struct AttributeModeUnstated {
  AsOf as_of;
};
struct DiagnosticConn {
  std::string path;
  std::string reason;
};
struct ArchiveWindow {
  Duration window;
  std::string reason;
};
struct HalfLifeWithoutInstant {};
struct RecordedInstantUnreachable {
  std::string ts;
};
struct InvalidTimestamp {
  // Which rule the instant broke. Only the rendering reads it: an instant that is a
  // well-formed date but ends an empty interval must not be called "not canonical".
  enum class Rule : uint8_t {
    kForm,           // the shape, the calendar, or the range of writable instants
    kInterval,       // a well-formed end that leaves its interval empty, or does not end it
    kIntervalStart,  // a well-formed start that leaves its interval empty (the open end)
  };
  std::string value;
  std::string reason;
  Rule rule = Rule::kForm;
};
struct InvalidId {
  std::string id;
  std::string reason;
};
struct OverlappingIntervalFields {
  std::string source_id, target_id, edge_type;
  std::string valid_from, valid_to;        // the asserted interval
  std::string existing_from, existing_to;  // the interval it collides with
  bool within_batch = false;               // true: another row of the same batch
};
struct OverlappingInterval {
  Boxed<OverlappingIntervalFields> fields;
};
struct CurrentDrift {
  uint64_t n;
};
struct RebuildFailed {
  uint64_t n;
};
struct RebuildInterrupted {
  std::string reason;
};
struct WriterUnavailable {};
struct WriterDroppedResponder {};
struct WriterStopped {
  std::string reason;
};
struct RecordedAtRegression {
  std::string got;
  std::string had;
};
struct FutureRecordedAt {
  std::string stamp;
  std::string limit;
};
struct BulkCancelled {};
}  // namespace errors

class DbError {
 public:
  using Variant =
      std::variant<errors::Engine, errors::Migration, errors::InvalidEdgeType, errors::InvalidKvKey,
                   errors::InvalidDigest, errors::BlobTooLarge, errors::InvalidExtra,
                   errors::InvalidExtraPath, errors::SingleOpenViolation, errors::NotFound,
                   errors::DimMismatch, errors::InvalidModelName, errors::ModelNotRegistered,
                   errors::InvalidBranchId, errors::UnknownBranch, errors::BranchExists,
                   errors::BranchNotArchivable, errors::BranchArchived, errors::ForkPrecedesParent,
                   errors::CrossLineage, errors::BranchMismatch, errors::SubgraphTooLarge,
                   errors::NegativeEdgeWeight, errors::ReplayCorrupt, errors::SnapshotIncompatible,
                   errors::SnapshotCorrupt, errors::SnapshotWriteFailed, errors::PayloadVersion,
                   errors::ArchiveViolation, errors::ArchiveSessionLeaked,
                   errors::AttributeModeUnstated, errors::DiagnosticConn, errors::ArchiveWindow,
                   errors::HalfLifeWithoutInstant, errors::RecordedInstantUnreachable,
                   errors::InvalidTimestamp, errors::InvalidId, errors::OverlappingInterval,
                   errors::CurrentDrift, errors::RebuildFailed, errors::RebuildInterrupted,
                   errors::WriterUnavailable, errors::WriterDroppedResponder, errors::WriterStopped,
                   errors::RecordedAtRegression, errors::FutureRecordedAt, errors::BulkCancelled>;
  static_assert(std::variant_size_v<Variant> == kErrorKindCount);

  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> DbError(
      Alternative&& alternative)  // NOLINT: implicit, so `return errors::NotFound{id};` reads
      : variant_(std::forward<Alternative>(alternative)) {}

  ErrorKind kind() const { return static_cast<ErrorKind>(variant_.index()); }
  const Variant& variant() const { return variant_; }

  // The alternative when this error is of that kind, else null.
  template <class Alternative>
  const Alternative* as() const {
    return std::get_if<Alternative>(&variant_);
  }

  // The rendered message (invariant 3).
  std::string message() const;

 private:
  Variant variant_;
};

template <class T>
using Result = std::expected<T, DbError>;
using Status = Result<void>;

// `return fail(errors::NotFound{id});` inside a function returning Result<T>.
inline std::unexpected<DbError> fail(DbError error) {
  return std::unexpected<DbError>(std::move(error));
}

// The variant names in declaration order ("Engine" ... "BulkCancelled").
std::string_view error_kind_name(ErrorKind kind);

}  // namespace korvane
