// Rung 14 -> 15, `links-lineage-key`: `branch_id` joins the key of `links`, so one edge
// key may be asserted on two lineages under one `recorded_at` (the batch paths share
// one stamp). The table is rebuilt; its triggers and indexes are laid again.
#include "rungs/rung_support.h"
#include "rungs/rungs.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kCreateLinksV15 = R"sql(CREATE TABLE links_v15 (
    source_id   TEXT NOT NULL REFERENCES concepts(id),
    target_id   TEXT NOT NULL REFERENCES concepts(id),
    edge_type   TEXT NOT NULL,
    valid_from  TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    valid_to    TEXT NOT NULL DEFAULT '9999-12-31T23:59:59.999999Z',
    weight      REAL NOT NULL DEFAULT 1.0,
    properties  TEXT NOT NULL DEFAULT '{}',
    branch_id   TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id),
    PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at, branch_id),
    CHECK (weight >= 0.0 AND weight < 9e999 AND typeof(weight) = 'real'),
    -- (the timestamp CHECK, spelled out for the same pinning reason)
    CHECK (valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND valid_to GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND recorded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' AND 1)
))sql";

constexpr std::string_view kCopyLinks =
    "INSERT INTO links_v15 (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
    "weight, properties, branch_id) SELECT source_id, target_id, edge_type, valid_from, "
    "recorded_at, valid_to, weight, properties, branch_id FROM links";
// Takes the triggers and indexes of `links` with it.
constexpr std::string_view kDropLinks = "DROP TABLE links";
constexpr std::string_view kRenameLinksV15 = "ALTER TABLE links_v15 RENAME TO links";

Status build(const sql::Connection& conn) {
  if (auto done = execute_each(conn, {kCreateLinksV15, kCopyLinks, kDropLinks, kRenameLinksV15});
      !done) {
    return done;
  }
  if (auto done = execute_each(
          conn, {trigger_text("trg_links_current_sync"), trigger_text("trg_links_single_open"),
                 trigger_text("trg_links_log_insert"), trigger_text("trg_links_guard_delete")});
      !done) {
    return done;
  }
  return create_index_by_name(conn, {"idx_links_recorded_at", "idx_links_target"});
}

}  // namespace

const schema::MigrationStep kRungTo15 = {"links-lineage-key", &build, 14, 15, false};

}  // namespace korvane::rungs
