// The fields of a logged concept payload that the traversals and the subgraph loader
// hand out: a concept as the log held it at a recorded instant.
//
// Invariants:
//  (1) A text field that is absent or not a JSON string reads as the empty text;
//      embedding_model reads as absent then; extra is the canonical compact form of the
//      payload's "extra" value (util/json_tape.h), "{}" when the payload has none, the
//      form the log fold gives, so a traversal and a reconstruction agree.
//  (2) A payload that is not an object yields every field empty (extra "{}").
// Threading: a tape is thread-compatible; the function is otherwise pure.
// Failure: ReplayCorrupt with the row's seq for a payload that is not JSON.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "temporal/concept_reads.h"

namespace korvane {

class JsonTape;

namespace graph {

struct LoggedConceptFields {
  std::string title;
  std::string content;
  std::string valid_from;
  std::string valid_to;
  std::optional<std::string> embedding_model;
  std::string extra = "{}";
};

// Parses `row` with `tape` (reused between calls) into its fields.
[[nodiscard]] Result<LoggedConceptFields> read_logged_concept(const temporal::LoggedConcept& row,
                                                              JsonTape& tape);

}  // namespace graph
}  // namespace korvane
