// The counter triggers' upgrade.
#include "embedding/vector_counter_upgrade.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "sql/vector/vector_versions.h"
#include "util/enum_index.h"

namespace korvane {
namespace {

// Finds the tables that still carry the older counter triggers and replaces those triggers with
// the current ones. A read-only scan comes first: each name must be safe to splice, its triggers
// must be the older set, and the current ones must fit the table. The names that pass are
// collected, and one immediate transaction then lays the log table and swaps the triggers table by
// table. A failure at any step returns before the commit, so no table is left half upgraded.
bool plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether `table` carries exactly the three older triggers (invariant 1).
Result<bool> has_legacy_triggers(const sql::Connection& writer, const std::string& table) {
  auto stmt = writer.prepare(sql::kVectorTriggersSql);
  if (!stmt) return fail(std::move(stmt.error()));
  auto counter = sql::vector_counter_of(*stmt, table);
  if (!counter) return fail(std::move(counter.error()));
  // Any other state the counter reports gives false, so the caller skips that table without an
  // error.
  return *counter == sql::VectorCounter::kCounted;
}

// Whether the current triggers fit `table` (invariant 1).
Result<bool> current_triggers_fit(const sql::Connection& writer, const std::string& table) {
  auto stmt = writer.prepare(sql::kVectorTriggersFitSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (Status bound = stmt->bind_text(1, table); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A query that yields no row counts as not fitting; the column is read only once a row is there.
  return *row && stmt->column_int64(index_of(sql::VectorTriggersFitColumn::fits)) == 1;
}

}  // namespace

Result<size_t> upgrade_vector_counters(const sql::Connection& writer) {
  std::vector<std::string> tables;
  {
    // The enclosing block destroys this statement before the transaction begins, so the scan is no
    // longer open while triggers are dropped and created.
    auto stmt = writer.prepare(sql::kVectorCountedTablesSql);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      std::string table = stmt->column_string(0);
      if (!plain_identifier(table)) continue;  // invariant (3)
      auto legacy = has_legacy_triggers(writer, table);
      if (!legacy) return fail(std::move(legacy.error()));
      if (!*legacy) continue;
      auto fits = current_triggers_fit(writer, table);
      if (!fits) return fail(std::move(fits.error()));
      if (*fits) tables.push_back(std::move(table));
    }
  }
  // With nothing to upgrade, the function returns before taking the write lock that an immediate
  // transaction needs.
  if (tables.empty()) return size_t{0};
  auto transaction = sql::Transaction::begin(writer, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  for (const std::string& statement : sql::vector_changes_table_ddl()) {
    if (auto done = writer.execute(statement); !done) return fail(std::move(done.error()));
  }
  for (const std::string& table : tables) {
    const auto names = sql::vector_version_trigger_names(table);
    // Only the first kLegacyVectorTriggerCount names are dropped, so the older triggers must lead
    // that list. The DROP has no IF EXISTS: a missing trigger is a failure and undoes the whole
    // upgrade.
    for (size_t i = 0; i < sql::kLegacyVectorTriggerCount; ++i) {
      if (auto done = writer.execute("DROP TRIGGER " + names[i]); !done) {
        return fail(std::move(done.error()));
      }
    }
    for (const std::string& trigger : sql::vector_version_trigger_ddl(table)) {
      if (auto done = writer.execute(trigger); !done) return fail(std::move(done.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  // Counts the tables changed, not those scanned: three scanned with one passing every test gives
  // 1.
  return tables.size();
}

}  // namespace korvane
