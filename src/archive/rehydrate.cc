// Rehydration (rehydrate.h).
#include "archive/rehydrate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/archive_sql.h"
#include "archive/cold_schema.h"
#include "branch/branch_sql.h"
#include "integrity/current_links_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

constexpr std::string_view kRowidTakenSql = "SELECT COUNT(*) FROM concepts WHERE rowid_pk = ?1";
constexpr std::string_view kInsertKeepingRowid =
    "INSERT INTO concepts (rowid_pk, id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11)";
constexpr std::string_view kInsertFreshRowid =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kHotVersionSql =
    "SELECT branch_id, recorded_at FROM concepts WHERE id = ?1";

struct ColdConcept {
  std::optional<int64_t> rowid_pk;  // NULL: assign a fresh row id
  std::string id, title, content;
  std::optional<std::string> embedding_model;
  std::string valid_from, valid_to, recorded_at;
  int64_t retired = 0;
  std::string branch, extra;
};

// A version of a concept: its id and the instant that version was recorded.
struct Version {
  std::string id, recorded_at;
};

// The registered branches, each with its fork instant (none for the trunk).
using Registered = std::unordered_map<std::string, std::optional<std::string>>;

std::string placeholders(size_t n, std::string_view each) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.append(", ");
    out.append(each);
  }
  return out;
}

Result<Registered> registered_branches(const sql::Connection& conn) {
  auto rows = load_branch_rows(conn);
  if (!rows) return fail(std::move(rows.error()));
  Registered names;
  for (BranchRow& row : *rows)
    names.emplace(std::move(row.branch_id), std::move(row.forked_at));
  return names;
}

// Invariant (4): whether `c` was archived from the branch its name registers now, and
// not from an earlier branch of that name (whose rows all lie before its archive, and so
// before the fork that registered the name again).
bool of_registered_branch(const ColdConcept& c, const Registered& registered) {
  const auto found = registered.find(c.branch);
  if (found == registered.end()) return false;
  return !found->second || c.recorded_at >= *found->second;
}

Result<std::unordered_map<std::string, std::vector<ColdConcept>>> read_chunk(
    const sql::Connection& conn, std::span<const std::string> chunk, std::string_view branch_expr,
    std::string_view extra_expr) {
  const std::string text =
      "SELECT rowid_pk, id, title, content, embedding_model, valid_from, valid_to, recorded_at, "
      "retired, " +
      std::string(branch_expr) + ", " + std::string(extra_expr) +
      " FROM cold.concepts WHERE id IN (" + placeholders(chunk.size(), "?") + ")";
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (auto bound = stmt->bind_text(static_cast<int>(i + 1), chunk[i]); !bound) {
      return fail(std::move(bound.error()));
    }
  }
  std::unordered_map<std::string, std::vector<ColdConcept>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return rows;
    ColdConcept c;
    if (stmt->column_type(0) == sql::ColumnType::Integer) c.rowid_pk = stmt->column_int64(0);
    c.id = stmt->column_string(1);
    c.title = stmt->column_string(2);
    c.content = stmt->column_string(3);
    c.embedding_model = stmt->column_optional_string(4);
    c.valid_from = stmt->column_string(5);
    c.valid_to = stmt->column_string(6);
    c.recorded_at = stmt->column_string(7);
    c.retired = stmt->column_int64(8);
    c.branch = stmt->column_string(9);
    c.extra = stmt->column_string(10);
    std::string key = c.id;
    rows[std::move(key)].push_back(std::move(c));
  }
}

// The newest of `rows` that `keep` keeps; null when it keeps none.
template <typename Keep>
const ColdConcept* newest(const std::vector<ColdConcept>& rows, Keep keep) {
  const ColdConcept* found = nullptr;
  for (const ColdConcept& c : rows) {
    if (keep(c) && (!found || c.recorded_at > found->recorded_at)) found = &c;
  }
  return found;
}

// The hot row of an id: its branch and the instant its version was recorded.
struct HotVersion {
  std::string branch, recorded_at;
};

// None when the main file does not hold `id`.
Result<std::optional<HotVersion>> hot_version(const sql::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(kHotVersionSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, id); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<HotVersion>();
  return std::optional<HotVersion>(HotVersion{stmt->column_string(0), stmt->column_string(1)});
}

