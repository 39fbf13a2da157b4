// Rung 11 -> 12, `branch-storage`: lineages. The `branches` table with its trunk row;
// every row of concepts, links and the log belongs to `main`; links_current is laid
// again keyed by branch and re-derived from `links`, and the rung commits only when the
// audit finds the two in agreement. Foreign keys are suspended by the runner: a column
// with a reference and a default cannot be added while they are enforced.
#include <cstdint>
#include <utility>

#include <array>
#include "integrity/audit.h"
#include "integrity/current_links_sql.h"
#include "rungs/rung_support.h"

#include "rungs/rungs.h"
#include "schema/ddl.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

constexpr std::string_view kBranchColumn =
    "branch_id TEXT NOT NULL DEFAULT 'main' REFERENCES branches(branch_id)";
constexpr std::string_view kDropLinksCurrent = "DROP TABLE links_current";

// The concept log triggers of this version: the row's branch is logged, the payload is
// still version 2 (concepts have no `extra` yet).
constexpr std::string_view kBranchConceptsLogInsert =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert
AFTER INSERT ON concepts
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('concepts', NEW.id, 'I',
            json_object('v', 2, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

constexpr std::string_view kBranchConceptsLogUpdate =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_update
AFTER UPDATE ON concepts
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at, branch_id)
    VALUES ('concepts', NEW.id, 'U',
            json_object('v', 2, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model),
            NEW.recorded_at, NEW.branch_id);
END;)sql";

Status replace_with(const sql::Connection& conn, std::string_view name, std::string_view text) {
  if (auto done = drop_trigger(conn, name); !done) return done;
  return conn.execute(text);
}

Status build(const sql::Connection& conn) {
  if (auto done = conn.execute(ddl::kCreateBranches); !done) return done;
  if (auto done = schema::ensure_main_branch(conn); !done) return done;
  for (std::string_view table : {"concepts", "links", "transaction_log"}) {
    if (auto done = add_column(conn, table, kBranchColumn); !done) return done;
  }
  if (auto done = execute_each(
          conn, {kDropLinksCurrent, ddl::kCreateLinksCurrent, index_text("idx_lc_traversal_cover"),
                 index_text("idx_lc_open_interval")});
      !done) {
    return done;
  }
  if (auto done = replace_with(conn, "trg_concepts_log_insert", kBranchConceptsLogInsert); !done) {
    return done;
  }
  if (auto done = replace_with(conn, "trg_concepts_log_update", kBranchConceptsLogUpdate); !done) {
    return done;
  }
  for (std::string_view name :
       {"trg_links_log_insert", "trg_links_current_sync", "trg_links_single_open"}) {
    if (auto done = replace_trigger(conn, name); !done) return done;
  }
  if (auto done = execute_each(conn, {trigger_text("trg_concepts_cross_lineage"),
                                      trigger_text("trg_concepts_branch_immutable"),
                                      trigger_text("trg_branches_frozen_update"),
                                      trigger_text("trg_branches_frozen_delete")});
      !done) {
    return done;
  }

  if (auto done = clear_links_current(conn); !done) return done;
  if (auto done = reproject_links_current(conn); !done) return fail(std::move(done.error()));
  auto drift = audit_current(conn);
  if (drift && *drift == 0) return {};
  if (drift) return fail(errors::RebuildFailed{*drift});
  if (const auto* current = drift.error().as<errors::CurrentDrift>()) {
    return fail(errors::RebuildFailed{current->n});
  }
  return fail(std::move(drift.error()));
}

// What every file at version 12 holds from this rung on (schema/migrations.h).
constexpr std::array<schema::HeldObject, 5> kLays = {{
    {"table", "branches"},
    {"trigger", "trg_concepts_cross_lineage"},
    {"trigger", "trg_concepts_branch_immutable"},
    {"trigger", "trg_branches_frozen_update"},
    {"trigger", "trg_branches_frozen_delete"},
}};

}  // namespace

const schema::MigrationStep kRungTo12 = {"branch-storage", &build, 11, 12, true, kLays};

}  // namespace korvane::rungs
