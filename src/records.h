// The ledger's write records: a concept upsert, an edge assertion, an analytics
// annotation, an embedding row and a valid-time interval, as callers hand them to the
// core; and BlobStat, what a blob read reports.
//
// Invariant: a record that reaches the write actor has passed validation
// (validation.h): ids obey the identifier rule, instants are canonical text from year 1
// on, an edge's interval is not empty, its weight is finite and not negative, `extra`
// and `properties` are JSON objects (`extra` within its cap). The actor trusts what it
// receives.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/timestamp.h"

namespace korvane {

inline constexpr std::string_view kMainBranch = "main";

// A half-open valid-time interval [valid_from, valid_to) of canonical texts.
struct Interval {
  std::string valid_from;
  std::string valid_to = std::string(kOpen);

  // True when the two share an instant: the later start lies before the earlier end.
  // Touching intervals do not overlap; kOpen compares as the latest instant.
  static bool overlaps(const Interval& a, const Interval& b);
};

struct ConceptUpsert {
  std::string id;
  std::string title;
  std::string content;
  std::string valid_from;
  std::string valid_to = std::string(kOpen);
  std::optional<std::string> embedding_model;
  std::optional<std::string> branch;  // absent: the trunk
  std::optional<std::string> extra;   // a JSON object's text, kept verbatim
  bool retired = false;

  std::string_view branch_name() const { return branch ? *branch : kMainBranch; }
  ConceptUpsert on_branch(std::string name) &&;
};

struct EdgeAssertion {
  std::string source_id;
  std::string target_id;
  std::string edge_type;
  std::string valid_from;
  std::string valid_to = std::string(kOpen);
  double weight = 1.0;
  std::string properties = "{}";
  std::optional<std::string> branch;  // absent: the trunk

  std::string_view branch_name() const { return branch ? *branch : kMainBranch; }
  EdgeAssertion on_branch(std::string name) &&;
};

// One analytics result about a concept, kept beside the ledger: a rerun replaces the
// value of its (concept_id, label) pair, and nothing of it enters the transaction log.
// No field is checked: the label is namespaced by convention (louvain.community), the
// value is a payload the store does not interpret.
struct Annotation {
  std::string concept_id;
  std::string label;
  std::string value;

  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// One vector of an embedding load: the concept it belongs to and its float32 values,
// which must number the model's declared dimension and be finite.
struct EmbeddingRow {
  std::string concept_id;
  std::vector<float> vector;

  friend bool operator==(const EmbeddingRow&, const EmbeddingRow&) = default;
};

// Batch order of rows i and j: source_id, target_id, edge_type, branch (absent counts
// as "main"), valid_from, each compared as bytes. Requires: i and j index `rows`.
bool cmp_edge_key(std::span<const EdgeAssertion> rows, size_t i, size_t j);

// Which file answered a blob read: the main file, or the archive file beside it.
enum class BlobLocation : uint8_t { Hot = 0, Cold = 1 };

// What the store knows about one blob, without its bytes.
struct BlobStat {
  std::string sha256;  // the address asked for
  uint64_t size = 0;   // the stored size; a negative stored value reads 0
  std::string put_at;  // the stored put_at text, unchanged
  BlobLocation location = BlobLocation::Hot;

  friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

}  // namespace korvane
