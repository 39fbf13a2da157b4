// The migration runner's statements: the version stamp (user_version), the switch and
// the check of foreign keys around a rung that suspends them, and the reads of
// sqlite_master that the runner and verification work from. The DDL the rungs lay is
// ddl.h's.
//
// Invariants:
//  (1) A PRAGMA takes no bound values: the one that writes the version is built from
//      our own number, never from a caller's text.
//  (2) Only write_user_version and set_foreign_keys change anything.
// Threading: runs on the write connection during open.
// Failure: Engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::schema {

inline constexpr std::string_view kReadUserVersionSql = "PRAGMA user_version";
enum class UserVersionColumn : int { user_version = 0 };

// The stored version as the engine keeps it (a signed 32-bit value); 0 without a row.
[[nodiscard]] Result<int64_t> read_user_version(const sql::Connection& conn);

// "PRAGMA user_version = {version}" (invariant 1).
std::string write_user_version_sql(uint32_t version);
[[nodiscard]] Status write_user_version(const sql::Connection& conn, uint32_t version);

inline constexpr std::string_view kForeignKeysOnSql = "PRAGMA foreign_keys = ON";
inline constexpr std::string_view kForeignKeysOffSql = "PRAGMA foreign_keys = OFF";

[[nodiscard]] Status set_foreign_keys(const sql::Connection& conn, bool enforced);

inline constexpr std::string_view kForeignKeyCheckSql = "PRAGMA foreign_key_check";
enum class ForeignKeyCheckColumn : int { table = 0, rowid, parent, fkid };
struct ForeignKeyViolation {
  std::optional<std::string> table;  // the referring table; none when not text
};

// The first row foreign_key_check reports; none when every reference holds.
[[nodiscard]] Result<std::optional<ForeignKeyViolation>> first_foreign_key_violation(
    const sql::Connection& conn);

inline constexpr std::string_view kCountUserObjectsSql =
    "SELECT COUNT(*) AS objects FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'";
enum class CountUserObjectsColumn : int { objects = 0 };

// How many objects (tables, indexes, triggers, views) the file holds besides the
// engine's own; 0 without a row.
[[nodiscard]] Result<int64_t> count_user_objects(const sql::Connection& conn);

inline constexpr std::string_view kSchemaObjectsSql =
    "SELECT type, name, COALESCE(sql, '') AS sql FROM sqlite_master "
    "WHERE type IN ('table','trigger','index')";
enum class SchemaObjectColumn : int { type = 0, name, sql };
struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;  // empty for objects the engine made itself
};

// Every table, trigger and index of the file, in the engine's order.
[[nodiscard]] Result<std::vector<SchemaObject>> read_schema_objects(const sql::Connection& conn);

// The columns of one table, as the engine reports them; no row for a table that does
// not exist. The name is bound, never spliced.
inline constexpr std::string_view kTableColumnsSql =
    "SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?1)";
enum class TableColumnsParam : int { table = 1 };
enum class TableColumnsColumn : int { name = 0, type, pk, not_null };
struct TableColumn {
  std::string name;
  std::string type;
  bool primary_key = false;
  bool not_null = false;
};
[[nodiscard]] Result<std::vector<TableColumn>> read_table_columns(const sql::Connection& conn,
                                                                  std::string_view table);

}  // namespace korvane::schema
