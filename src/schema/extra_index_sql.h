// The extra-field index statement family: which object of the file already holds the
// name an extra-field index would take, and what that means for a registration.
//
// Distinct paths can derive one index name (runtime_ddl.h: dots become underscores,
// capitals are lowered, so $.a.b and $.a_b, or $.Name and $.name, share one), and the
// create-if-absent DDL would then create nothing while reporting success. A
// registration therefore looks the name up first and is refused when another path
// (or another object) holds it; the identical path is already indexed.
//
// Invariant: the engine compares object names without regard to ASCII case, and so
// does the lookup.
// Threading: runs on the caller's connection (a pooled reader, or the write actor's),
// with the statement leased from its cache.
// Failure: Engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::schema {

inline constexpr std::string_view kSchemaObjectNamedSql =
    "SELECT type, name, sql FROM sqlite_master WHERE name = ?1 COLLATE NOCASE";
enum class NamedObjectParam : int { name = 1 };
enum class NamedObjectColumn : int { type = 0, name, sql };

// One row of sqlite_master.
struct NamedSchemaObject {
  std::string type;                // "table", "index", "view", "trigger"
  std::string name;                // as stored
  std::optional<std::string> sql;  // none for the engine's own automatic indexes

  friend bool operator==(const NamedSchemaObject&, const NamedSchemaObject&) = default;
};

// The object of the main schema named `name` (ASCII case ignored), or none.
[[nodiscard]] Result<std::optional<NamedSchemaObject>> schema_object_named(
    const sql::Connection& conn, std::string_view name);

// The path an index definition covers when it is one extra_index_ddl made ("CREATE
// INDEX {name} ON concepts (json_extract(extra, '{path}'))", as the engine stores it);
// none for any other text.
std::optional<std::string> extra_index_path_of(std::string_view index_sql);

// Why registering `path` would not give it an index of its own: its index name is held
// by an index over another path, or by some other object. None when the name is free
// or already indexes exactly this path. Requires: `path` passed validate_extra_path.
// The text names the path, the index and what holds it, for example "'$.a_b' maps to
// index idx_concepts_extra_a_b, which already exists over '$.a.b' ...".
[[nodiscard]] Result<std::optional<std::string>> extra_index_conflict(const sql::Connection& conn,
                                                                      std::string_view path);

}  // namespace korvane::schema
