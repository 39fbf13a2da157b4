// Writing the ledger through its schema, as tests need it: concept and link rows with
// chosen stamps on a write connection, so the schema's triggers append the log exactly
// as production writes do, plus raw log rows for the cases production never writes.
//
// Every helper runs one statement in the connection's current transaction (autocommit
// when none is open) and returns the engine's error unchanged. Nothing here validates:
// tests may write what the write path would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "sql/connection.h"
#include "util/timestamp.h"

namespace korvane::testing {

struct ConceptRow {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;
  std::string valid_from = "2024-01-01T00:00:00.000000Z";
  std::string valid_to = std::string(kOpen);
  std::string recorded_at;
  int64_t retired = 0;
  std::string branch_id = "main";
  std::string extra = "{}";
};

struct LinkRow {
  std::string source_id;
  std::string target_id;
  std::string edge_type = "relates_to";
  std::string valid_from = "2024-01-01T00:00:00.000000Z";
  std::string valid_to = std::string(kOpen);
  std::string recorded_at;
  double weight = 1.0;
  std::string properties = "{}";
  std::string branch_id = "main";
};

// Inserts the concept, or updates every column of the existing row with that id (an
// upsert that keeps the row, so the log gets 'I' then 'U' rows).
[[nodiscard]] Status upsert_concept(const sql::Connection& conn, const ConceptRow& row);

// Inserts one link row (an assertion, or a restatement with another stamp).
[[nodiscard]] Status insert_link(const sql::Connection& conn, const LinkRow& row);

// Closes the interval `open` describes by inserting its closing row: the same key and
// valid_from with `valid_to` as the end, stamped `recorded_at`.
[[nodiscard]] Status close_link(const sql::Connection& conn, const LinkRow& open,
                                std::string_view valid_to, std::string_view recorded_at);

// Records a branch cut from `parent_id` at `forked_at` (created at the same instant).
[[nodiscard]] Status fork_branch(const sql::Connection& conn, std::string_view branch_id,
                                 std::string_view parent_id, std::string_view forked_at);

// Appends a raw log row that no trigger wrote.
struct RawLogRow {
  std::string table_name = "concepts";
  std::string entity_id;
  std::string operation = "I";
  std::string payload;
  std::string recorded_at;
  std::string branch_id = "main";
};
[[nodiscard]] Status append_log_row(const sql::Connection& conn, const RawLogRow& row);

// The canonical text of 2024-01-01T00:00:00Z plus `micros` microseconds: distinct,
// increasing stamps for tests.
std::string stamp(int64_t micros);

}  // namespace korvane::testing
