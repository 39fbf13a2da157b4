// The rules that decide which identifiers, edge types, branch names, `extra`
// documents and index paths the store accepts, and the normalisation of incoming
// records before they are queued for the write actor.
//
// Validation runs on the caller's thread before anything is sent: a refused record
// queues nothing. Each rule returns the first failure as a DbError carrying the
// caller's text unchanged. Pure functions; safe on any thread.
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

// id, extra, then both instants canonicalised. Failure: the first rule's error.
[[nodiscard]] Result<ConceptUpsert> validate_concept_upsert(ConceptUpsert upsert);

// source_id, target_id, edge_type, then both instants canonicalised.
[[nodiscard]] Result<EdgeAssertion> validate_edge_assertion(EdgeAssertion edge);

// Each row in order; the first failure drops the rest.
[[nodiscard]] Result<std::vector<EdgeAssertion>> collect_validated_edges(
    std::vector<EdgeAssertion> edges);

// "$." followed by one or more segments of [A-Za-z0-9_]+ joined by '.'. The path is
// spliced into DDL, which is why the rule is narrow. Failure: InvalidExtraPath.
[[nodiscard]] Status validate_extra_path(std::string_view path);

}  // namespace korvane
