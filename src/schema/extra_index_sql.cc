// Looking up the name an extra-field index would take.
#include "schema/extra_index_sql.h"

#include <utility>

#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/quote.h"

namespace korvane::schema {
namespace {

constexpr std::string_view kIndexPrefix = "CREATE INDEX ";
constexpr std::string_view kOverExtra = " ON concepts (json_extract(extra, '";
constexpr std::string_view kClose = "'))";

}  // namespace

Result<std::optional<NamedSchemaObject>> schema_object_named(const sql::Connection& conn,
                                                             std::string_view name) {
  auto lease = conn.cached(kSchemaObjectNamedSql);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto bound = stmt.bind_text(index_of(NamedObjectParam::name), name); !bound) {
    return fail(std::move(bound.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<NamedSchemaObject>();
  // Named in full: a `using enum` here would redeclare the parameter `name`.
  return std::optional<NamedSchemaObject>(
      NamedSchemaObject{stmt.column_string(index_of(NamedObjectColumn::type)),
                        stmt.column_string(index_of(NamedObjectColumn::name)),
                        stmt.column_optional_string(index_of(NamedObjectColumn::sql))});
}

std::optional<std::string> extra_index_path_of(std::string_view index_sql) {
  if (!index_sql.starts_with(kIndexPrefix) || !index_sql.ends_with(kClose)) return std::nullopt;
  const size_t over = index_sql.find(kOverExtra);
  if (over == std::string_view::npos) return std::nullopt;
  const size_t first = over + kOverExtra.size();
  if (first + kClose.size() > index_sql.size()) return std::nullopt;
  std::string_view path = index_sql.substr(first, index_sql.size() - kClose.size() - first);
  // The name between the prefix and the table must be one word: an expression with a
  // quote in it is some other definition.
  std::string_view name = index_sql.substr(kIndexPrefix.size(), over - kIndexPrefix.size());
  if (name.empty() || name.find(' ') != std::string_view::npos ||
      path.find('\'') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(path);
}

Result<std::optional<std::string>> extra_index_conflict(const sql::Connection& conn,
                                                        std::string_view path) {
  const std::string name = extra_index_name(path);
  auto existing = schema_object_named(conn, name);
  if (!existing) return fail(std::move(existing.error()));
  if (!*existing) return std::optional<std::string>();
  const NamedSchemaObject& object = **existing;
  const std::optional<std::string> covered =
      object.type == "index" && object.sql ? extra_index_path_of(*object.sql) : std::nullopt;
  if (covered && *covered == path) return std::optional<std::string>();
  // Paths are spelled as the SQL that uses them spells them; both passed the path rule
  // (a covered path holds no quote), so nothing needs escaping.
  std::string reason = "path '" + std::string(path) + "' maps to index " + name + ", which ";
  if (covered) {
    reason += "already exists over '" + *covered +
              "': index names lower-case the path and turn its dots into underscores, so the "
              "two paths cannot each have an index; nothing was created";
  } else {
    reason += "is already the name of " + object.type + " " + quote_text(object.name) +
              ", not an index over a path of `extra`; nothing was created";
  }
  return std::optional<std::string>(std::move(reason));
}

}  // namespace korvane::schema
