// The fold texts, built from one window query, and the streaming read of their rows.
//
// Every text has one shape: the newest row per (table_name, entity_id, branch_id) of a
// window over the log rows. The forms differ only in where the rows come from (the hot
// log, or the hot and the archive's log in a union), whether a lineage join narrows
// them, and whether the range starts after an anchor (invariant 2 of the header).
#include "temporal/fold_sql.h"

#include <array>
#include <utility>

#include "branch/branch_sql.h"
#include "branch/lineage_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"

namespace korvane::temporal {
namespace {

// The outer query, which keeps the window's first row, and the head of the window.
constexpr std::string_view kOuterHead =
    "\n"
    "    SELECT seq_id, table_name, entity_id, operation, payload, branch_id\n"
    "    FROM (\n"
    "        SELECT ";
constexpr std::string_view kOuterTail =
    "\n"
    "    ) WHERE rn = 1\n";

// The window's columns, in FoldColumn order.
constexpr std::array<std::string_view, 6> kWindowColumns = {"seq_id",    "table_name", "entity_id",
                                                            "operation", "payload",    "branch_id"};
// A union half's columns before its branch: recorded_at too, for the condition.
constexpr std::array<std::string_view, 6> kUnionColumns = {
    "seq_id", "table_name", "entity_id", "operation", "payload", "recorded_at"};

// The schema names of the two logs; the archive is attached under the second
// (log_sql.h, kAttachArchiveSql).
constexpr std::string_view kHotSchema = "main";
constexpr std::string_view kArchiveSchema = "cold";

constexpr std::string_view kNotIndexed = " NOT INDEXED";  // invariant (2)
// Invariant (3) of the header: CROSS keeps the log the outer loop and the lineage the
// inner one, and NOT INDEXED reads the log in rowid order, once. Left free, the engine
// put the lineage outside and range-scanned the time index once per entry, each pass
// fetching every row up to the instant to test its branch: a fold on a lineage of n
// entries read the log about n times. Walking the partition index instead (in window
// order, to save the sort) fetches every row at random, which costs more than this
// plan on a shallow lineage.
constexpr std::string_view kLineageJoin = "        CROSS JOIN lineage g ON g.branch_id = ";
constexpr std::string_view kArchiveBranchColumn = "branch_id";
// Archive files written before branches existed: every row is a row of main.
constexpr std::string_view kBranchlessArchiveBranchColumn = "'main' AS branch_id";

// Why the archive's lineage form qualifies every column; kept in the text so that a
// statement log explains itself.
constexpr std::string_view kQualifiedColumnsNote =
    "        -- Every column qualified: `u` and `lineage` both carry `branch_id`, and\n"
    "        -- an unqualified one here is `ambiguous column name` at runtime rather\n"
    "        -- than a compile error. The hot fold does not need this because its\n"
    "        -- inner projection names one source.\n";

// Invariant (7): the archive half's alias and the condition its rows pass. The trunk's
// rows, most of an archive, pass on the first test.
constexpr std::string_view kArchiveAlias = " k";
constexpr std::string_view kArchivedBranchFilterHead =
    "\n"
    "            WHERE k.branch_id = 'main' OR NOT EXISTS (\n"
    "                SELECT 1 FROM cold.branches g\n"
    "                WHERE g.branch_id = k.branch_id\n"
    "                  AND (g.forked_at IS NULL OR k.recorded_at >= g.forked_at)\n"
    "                  AND NOT EXISTS (SELECT 1 FROM main.branches h\n"
    "                                  WHERE h.branch_id = g.branch_id AND h.created_at = "
    "g.created_at)\n"
    "                  AND ";
// Between the head and the tail: the archive's instant (branch/branch_sql.h), then the
// instant of the fold.
constexpr std::string_view kArchivedBranchFilterMiddle =
    "\n                      BETWEEN k.recorded_at AND ";
constexpr std::string_view kArchivedBranchFilterTail =
    "\n"
    "            )";

std::string placeholder(int number) {
  return "?" + std::to_string(number);
}

// The archive's lineage values: lineage_values_cte's three, then the fork instant.
constexpr int kForkedAtValue = kLineageValuesPerEntry;
constexpr int kArchiveLineageValues = kLineageValuesPerEntry + 1;

// "lineage(branch_id, dist, cutoff, forked_at) AS (VALUES (?f, ?f+1, ?f+2, ?f+3), ...)".
std::string archive_lineage_cte(size_t entries, int first_param) {
  std::string text = "lineage(branch_id, dist, cutoff, forked_at) AS (VALUES ";
  for (size_t i = 0; i < entries; ++i) {
    const int first = first_param + kArchiveLineageValues * static_cast<int>(i);
    if (i > 0) text.append(", ");
    text.append("(");
    for (int value = 0; value < kArchiveLineageValues; ++value) {
      if (value > 0) text.append(", ");
      text.append(placeholder(first + value));
    }
    text.append(")");
  }
  text.append(")");
  return text;
}

// The archive's lineage values from `first` on: each entry's three (bind_lineage), then
// its fork instant, NULL when `forked_at` is empty or holds none for it.
Status bind_archive_lineage(sql::Statement& stmt, std::span<const AncestryEntry> lineage,
                            std::span<const std::optional<std::string>> forked_at, int first) {
  for (size_t i = 0; i < lineage.size(); ++i) {
    if (auto bound = bind_lineage(stmt, lineage.subspan(i, 1), first); !bound) return bound;
    const int at = first + kForkedAtValue;
    const bool has_instant = i < forked_at.size() && forked_at[i].has_value();
    if (auto bound = has_instant ? stmt.bind_text(at, *forked_at[i]) : stmt.bind_null(at); !bound) {
      return bound;
    }
    first += kArchiveLineageValues;
  }
  return {};
}

// "{q}seq_id, {q}table_name, ..., {q}branch_id,\n ROW_NUMBER() OVER (...) as rn\n FROM ".
void append_window(std::string& text, std::string_view q) {
  for (std::string_view column : kWindowColumns) {
    text.append(q).append(column).append(", ");
  }
  text.pop_back();
  text.append(
      "\n"
      "               ROW_NUMBER() OVER (PARTITION BY ");
  text.append(q).append("table_name, ").append(q).append("entity_id, ");
  text.append(q).append("branch_id ORDER BY ").append(q).append("seq_id DESC) as rn\n");
  text.append("        FROM ");
}

// One half of the archive union: the rows of `schema`.transaction_log with
// `branch_column` as their branch. A lineage form aliases the table as `tl` and puts
// FROM on a line of its own.
void append_union_half(std::string& text, bool lineage, std::string_view schema,
                       std::string_view branch_column, std::string_view hint) {
  const std::string_view t = lineage ? "tl." : "";
  text.append("            SELECT ");
  for (std::string_view column : kUnionColumns) {
    text.append(t).append(column).append(", ");
  }
  text.append(branch_column);
  text.append(lineage ? "\n            FROM " : " FROM ");
  text.append(schema).append(".transaction_log").append(lineage ? " tl" : "").append(hint);
}

}  // namespace

int first_lineage_param(FoldRange range) {
  const FoldParam last =
      range == FoldRange::AfterAnchor ? FoldParam::seq_anchor : FoldParam::instant;
  return index_of(last) + 1;
}

std::string fold_sql(const FoldQuery& query) {
  const bool archive = query.log != FoldLog::Hot;
  const bool lineage = query.lineage_entries > 0;
  const bool after_anchor = query.range == FoldRange::AfterAnchor;
  const std::string_view hint = after_anchor || lineage ? kNotIndexed : "";  // (2), (3)
  // The window's own qualifier: the union's alias `u`, the hot log's alias `tl`, or
  // none when no join shares the column names.
  const std::string_view q = !lineage ? "" : archive ? "u." : "tl.";

  std::string text;
  if (lineage) {
    text.append("WITH ");
    const int first = first_lineage_param(query.range);
    text.append(archive ? archive_lineage_cte(query.lineage_entries, first)
                        : lineage_values_cte(query.lineage_entries, first, ""));
  }
  text.append(kOuterHead);
  append_window(text, q);

  if (archive) {
    const std::string hot_branch = std::string(lineage ? "tl." : "") + "branch_id";
    const std::string_view cold_branch = query.log == FoldLog::HotAndBranchlessArchive
                                             ? kBranchlessArchiveBranchColumn
                                             : kArchiveBranchColumn;
    text.append("(\n");
    append_union_half(text, lineage, kHotSchema, hot_branch, hint);
    text.append(
        "\n"
        "            UNION ALL\n");
    const bool branch_archives =
        query.branch_archives && !lineage && query.log == FoldLog::HotAndArchive;
    if (branch_archives) {  // invariant (7)
      text.append("            SELECT ");
      for (std::string_view column : kUnionColumns)
        text.append(column).append(", ");
      text.append(cold_branch).append(" FROM ").append(kArchiveSchema);
      text.append(".transaction_log").append(kArchiveAlias).append(hint);
      text.append(kArchivedBranchFilterHead);
      text.append(kBranchArchiveInstantSql);
      text.append(kArchivedBranchFilterMiddle);
      text.append(placeholder(index_of(FoldParam::instant)));
      text.append(kArchivedBranchFilterTail);
    } else {
      append_union_half(text, lineage, kArchiveSchema, cold_branch, hint);
    }
    text.append("\n        )");
    text.append(lineage ? " u\n" : " WHERE ");
    if (lineage) text.append(kQualifiedColumnsNote);
  } else {
    text.append("transaction_log").append(lineage ? " tl" : "").append(hint).append("\n");
  }
  if (lineage) text.append(kLineageJoin).append(q).append("branch_id\n");
  if (lineage || !archive) text.append("        WHERE ");

  text.append(q).append("recorded_at <= ").append(placeholder(index_of(FoldParam::instant)));
  if (after_anchor) {
    text.append(" AND ").append(q).append("seq_id > ");
    text.append(placeholder(index_of(FoldParam::seq_anchor)));
  }
  if (lineage) {
    text.append(" AND (g.cutoff IS NULL OR ").append(q).append("recorded_at <= g.cutoff)");
  }
  if (lineage && archive) {  // invariant (6)
    text.append("\n          AND (g.forked_at IS NULL OR ").append(q);
    text.append("recorded_at >= g.forked_at)");
  }
  text.append(kOuterTail);
  return text;
}

FoldQuery fold_query(FoldLog log, const FoldParams& params) {
  return FoldQuery{
      .log = log,
      .range = params.seq_anchor ? FoldRange::AfterAnchor : FoldRange::FromStart,
      .lineage_entries = params.lineage.size(),
      .branch_archives =
          params.branch_archives && params.lineage.empty() && log == FoldLog::HotAndArchive,
  };
}

namespace {

// An Engine error naming a fold column whose value is not of the type the fold reads.
DbError column_type_error(const sql::Statement& stmt, FoldColumn column,
                          std::string_view expected) {
  static constexpr std::array<std::string_view, 6> kTypeNames = {"?",    "INTEGER", "REAL",
                                                                 "TEXT", "BLOB",    "NULL"};
  const int type = static_cast<int>(stmt.column_type(index_of(column)));
  const std::string_view held = type >= 1 && type <= 5 ? kTypeNames[type] : kTypeNames[0];
  std::string message = "fold query column ";
  message.append(std::to_string(index_of(column))).append(" (");
  message.append(stmt.column_name(index_of(column)));
  message.append(") holds ").append(held).append(", expected ").append(expected);
  return sql::engine_other(std::move(message));
}

// Reads the current row into `row` by view; an archive file of ours may have been
// edited by hand, so every column's type is checked before it is read.
Status read_row(const sql::Statement& stmt, LogRow& row) {
  using enum FoldColumn;
  if (stmt.column_type(index_of(seq_id)) != sql::ColumnType::Integer) {
    return fail(column_type_error(stmt, seq_id, "INTEGER"));
  }
  for (FoldColumn column : {table_name, entity_id, operation, payload, branch_id}) {
    if (stmt.column_type(index_of(column)) != sql::ColumnType::Text) {
      return fail(column_type_error(stmt, column, "TEXT"));
    }
  }
  row.seq_id = stmt.column_int64(index_of(seq_id));
  row.table_name = stmt.column_text(index_of(table_name));
  row.entity_id = stmt.column_text(index_of(entity_id));
  row.operation = stmt.column_text(index_of(operation));
  row.payload = stmt.column_text(index_of(payload));
  row.branch_id = stmt.column_text(index_of(branch_id));
  return {};
}

}  // namespace

Status for_each_fold_row(const sql::Connection& conn, FoldLog log, const FoldParams& params,
                         FunctionRef<Status(const LogRow&)> visit) {
  const FoldQuery query = fold_query(log, params);
  auto lease = conn.cached(fold_sql(query));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  Status bound = stmt.bind_text(index_of(FoldParam::instant), params.instant);
  if (bound && params.seq_anchor) {
    bound = stmt.bind_int64(index_of(FoldParam::seq_anchor), *params.seq_anchor);
  }
  if (bound && !params.lineage.empty()) {
    const int first = first_lineage_param(query.range);
    bound = log == FoldLog::Hot
                ? bind_lineage(stmt, params.lineage, first)
                : bind_archive_lineage(stmt, params.lineage, params.lineage_forked_at, first);
  }
  if (!bound) return bound;

  LogRow row;  // one row, refilled by view: invariant (5)
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return {};
    if (auto read = read_row(stmt, row); !read) return read;
    if (auto visited = visit(row); !visited) return visited;
  }
}

}  // namespace korvane::temporal
