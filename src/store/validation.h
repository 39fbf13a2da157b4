// The rules that decide which identifiers, edge types, branch names, embedding model
// names, `extra` documents, edge payloads, intervals, index paths and diagnostic SQL texts the
// store accepts, and the normalisation of incoming records before they are queued for the write
// actor.
//
// Two tiers per record: normalize_* holds what a record must obey to exist at all
// (ids, edge type, instants that are real dates), which the binding's value classes
// check when they are built; validate_* adds the rules of writing it (instants Python
// can read back, a non-empty valid interval, the edge's weight and properties), which
// every write path runs before it queues. Validation runs on the caller's thread
// before anything is sent: a refused record queues nothing. Each rule returns the
// first failure as a DbError carrying the caller's text unchanged. Pure functions;
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"

namespace korvane {

inline constexpr size_t kMaxEdgeTypeLength = 64;
inline constexpr size_t kMaxBranchIdBytes = 128;
inline constexpr size_t kMaxExtraBytes = 65536;    // a document of exactly this size passes
inline constexpr char kReservedIdCharacter = '|';  // delimits the log's link entity key

// The earliest instant a write may carry. The canonical range starts at year 0000,
// Python's datetime at year 1: a stored year-0000 instant would make every later read
// of its row fail there.
inline constexpr std::string_view kEarliestWritable = "0001-01-01T00:00:00.000000Z";

// Concept ids and edge endpoints: non-empty, no '|'. Failure: InvalidId.
[[nodiscard]] Status validate_id(std::string_view id);

// [A-Za-z0-9_:.-]+, at most 64 bytes, not mixing upper and lower case.
// Failure: InvalidEdgeType.
[[nodiscard]] Status validate_edge_type(std::string_view edge_type);

// A branch name that passed the branch-name rule: 1..128 UTF-8 bytes, no control
// characters (C0, DEL, C1), no leading or trailing Unicode white space.
class BranchId {
 public:
  // Failure: InvalidBranchId with the text.
  [[nodiscard]] static Result<BranchId> parse(std::string_view text);
  const std::string& str() const { return name_; }

 private:
  explicit BranchId(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// `extra`, when present, must be a JSON object of at most 64 KiB. Failure: InvalidExtra.
[[nodiscard]] Status validate_extra(std::string_view id, std::string_view extra);

// The canonical form of `text`, checked as a date (never month 13 or hour 99) and not
// before kEarliestWritable: what every write path stores. Failure: InvalidTimestamp
// carrying `text` as the caller spelled it.
[[nodiscard]] Result<std::string> writable_instant(std::string_view text);

// [valid_from, valid_to) of canonical instants is not empty: valid_to lies after
// valid_from (the open end compares as the latest instant, so [OPEN, OPEN) is empty).
// Failure: InvalidTimestamp(valid_to_as_passed, "valid_to must lie after valid_from
// {valid_from}") of rule kInterval, the same for a concept, an assertion and a retirement;
// but for an interval from the open end to the open end, whose end the caller may never
// have given (it is the default), InvalidTimestamp(valid_from_as_passed, ...) of rule
// kIntervalStart, naming the start.
[[nodiscard]] Status validate_interval_order(std::string_view valid_from, std::string_view valid_to,
                                             std::string_view valid_from_as_passed,
                                             std::string_view valid_to_as_passed);

// The parts of an edge the schema would otherwise judge: `weight` finite and not
// negative, `properties` a JSON object (strict, within the depth limit, as `extra`). Failure:
// Engine (no variant fits a malformed argument; the binding raises ValueError before
// calling), its text naming the edge and the rule.
[[nodiscard]] Status validate_edge_payload(const EdgeAssertion& edge);

// id, extra, then both instants canonicalised. Failure: the first rule's error.
[[nodiscard]] Result<ConceptUpsert> normalize_concept_upsert(ConceptUpsert upsert);

// normalize_concept_upsert, then both instants writable and the interval not empty.
// Every concept write path runs it.
[[nodiscard]] Result<ConceptUpsert> validate_concept_upsert(ConceptUpsert upsert);

// source_id, target_id, edge_type, then both instants canonicalised. Weight,
// properties and the interval's order are left to validate_edge_assertion.
[[nodiscard]] Result<EdgeAssertion> normalize_edge_assertion(EdgeAssertion edge);

// normalize_edge_assertion, then both instants writable, the interval not empty, and
// the payload (validate_edge_payload). Every edge write path runs it.
[[nodiscard]] Result<EdgeAssertion> validate_edge_assertion(EdgeAssertion edge);

// validate_edge_assertion on each row in order; the first failure drops the rest.
[[nodiscard]] Result<std::vector<EdgeAssertion>> collect_validated_edges(
    std::vector<EdgeAssertion> edges);

// "$." followed by one or more segments of [A-Za-z0-9_]+ joined by '.'. The path is
// spliced into DDL, which is why the rule is narrow. Failure: InvalidExtraPath.
[[nodiscard]] Status validate_extra_path(std::string_view path);

inline constexpr size_t kMaxModelNameBytes = 48;

// An embedding model name: 1 to 48 bytes of [a-z][a-z0-9_]*. Model names are spliced
// unquoted into table and index names (schema/runtime_ddl.h), and this rule is the
// only thing that makes that safe. Failure: InvalidModelName carrying the name.
[[nodiscard]] Status validate_model_name(std::string_view model);

// True when `sql` holds a statement for the engine to prepare: anything but blanks
// (space, tab, line feed, form feed, carriage return), comments ("--" to the end of
// the line, "/* ... */" or to the end) and lone ";". The engine reads no further than a
// NUL byte, and neither does this.
bool holds_sql_statement(std::string_view sql);

}  // namespace korvane
