// Writing the ledger through its schema for tests.
#include "support/ledger_rows.h"

#include "sql/statement.h"

namespace korvane::testing {
namespace {

// Binds params by position, so the first element fills ?1. A failed prepare or bind returns before
// the statement has run.
Status run(const sql::Connection& conn, std::string_view text, std::span<const sql::Value> params) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return bound;
  return stmt->run();
}

// An absent value is bound as SQL NULL, while a present but empty string stays text, so the two
// remain distinct in the column.
sql::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return sql::Null{};
  return *text;
}

}  // namespace

Status upsert_concept(const sql::Connection& conn, const ConceptRow& row) {
  // The conflict branch sets neither id nor branch_id, so an existing concept stays on the branch
  // it was first inserted on, whatever row.branch_id says.
  constexpr std::string_view kUpsert =
      "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
      "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "embedding_model = excluded.embedding_model, valid_from = excluded.valid_from, "
      "valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, "
      "retired = excluded.retired, extra = excluded.extra";
  // The order here must follow the column list above, since only position ties a value to its
  // column.
  const sql::Value params[] = {
      row.id,         row.title,    row.content,     optional_text(row.embedding_model),
      row.valid_from, row.valid_to, row.recorded_at, row.retired,
      row.branch_id,  row.extra};
  return run(conn, kUpsert, params);
}

Status insert_link(const sql::Connection& conn, const LinkRow& row) {
  constexpr std::string_view kInsert =
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, "
      "weight, properties, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  const sql::Value params[] = {row.source_id,  row.target_id,  row.edge_type,
                               row.valid_from, row.valid_to,   row.recorded_at,
                               row.weight,     row.properties, row.branch_id};
  return run(conn, kInsert, params);
}

Status close_link(const sql::Connection& conn, const LinkRow& open, std::string_view valid_to,
                  std::string_view recorded_at) {
  // Works on a copy, so the closing row keeps the key, weight, properties and branch of the open
  // one. It goes in as a further row and the open row is not updated.
  LinkRow closing = open;
  closing.valid_to = std::string(valid_to);
  closing.recorded_at = std::string(recorded_at);
  return insert_link(conn, closing);
}

Status fork_branch(const sql::Connection& conn, std::string_view branch_id,
                   std::string_view parent_id, std::string_view forked_at) {
  // ?3 appears twice, so three parameters fill four columns and forked_at always equals
  // created_at.
  constexpr std::string_view kInsert =
      "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, ?2, ?3, ?3)";
  const sql::Value params[] = {std::string(branch_id), std::string(parent_id),
                               std::string(forked_at)};
  return run(conn, kInsert, params);
}

Status append_log_row(const sql::Connection& conn, const RawLogRow& row) {
  constexpr std::string_view kInsert =
      "INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, "
      "branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  const sql::Value params[] = {row.table_name, row.entity_id,   row.operation,
                               row.payload,    row.recorded_at, row.branch_id};
  return run(conn, kInsert, params);
}

// kBase counts microseconds since the Unix epoch, so stamp(0) is the base itself and
// stamp(1500000) falls 1.5 seconds after it.
std::string stamp(int64_t micros) {
  constexpr int64_t kBase = 1704067200000000;  // 2024-01-01T00:00:00Z
  return format_timestamp(Instant{kBase + micros});
}

}  // namespace korvane::testing
