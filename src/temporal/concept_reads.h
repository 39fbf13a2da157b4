// As-of concept reads: concept ids turned into what was true of them at a valid
// instant, or into the payload the log held for them at a recorded instant, and the
// test whether such a payload is a visible concept at a valid instant. The walks and
// the subgraph loader attach attributes with them to the ids they reached.
//
// Invariants:
//  (1) Order and repetitions of the ids do not matter; an id with no answer is absent.
//  (2) The recorded read takes the newest concept row of an id whatever its branch (a
//      concept id belongs to one lineage) and reads the hot log only: a caller that
//      needs the reach of the hot log checks it first (recorded_instant_reachable).
//  (3) Instants are canonical texts, compared as bytes.
// Threading: the reads run on the caller's connection and take no lock;
// concept_payload_visible is pure.
// Failure: Engine (a statement, or a column that is not of its type: no partial map),
// ReplayCorrupt (a logged payload that is not JSON), PayloadVersion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "temporal/materialized_state.h"

namespace korvane {

namespace sql {
class Connection;
}

namespace temporal {

// Live (not retired) concepts whose valid interval holds `valid` (any interval without
// one); `extra` exactly as stored.
[[nodiscard]] Result<ConceptMap> hydrate_concepts_valid(const sql::Connection& conn,
                                                        std::span<const std::string> ids,
                                                        std::optional<std::string_view> valid);

// A concept payload as logged, checked to be one JSON text.
struct LoggedConcept {
  int64_t seq_id = 0;
  std::string payload;
};
using LoggedConceptMap = std::unordered_map<std::string, LoggedConcept, TextHash, std::equal_to<>>;

[[nodiscard]] Result<LoggedConceptMap> hydrate_concepts_recorded(const sql::Connection& conn,
                                                                 std::span<const std::string> ids,
                                                                 std::string_view recorded);

// Whether a logged payload is a concept visible at `valid` (any instant without one):
// hidden when "retired" is a non-zero integer, or when `valid` lies before "valid_from"
// or at or after "valid_to" (either bounds only when it is a string). A payload that is
// not an object is visible. Failure: PayloadVersion for a non-negative integer "v"
// above 3 (`got` saturates at 255); ReplayCorrupt with the row's seq for a payload that
// is not JSON (one built by hand; the reads above hand out only parsed ones).
[[nodiscard]] Result<bool> concept_payload_visible(const LoggedConcept& concept_row,
                                                   std::optional<std::string_view> valid);

}  // namespace temporal
}  // namespace korvane