Result<bool> rowid_taken(const sql::Connection& conn, int64_t rowid) {
  auto stmt = conn.prepare(kRowidTakenSql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_int64(1, rowid); !bound) return fail(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return *row && stmt->column_int64(0) > 0;
}

Status insert_concept(const sql::Connection& conn, const ColdConcept& c, bool keep_rowid) {
  auto stmt = conn.prepare(keep_rowid ? kInsertKeepingRowid : kInsertFreshRowid);
  if (!stmt) return fail(std::move(stmt.error()));
  int at = 1;
  Status bound;
  if (keep_rowid) bound = stmt->bind_int64(at++, *c.rowid_pk);
  for (const std::string* text : {&c.id, &c.title, &c.content}) {
    if (bound) bound = stmt->bind_text(at++, *text);
  }
  if (bound) {
    bound = c.embedding_model ? stmt->bind_text(at, *c.embedding_model) : stmt->bind_null(at);
    ++at;
  }
  for (const std::string* text : {&c.valid_from, &c.valid_to, &c.recorded_at}) {
    if (bound) bound = stmt->bind_text(at++, *text);
  }
  if (bound) bound = stmt->bind_int64(at++, c.retired);
  if (bound) bound = stmt->bind_text(at++, c.branch);
  if (bound) bound = stmt->bind_text(at++, c.extra);
  if (!bound) return bound;
  return stmt->run();
}

// Removes the archive file's rows of `versions`, and no other version of their ids.
Status delete_cold(const sql::Connection& conn, std::span<const Version> versions) {
  if (versions.empty()) return {};
  auto stmt = conn.prepare("DELETE FROM cold.concepts WHERE (id, recorded_at) IN (VALUES " +
                           placeholders(versions.size(), "(?, ?)") + ")");
  if (!stmt) return fail(std::move(stmt.error()));
  int at = 1;
  for (const Version& version : versions) {
    if (auto bound = stmt->bind_text(at++, version.id); !bound) return bound;
    if (auto bound = stmt->bind_text(at++, version.recorded_at); !bound) return bound;
  }
  return stmt->run();
}

DbError hot_again(const ColdConcept& c, const HotVersion& hot) {
  return errors::InvalidId{
      c.id, "the main file holds it again (on branch " + hot.branch + ", recorded at " +
                hot.recorded_at + "), written after it was archived at " + c.recorded_at +
                ", so the archived row cannot return over it; reconstruct answers for it at "
                "the instants it held"};
}

}  // namespace

Result<RehydrateReport> rehydrate_session(const sql::Connection& conn,
                                          std::span<const std::string> ids) {
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return fail(std::move(marked.error()));
  auto has_branch = cold_table_has_column(conn, "concepts", "branch_id");
  if (!has_branch) return fail(std::move(has_branch.error()));
  auto has_extra = cold_table_has_column(conn, "concepts", "extra");
  if (!has_extra) return fail(std::move(has_extra.error()));
  const std::string_view branch_expr = *has_branch ? "branch_id" : "'main' AS branch_id";
  const std::string_view extra_expr = *has_extra ? "extra" : "'{}' AS extra";
  auto registered = registered_branches(conn);
  if (!registered) return fail(std::move(registered.error()));

  RehydrateReport report;
  std::unordered_set<std::string> handled;  // by this call: invariant (5)
  for (size_t start = 0; start < ids.size(); start += kRehydrateChunk) {
    const std::span<const std::string> chunk =
        ids.subspan(start, std::min(kRehydrateChunk, ids.size() - start));
    auto rows = read_chunk(conn, chunk, branch_expr, extra_expr);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<Version> leaving;
    for (const std::string& id : chunk) {
      const auto found = rows->find(id);
      if (found == rows->end() || handled.contains(id)) continue;
      const ColdConcept* c = newest(found->second, [&](const ColdConcept& row) {
        return of_registered_branch(row, *registered);
      });
      if (!c) {  // invariant (4)
        const ColdConcept* last = newest(found->second, [](const ColdConcept&) { return true; });
        return fail(errors::BranchArchived{last->branch, last->id});
      }
      auto hot = hot_version(conn, id);
      if (!hot) return fail(std::move(hot.error()));
      if (*hot) {
        // The very version, hot: returned by a call that died between the two files'
        // commits; only the archive file's copy is left to remove.
        if ((*hot)->recorded_at != c->recorded_at || (*hot)->branch != c->branch) {
          return fail(hot_again(*c, **hot));  // invariant (6)
        }
      } else {
        bool keep_rowid = false;
        if (c->rowid_pk) {
          auto taken = rowid_taken(conn, *c->rowid_pk);
          if (!taken) return fail(std::move(taken.error()));
          keep_rowid = !*taken;
        }
        if (auto inserted = insert_concept(conn, *c, keep_rowid); !inserted) {
          return fail(std::move(inserted.error()));
        }
        if (!keep_rowid && c->rowid_pk) ++report.rowids_reassigned;
        ++report.concepts_rehydrated;
      }
      leaving.push_back(Version{c->id, c->recorded_at});
      handled.insert(id);
    }
    if (auto removed = delete_cold(conn, leaving); !removed) {
      return fail(std::move(removed.error()));
    }
  }
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) {
    return fail(std::move(unmarked.error()));
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return report;
}

}  // namespace korvane
