/*
 * Reads concepts by id in batches into a map, and decides whether a logged payload counts as
 * visible. Both reads take the same path: cut the ids, lease the cached statement for that batch
 * size, bind, step, check the column types, store the row. The first error ends the read and drops
 * the map built so far. The visibility test needs no connection: it parses the payload text
 * carried by a LoggedConcept, so a caller reads first and filters after.
 */
#include "temporal/concept_reads.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sql/connection.h"
#include "sql/statement.h"
#include "temporal/concept_read_sql.h"
#include "temporal/replay.h"
#include "util/enum_index.h"
#include "util/json_tape.h"

namespace korvane::temporal {
namespace {

// Binds the ids to consecutive placeholders, matching placeholder_list: with first = 2, batch[0]
// goes to ?2 and batch[3] to ?5.
Status bind_batch(sql::Statement& stmt, int first, std::span<const std::string> batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    Status bound = stmt.bind_text(first + static_cast<int>(i), batch[i]);
    if (!bound) return bound;
  }
  return {};
}

DbError column_error(std::string_view statement, int column, std::string_view expected) {
  return errors::Engine{EngineError{
      .origin = EngineError::Origin::kOther,
      .code = 0,
      .message = std::string(statement) + ": column " + std::to_string(column) + " does not hold " +
                 std::string(expected),
  }};
}

Result<std::string> text_column(const sql::Statement& stmt, std::string_view statement,
                                int column) {
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(column_error(statement, column, "text"));
  }
  return stmt.column_string(column);
}

// A JSON number token that is a non-negative integer: digits only.
bool is_unsigned_integer(std::string_view token) {
  // The empty token needs its own test because all_of holds for an empty range; "-1", "3.0" and
  // "1e2" fail on their first non-digit.
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<ConceptMap> hydrate_concepts_valid(const sql::Connection& conn,
                                          std::span<const std::string> ids,
                                          std::optional<std::string_view> valid) {
  ConceptMap out;
  constexpr std::string_view kName = "concept hydration";
  // 900 ids run as batches of 400, 400 and 100, which need two statement texts. Without ids the
  // loop is skipped and the map stays empty.
  for (size_t start = 0; start < ids.size(); start += kConceptBatch) {
    const auto batch = ids.subspan(start, std::min(kConceptBatch, ids.size() - start));
    auto lease = conn.cached(concepts_valid_sql(valid.has_value(), batch.size()));
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    // A default Status counts as success, so the ids are bound even when there is no instant to
    // bind first.
    Status bound;
    if (valid) bound = stmt.bind_text(1, *valid);
    if (bound) bound = bind_batch(stmt, valid ? 2 : 1, batch);
    if (!bound) return fail(std::move(bound.error()));
    for (;;) {
      auto row = stmt.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      NodeAttributes node;
      using enum ConceptValidColumn;
      for (auto [column, field] : {std::pair{id, &node.id},
                                   {title, &node.title},
                                   {content, &node.content},
                                   {extra, &node.extra}}) {
        auto value = text_column(stmt, kName, index_of(column));
        if (!value) return fail(std::move(value.error()));
        *field = std::move(*value);
      }
      // The four columns above must hold text, and a NULL in one fails the whole read; here a NULL
      // just leaves the field at its default.
      if (stmt.column_type(index_of(embedding_model)) == sql::ColumnType::Text) {
        node.embedding_model = stmt.column_string(index_of(embedding_model));
      }
      // The key is copied out first because node, and node.id with it, is moved in the same call.
      // An id repeated in a later batch overwrites its earlier entry.
      std::string key = node.id;
      out.insert_or_assign(std::move(key), std::move(node));
    }
  }
  return out;
}

Result<LoggedConceptMap> hydrate_concepts_recorded(const sql::Connection& conn,
                                                   std::span<const std::string> ids,
                                                   std::string_view recorded) {
  LoggedConceptMap out;
  constexpr std::string_view kName = "recorded concept hydration";
  JsonTape tape;
  for (size_t start = 0; start < ids.size(); start += kConceptBatch) {
    const auto batch = ids.subspan(start, std::min(kConceptBatch, ids.size() - start));
    auto lease = conn.cached(concepts_recorded_sql(batch.size()));
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    Status bound = stmt.bind_text(1, recorded);
    if (bound) bound = bind_batch(stmt, 2, batch);
    if (!bound) return fail(std::move(bound.error()));
    for (;;) {
      auto row = stmt.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      using enum ConceptRecordedColumn;
      auto entity = text_column(stmt, kName, index_of(entity_id));
      if (!entity) return fail(std::move(entity.error()));
      if (stmt.column_type(index_of(seq_id)) != sql::ColumnType::Integer) {
        return fail(column_error(kName, index_of(seq_id), "an integer"));
      }
      const int64_t seq = stmt.column_int64(index_of(seq_id));
      auto text = text_column(stmt, kName, index_of(payload));
      if (!text) return fail(std::move(text.error()));
      // The tape only checks that the text is JSON. The parse comes before the text is moved into
      // the map, and the tape is not read after that move.
      if (auto parsed = tape.parse(*text); !parsed) {
        return fail(errors::ReplayCorrupt{seq, "Failed to parse payload JSON: " + parsed.error()});
      }
      out.insert_or_assign(std::move(*entity), LoggedConcept{seq, std::move(*text)});
    }
  }
  return out;
}

Result<bool> concept_payload_visible(const LoggedConcept& concept_row,
                                     std::optional<std::string_view> valid) {
  JsonTape tape;
  if (auto parsed = tape.parse(concept_row.payload); !parsed) {
    return fail(errors::ReplayCorrupt{concept_row.seq_id,
                                      "Failed to parse payload JSON: " + parsed.error()});
  }
  if (tape[JsonTape::kRoot].kind != JsonKind::kObject) return true;

  // The version is judged before "retired", so a version above the limit fails even for a retired
  // concept. A "v" that is not a digits-only number, such as -1 or a string, is passed over.
  if (auto v = tape.find_member(JsonTape::kRoot, "v")) {
    const TapeNode& node = tape[*v];
    if (node.kind == JsonKind::kNumber && is_unsigned_integer(node.text)) {
      const std::optional<int64_t> version = tape.integer_value(*v);
      // With a limit of 3, version 4 reports got = 4, version 300 reports 255, and digits that
      // yield no int64 value also report 255.
      if (!version || *version > kMaxConceptPayloadVersion) {
        // The error's fields are 8-bit: a larger version reports the largest.
        const int64_t got = version ? std::min<int64_t>(*version, 255) : 255;
        return fail(errors::PayloadVersion{static_cast<uint8_t>(got),
                                           static_cast<uint8_t>(kMaxConceptPayloadVersion)});
      }
    }
  }
  if (auto retired = tape.find_member(JsonTape::kRoot, "retired")) {
    const std::optional<int64_t> flag = tape.integer_value(*retired);
    if (flag && *flag != 0) return false;
  }
  if (!valid) return true;
  std::string scratch;
  // The interval is half open: from "2024-01-01" to "2024-02-01", the instant "2024-01-01" is
  // visible and "2024-02-01" is hidden. A bound that is absent or not a string hides nothing.
  if (auto from = tape.find_member(JsonTape::kRoot, "valid_from");
      from && tape[*from].kind == JsonKind::kString && tape.string_text(*from, scratch) > *valid) {
    return false;
  }
  if (auto to = tape.find_member(JsonTape::kRoot, "valid_to");
      to && tape[*to].kind == JsonKind::kString && tape.string_text(*to, scratch) <= *valid) {
    return false;
  }
  return true;
}

}  // namespace korvane::temporal
