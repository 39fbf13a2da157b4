// The kv statements: texts in kv_sql.h, run here with leased statements.
#include "kv/kv_sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// Invariant (2): a key or value that is not text was written by other hands; reading it
// as text would invent one.
Result<std::string> text_column(const sql::Statement& stmt, int column, std::string_view what) {
  // The type is asked before the text is read, because SQLite's text accessor may convert a stored
  // number and the type would then no longer tell. NULL, numbers and blobs are all refused.
  if (stmt.column_type(column) != sql::ColumnType::Text) {
    return fail(sql::engine_other("kv_store holds a " + std::string(what) + " that is not text"));
  }
  // Copied out, so the text outlives the row: the scan steps on and the lease ends while the
  // caller still holds the string.
  return std::string(stmt.column_text(column));
}

}  // namespace

Result<std::optional<std::string>> kv_get_value(const sql::Connection& conn, std::string_view key) {
  auto lease = conn.cached(kKvGetSql);
  if (!lease) return fail(std::move(lease.error()));
  // The first star opens the Result, the second the lease. `stmt` is valid only while `lease`
  // lives, so `lease` stays in scope to the end.
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(KvGetParam::key), key); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // A missing row is an answer, not a failure; a stored empty text comes back as a value instead.
  if (!*has_row) return std::optional<std::string>();
  auto value = text_column(stmt, index_of(KvGetColumn::value), "value");
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// `prefix` is only the lower end; the caller's `bound` is what keeps the scan inside it. With
// prefix "ab" and bound "ac" the keys "ab" and "abz" are returned and "ac" is not; without a bound
// "b" would be returned too.
Result<std::vector<KvEntry>> kv_scan_range(const sql::Connection& conn, std::string_view prefix,
                                           const std::optional<std::string>& bound, int64_t limit) {
  auto lease = conn.cached(kKvScanSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound_all = stmt.bind_text(index_of(KvScanParam::prefix), prefix);
  if (bound_all) {
    // One bind serves both uses of ?2 in the text. NULL makes `?2 IS NULL` true, which switches
    // the upper end off.
    bound_all = bound ? stmt.bind_text(index_of(KvScanParam::bound), *bound)
                      : stmt.bind_null(index_of(KvScanParam::bound));
  }
  if (bound_all) bound_all = stmt.bind_int64(index_of(KvScanParam::limit), limit);
  if (!bound_all) return fail(std::move(bound_all.error()));
  std::vector<KvEntry> entries;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    auto key = text_column(stmt, index_of(KvScanColumn::key), "key");
    // One bad row fails the whole scan: the entries gathered so far are dropped, never returned as
    // a partial result.
    if (!key) return fail(std::move(key.error()));
    auto value = text_column(stmt, index_of(KvScanColumn::value), "value");
    if (!value) return fail(std::move(value.error()));
    entries.emplace_back(std::move(*key), std::move(*value));
  }
  return entries;
}

Status kv_put_row(const sql::Connection& conn, std::string_view key, std::string_view value,
                  std::string_view updated_at) {
  auto lease = conn.cached(kKvPutSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(KvPutParam::key), key);
  if (bound) bound = stmt.bind_text(index_of(KvPutParam::value), value);
  if (bound) bound = stmt.bind_text(index_of(KvPutParam::updated_at), updated_at);
  // Each bind above ran only if the one before succeeded, so `bound` holds the first failure.
  if (!bound) return bound;
  return stmt.run();
}

Result<bool> kv_delete_row(const sql::Connection& conn, std::string_view key) {
  auto lease = conn.cached(kKvDeleteSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(KvDeleteParam::key), key); !bound) {
    return fail(std::move(bound.error()));
  }
  if (auto done = stmt.run(); !done) return fail(std::move(done.error()));
  // changes() speaks of the latest completed write on the connection, so it is read right after
  // the run and only when the run succeeded; after a failure it could still count an earlier
  // statement.
  return conn.changes() != 0;
}

}  // namespace korvane
