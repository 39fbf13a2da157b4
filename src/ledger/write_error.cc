// Classification of trigger refusals and enrichment of failed writes.
#include "ledger/write_error.h"

#include <array>
#include <optional>
#include <string>

#include "ledger/concept_sql.h"
#include "sql/engine_error.h"

namespace korvane {
namespace {

// Ties one fixed trigger text to the raise it stands for. The text is searched for as an exact
// substring, so an entry has to match the trigger's wording character for character or the refusal
// is classified as None.
struct KnownRaise {
  TriggerRaise raise;
  std::string_view text;
};

// In table order: the first text a message contains decides.
constexpr std::array<KnownRaise, 7> kKnownRaises = {{
    {TriggerRaise::EdgeAlreadyOpen, "korvane: edge already has an open interval; retire it first"},
    {TriggerRaise::RecordedAtNotIncreasing,
     "korvane: concept recorded_at must be strictly increasing"},
    {TriggerRaise::DeleteOutsideArchiveSession,
     "korvane: physical delete blocked outside archive session"},
    {TriggerRaise::ConceptOnOtherLineage,
     "korvane: concept belongs to another lineage; a branch inherits concepts, it does not "
     "restate them"},
    {TriggerRaise::BranchIdImmutable, "korvane: branch_id is provenance and cannot be changed"},
    {TriggerRaise::BranchRecordsAppendOnly, "korvane: branch records are append-only"},
    {TriggerRaise::BlobImmutable, "korvane: a blob is its content address; only put_at may change"},
}};

// The code is compared only for a statement failure; an engine error of another origin never
// matches, whatever its code holds.
bool is_statement_failure_with(const EngineError& error, int code) {
  return error.origin == EngineError::Origin::kStatement && error.code == code;
}

}  // namespace

// A statement failure must carry code 1811 before its message is searched, so a 787 yields None
// even if its message held a known text. Errors of other origins skip the code test and are
// searched in rendered form.
TriggerRaise classify_trigger_raise(const EngineError& error) {
  // Declared outside the branch because `message` may view it until the loop ends.
  std::string rendered;
  std::string_view message;
  if (error.origin == EngineError::Origin::kStatement) {
    if (error.code != kSqliteConstraintTrigger) return TriggerRaise::None;
    message = error.message;
  } else {
    rendered = error.render();
    message = rendered;
  }
  for (const KnownRaise& known : kKnownRaises) {
    if (message.find(known.text) != std::string_view::npos) return known.raise;
  }
  return TriggerRaise::None;
}

// The pairing of raise and context decides the result: EdgeAlreadyOpen under a
// ConceptWriteContext, for example, matches no branch and the error comes back as it was. The
// variants built here copy the context's texts into strings, because the context only borrows
// them.
DbError enrich_write_error(const WriteContext& context, DbError error,
                           const sql::Connection& conn) {
  const EngineError* engine = sql::engine_error_of(error);
  if (engine == nullptr) return error;
  const TriggerRaise raise = classify_trigger_raise(*engine);
  const auto* edge = std::get_if<EdgeWriteContext>(&context);
  const auto* concept_write = std::get_if<ConceptWriteContext>(&context);

  if (raise == TriggerRaise::EdgeAlreadyOpen && edge) {
    return errors::SingleOpenViolation{std::string(edge->source_id), std::string(edge->target_id),
                                       std::string(edge->edge_type)};
  }
  if (raise == TriggerRaise::RecordedAtNotIncreasing && concept_write) {
    // `had` ends up empty both when the probe fails and when it succeeds without a value.
    auto had = concept_recorded_at(conn, concept_write->id);
    return errors::RecordedAtRegression{std::string(concept_write->recorded_at),
                                        had ? had->value_or("") : ""};
  }
  if (raise == TriggerRaise::DeleteOutsideArchiveSession) {
    if (const auto* deletion = std::get_if<DeleteWriteContext>(&context)) {
      return errors::ArchiveViolation{std::string(deletion->table)};
    }
  }
  if (raise == TriggerRaise::ConceptOnOtherLineage && concept_write) {
    auto held_by = concept_branch_id(conn, concept_write->id);
    return errors::CrossLineage{std::string(concept_write->id),
                                held_by ? held_by->value_or("?") : "?",
                                std::string(concept_write->branch)};
  }
  if (is_statement_failure_with(*engine, kSqliteConstraintForeignKey)) {
    if (edge) {
      // The first endpoint that is missing; when neither is (the row's branch is the
      // missing reference) or a probe fails, the source.
      for (std::string_view endpoint : {edge->source_id, edge->target_id}) {
        // With the source present and the target absent, the second pass returns NotFound naming
        // the target; with both absent, the first pass already names the source.
        auto found = concept_exists(conn, endpoint);
        if (!found) break;
        if (!*found) return errors::NotFound{std::string(endpoint)};
      }
      return errors::NotFound{std::string(edge->source_id)};
    }
    if (const auto* annotation = std::get_if<AnnotationWriteContext>(&context)) {
      return errors::NotFound{std::string(annotation->concept_id)};
    }
  }
  // Reached also by BranchIdImmutable, BranchRecordsAppendOnly and BlobImmutable, which are
  // classified but have no variant of their own here.
  return error;
}

}  // namespace korvane
