// Rung 6 -> 7, `links-weight-check`: `links` is rebuilt with a CHECK that admits only
// finite, non-negative REAL weights. Rows that break it are refused, never altered:
// copying them is impossible and changing them would rewrite what was asserted, so the
// rung fails before it changes anything and the file stays at 6 until they are dealt
// with.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rungs/rung_support.h"
#include "rungs/rungs.h"
#include "sql/connection.h"
#include "sql/statement.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kCountRefusedWeights =
    "SELECT COUNT(*) FROM links WHERE NOT (weight >= 0.0 AND weight < 9e999 AND typeof(weight) "
    "= 'real')";

constexpr std::string_view kFirstRefusedWeight =
    "SELECT source_id || ' -> ' || target_id || ' (' || edge_type || ') weight=' || CAST(weight "
    "AS TEXT) FROM links WHERE NOT (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = "
    "'real') LIMIT 1";

constexpr std::string_view kCreateLinksV7 = R"sql(CREATE TABLE links_v7 (
    source_id   TEXT NOT NULL REFERENCES concepts(id),
    target_id   TEXT NOT NULL REFERENCES concepts(id),
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    valid_to    TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    weight      REAL NOT NULL DEFAULT 1.0,
    properties  TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at),
    CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),
    -- (the timestamp CHECK, spelled out for the same pinning reason)
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
))sql";

constexpr std::string_view kCopyLinks =
    "INSERT INTO links_v7 (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
    "weight, properties) SELECT source_id, target_id, edge_type, valid_from, recorded_at, "
    "valid_to, weight, properties FROM links";
// Takes the triggers and indexes of `links` with it.
constexpr std::string_view kDropLinks = "DROP TABLE links";
constexpr std::string_view kRenameLinksV7 = "ALTER TABLE links_v7 RENAME TO links";

// Column 0 of the first row, if the query yields one.
Result<std::optional<sql::Value>> first_value(const sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<sql::Value>();
  auto value = stmt->column_value(0);
  if (!value) return fail(std::move(value.error()));
  return std::optional<sql::Value>(std::move(*value));
}

Status build(const sql::Connection& conn) {
  auto count = first_value(conn, kCountRefusedWeights);
  if (!count) return fail(std::move(count.error()));
  const int64_t* refused = *count ? std::get_if<int64_t>(&**count) : nullptr;
  if (refused != nullptr && *refused > 0) {
    auto first = first_value(conn, kFirstRefusedWeight);
    if (!first) return fail(std::move(first.error()));
    const std::string* text = *first ? std::get_if<std::string>(&**first) : nullptr;
    const std::string example = text != nullptr ? *text : "<unreadable>";
    return fail(errors::Migration{
        7, std::to_string(*refused) +
               " row(s) in `links` hold a weight the v7 constraint "
               "rejects, e.g. " +
               example +
               ". Copying them verbatim is impossible and altering them would violate Doctrine "
               "III, so this migration refuses rather than choosing on your behalf. These rows "
               "were writable through `assert_edge` before v7 (\u00a74.7) \u2014 decide what "
               "they were meant to assert, archive them, and retry."});
  }
  if (auto done = execute_each(conn, {kCreateLinksV7, kCopyLinks, kDropLinks, kRenameLinksV7});
      !done) {
    return done;
  }
  return lay_legacy_triggers(conn);  // the triggers of `links` went with the table
}

}  // namespace

const schema::MigrationStep kRungTo07 = {"links-weight-check", &build, 6, 7, false};

}  // namespace korvane::rungs
