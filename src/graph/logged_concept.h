// The fields of a logged concept payload that the traversals and the subgraph loader
// hand out: a concept as the log held it at a recorded instant.
//
// Invariants:
//  (1) A text field that is absent or not a JSON string reads as the empty text;
//      embedding_model reads as absent then; extra is the canonical compact form of the
//      payload's "extra" value (util/json_tape.h), "{}" when the payload has none, the
//      form the log fold gives, so a traversal and a reconstruction agree.
//  (2) A payload that is not an object yields every field empty (extra "{}").
// Threading: a tape is thread-compatible; read_logged_concept is otherwise pure, and
// visit_logged_concepts runs on the caller's connection.
// Failure: ReplayCorrupt with the row's seq for a payload that is not JSON; the visit
// adds the hydration's failures and stops at the first failure of `visit`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "temporal/concept_reads.h"
#include "util/json_tape.h"

namespace korvane {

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

// Calls `visit(id, fields)` (returning Status) for each of `ids`, in order, whose
// payload the log held at `recorded` is a concept visible at `valid`; ids without such
// a payload are skipped.
template <typename Visit>
[[nodiscard]] Status visit_logged_concepts(const sql::Connection& conn,
                                           std::span<const std::string> ids,
                                           std::string_view recorded,
                                           std::optional<std::string_view> valid, Visit&& visit) {
  auto logged = temporal::hydrate_concepts_recorded(conn, ids, recorded);
  if (!logged) return fail(std::move(logged.error()));
  JsonTape tape;
  for (const std::string& id : ids) {
    const auto found = logged->find(id);
    if (found == logged->end()) continue;
    auto visible = temporal::concept_payload_visible(found->second, valid);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) continue;
    auto fields = read_logged_concept(found->second, tape);
    if (!fields) return fail(std::move(fields.error()));
    if (Status visited = visit(id, std::move(*fields)); !visited) return visited;
  }
  return {};
}

}  // namespace graph
}  // namespace korvane
