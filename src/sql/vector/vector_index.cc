// The index a vector_top_k call names (vector_index.h).
#include "sql/vector/vector_index.h"

#include <utility>

namespace korvane::sql {
namespace {

// The index and its SQL; names compare as the engine compares identifiers.
constexpr std::string_view kIndexLookupSql =
    "SELECT tbl_name, sql FROM main.sqlite_master "
    "WHERE type = 'index' AND name = ?1 COLLATE NOCASE";
// Positions in the SELECT list of kIndexLookupSql; reordering either one means changing both.
enum class LookupColumn : int { kTable = 0, kSql = 1 };
constexpr std::string_view kMarker = "libsql_vector_idx";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes from 0x80 up count as name characters, so a bare UTF-8 name is taken whole.
bool is_identifier_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || byte >= 0x80;
}

// Only `text` is lowered, so `needle` must already be lowercase. The bound adds to i rather than
// subtracting sizes, which would wrap when `text` is the shorter.
size_t find_ascii_nocase(std::string_view text, std::string_view needle, size_t from) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < needle.size() && same; ++j)
      same = lower(text[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> indexed_column(std::string_view sql) {
  // The marker may first turn up as an ordinary name, so a failed match resumes one character on.
  // In "CREATE INDEX libsql_vector_idx ON t(libsql_vector_idx(emb))" the first occurrence is
  // followed by "ON" and skipped; the second yields emb.
  for (size_t found = find_ascii_nocase(sql, kMarker, 0); found != std::string_view::npos;
       found = find_ascii_nocase(sql, kMarker, found + 1)) {
    size_t i = found + kMarker.size();
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    if (i >= sql.size() || sql[i] != '(') continue;
    ++i;
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    if (i >= sql.size()) return std::nullopt;
    std::string column;
    const char open = sql[i];
    if (open == '"' || open == '`' || open == '[') {
      // Brackets have no escape, so the first ] ends the name; "a""b" in double quotes gives a"b.
      const char close = open == '[' ? ']' : open;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != close) {
          column += sql[i];
        } else if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
          column += close;  // a doubled quote stands for one
          ++i;
        } else {
          break;
        }
      }
      // The quote never closed, so the text ran out before the name ended.
      if (i >= sql.size()) return std::nullopt;
      ++i;
    } else {
      while (i < sql.size() && is_identifier_char(sql[i]))
        column += sql[i++];
    }
    while (i < sql.size() && is_space(sql[i]))
      ++i;
    // Only a lone column passes: lower(emb) stops at its inner parenthesis, and an empty name is
    // refused too.
    if (column.empty() || i >= sql.size() || sql[i] != ')') continue;
    return column;
  }
  return std::nullopt;
}

std::optional<Refusal> resolve_index(sqlite3* db, std::string_view index_name, ScanTarget& target,
                                     std::optional<Statement>& pin) {
  auto prepared = Statement::prepare_on(db, kIndexLookupSql);
  if (!prepared) return from_engine(prepared.error());
  // The statement moves into `pin` before it is stepped, so the row it stops on outlives this
  // function.
  Statement* stmt = &pin.emplace(std::move(*prepared));
  if (auto bound = stmt->bind_text(1, index_name); !bound) return from_engine(bound.error());
  auto row = stmt->step();
  if (!row) return from_engine(row.error());
  if (!*row) {
    return Refusal{.message = "vector_top_k: no index named '" + std::string(index_name) + "'"};
  }
  // Set before the index is known to be a vector index, so a refusal below can leave `target` with
  // a table and no new column.
  target.table = stmt->column_string(static_cast<int>(LookupColumn::kTable));
  std::optional<std::string> column;
  // SQLite stores a NULL sql for the indexes it creates itself for UNIQUE and PRIMARY KEY; those
  // fall through to the refusal.
  if (stmt->column_type(static_cast<int>(LookupColumn::kSql)) == ColumnType::Text) {
    column = indexed_column(stmt->column_text(static_cast<int>(LookupColumn::kSql)));
  }
  if (!column) {
    return Refusal{.message = "vector_top_k: index '" + std::string(index_name) +
                              "' is not a vector index (no libsql_vector_idx(column))"};
  }
  target.column = std::move(*column);
  return std::nullopt;
}

}  // namespace korvane::sql
