// The rungs' shared lookups, templates and ladder-only trigger texts.
//
// The texts are stored verbatim in sqlite_master of the files that pass through them,
// so keep every byte (see invariant (1) of schema/ddl.h).
#include "rungs/rung_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "schema/ddl.h"
#include "schema/migrations.h"
#include "sql/connection.h"

namespace korvane::rungs {
namespace {

// Invariant (2): a name the ladder asks for and the DDL does not declare.
[[noreturn]] void undeclared(std::string_view name, std::string_view list) {
  // A string_view need not end in a zero byte, so the length goes along as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "'%.*s' is not declared in %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(list.size()), list.data());
  // A name missing from the declarations is a mistake in the program, not a state of the file, so
  // it ends the process instead of coming back as a Status.
  std::abort();
}

// The text of `texts` whose declared name (after `pattern`) is `name`.
std::string_view declared_text(std::span<const std::string_view> texts, std::string_view pattern,
                               std::string_view name, std::string_view list) {
  for (std::string_view text : texts) {
    // The texts are parsed one at a time, so a name found belongs to exactly this text.
    const std::string_view one[] = {text};
    auto names = schema::ddl_object_names(one, pattern);
    // The declared name is compared whole: a text that merely mentions `name` in its body does not
    // match, and one that `pattern` finds no name in is passed over.
    if (names.size() == 1 && names.front() == name) return text;
  }
  undeclared(name, list);
}

// The lineage, log, gap and blob triggers: kCreateTriggers' texts that name one of these
// do not belong to the trigger set of a file before lineages.
constexpr std::array<std::string_view, 12> kNotLegacy = {
    "trg_concepts_cross_lineage", "trg_concepts_branch_immutable", "trg_branches_frozen_update",
    "trg_branches_frozen_delete", "trg_links_current_sync",        "trg_links_single_open",
    "trg_concepts_log_insert",    "trg_concepts_log_update",       "trg_links_log_insert",
    "trg_txlog_mark_gap",         "trg_blobs_frozen_update",       "trg_blobs_guard_delete",
};

}  // namespace

// Positions count: rung 10 takes its insert log from index 2, so a text added or moved ahead of it
// would lay the wrong trigger. None of the texts mentions branch_id, a column that rung 12 adds.
// In the sync trigger the comparison is strict, so a link with an equal or older recorded_at
// leaves the links_current row as it is. In the link log a weight of 0.1 + 0.2 prints as 0.3 at 15
// digits, which reads back unequal, so the 17-digit form 0.30000000000000004 is logged.
const std::array<std::string_view, 5> kLegacyTriggers = {
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_current_sync
AFTER INSERT ON links
BEGIN
    INSERT INTO links_current
        (source_id, target_id, edge_type, valid_from, valid_to,
         weight, properties, recorded_at)
    VALUES
        (NEW.source_id, NEW.target_id, NEW.edge_type, NEW.valid_from,
         NEW.valid_to, NEW.weight, NEW.properties, NEW.recorded_at)
    ON CONFLICT(source_id, target_id, edge_type, valid_from) DO UPDATE SET
        valid_to    = excluded.valid_to,
        weight      = excluded.weight,
        properties  = excluded.properties,
        recorded_at = excluded.recorded_at
    WHERE excluded.recorded_at > links_current.recorded_at;
END;)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_single_open
BEFORE INSERT ON links
WHEN NEW.valid_to = '9999-12-31T23:59:59.999999Z'
     AND EXISTS (
         SELECT 1 FROM links_current
         WHERE source_id  = NEW.source_id
           AND target_id  = NEW.target_id
           AND edge_type  = NEW.edge_type
           AND valid_from <> NEW.valid_from
           AND valid_to   = '9999-12-31T23:59:59.999999Z'
     )
BEGIN
    SELECT RAISE(ABORT, 'korvane: edge already has an open interval; retire it first');
END;)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_insert
AFTER INSERT ON concepts
WHEN NOT EXISTS (
    SELECT 1 FROM sqlite_master
    WHERE type = 'table' AND name = 'korvane_archive_session'
)
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)
    VALUES ('concepts', NEW.id, 'I',
            json_object('v', 2, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model),
            NEW.recorded_at);
END;)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_concepts_log_update
AFTER UPDATE ON concepts
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)
    VALUES ('concepts', NEW.id, 'U',
            json_object('v', 2, 'title', NEW.title, 'content', NEW.content,
                        'valid_from', NEW.valid_from, 'valid_to', NEW.valid_to,
                        'retired', NEW.retired,
                        'embedding_model', NEW.embedding_model),
            NEW.recorded_at);
END;)sql",
    // The weight as the current link-log trigger renders it (invariant 4): a file
    // resting at a version before lineages must not log rounded weights either.
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_links_log_insert
AFTER INSERT ON links
BEGIN
    INSERT INTO transaction_log (table_name, entity_id, operation, payload, recorded_at)
    VALUES ('links',
            NEW.source_id || '|' || NEW.target_id || '|' || NEW.edge_type || '|' || NEW.valid_from,
            'I',
            json_object('v', 1, 'source_id', NEW.source_id, 'target_id', NEW.target_id,
                        'edge_type', NEW.edge_type, 'valid_from', NEW.valid_from,
                        'valid_to', NEW.valid_to,
                        'weight', json(CASE
                            WHEN json_extract(printf('%!.15g', NEW.weight), '$') = NEW.weight
                                THEN printf('%!.15g', NEW.weight)
                            WHEN json_extract(printf('%!.17g', NEW.weight), '$') = NEW.weight
                                THEN printf('%!.17g', NEW.weight)
                            ELSE printf('%!.18g', NEW.weight)
                        END),
                        'properties', json(NEW.properties)),
            NEW.recorded_at);
END;)sql",
};

// Returns the current declaration, so the columns it names must exist by the time it runs; rung 21
// adds `extra` before it asks for its index.
std::string_view index_text(std::string_view name) {
  return declared_text(ddl::kCreateIndices, "create index if not exists ", name,
                       "ddl::CREATE_INDICES");
}

std::string_view trigger_text(std::string_view name) {
  return declared_text(ddl::kCreateTriggers, "create trigger if not exists ", name,
                       "ddl::CREATE_TRIGGERS");
}

// Runs the texts in the order given and stops at the first failure, without undoing those already
// run. Table rebuilds depend on that order: create, copy, drop, rename.
Status execute_each(const sql::Connection& conn, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return {};
}

Status create_index_by_name(const sql::Connection& conn,
                            std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Unlike index_text, this takes the first text that contains `name` anywhere, so a name passed
    // here must not also occur in a text declared earlier.
    auto text = std::find_if(ddl::kCreateIndices.begin(), ddl::kCreateIndices.end(),
                             [&](std::string_view t) { return t.find(name) != t.npos; });
    if (text == ddl::kCreateIndices.end()) undeclared(name, "ddl::CREATE_INDICES");
    // IF NOT EXISTS leaves an index of the same name untouched, even one with other columns. To
    // change an index, drop it first, as rung 23 does with idx_lc_traversal_cover.
    if (auto done = conn.execute(*text); !done) return done;
  }
  return {};
}

Status drop_trigger(const sql::Connection& conn, std::string_view name) {
  // SQLite cannot bind an identifier as a parameter, so the name is joined in unquoted and has to
  // be a plain identifier. A trigger that is already gone, for instance with its table, counts as
  // success.
  return conn.execute("DROP TRIGGER IF EXISTS " + std::string(name));  // invariant (1)
}

Status replace_trigger(const sql::Connection& conn, std::string_view name) {
  // The lookup comes before the drop, so an undeclared name aborts while the old trigger is still
  // in place.
  const std::string_view text = trigger_text(name);
  // Without the drop, IF NOT EXISTS would keep the old body under the same name and still report
  // success.
  if (auto done = drop_trigger(conn, name); !done) return done;
  return conn.execute(text);
}

Status add_column(const sql::Connection& conn, std::string_view table,
                  std::string_view definition) {
  // For `links` and a definition starting `branch_id TEXT`, this gives `ALTER TABLE links ADD
  // COLUMN branch_id TEXT` and so on. There is no IF NOT EXISTS form for columns, so a second run
  // on the same table fails.
  std::string text = "ALTER TABLE ";
  text.append(table).append(" ADD COLUMN ").append(definition);  // invariant (1)
  return conn.execute(text);
}

// Triggers that already exist keep their bodies, so this fills gaps and does not reset a set. That
// is why rung 8 drops the delete guard and the insert log again afterwards, before laying its own
// ungated versions.
Status lay_legacy_triggers(const sql::Connection& conn) {
  for (std::string_view text : ddl::kCreateTriggers) {
    // The search covers the whole text, body included. A trigger declared later that needs tables
    // or columns newer than these rungs has to be listed in kNotLegacy, or rungs 5, 7 and 8 would
    // lay it too early.
    const bool later = std::any_of(kNotLegacy.begin(), kNotLegacy.end(),
                                   [&](std::string_view n) { return text.find(n) != text.npos; });
    if (later) continue;
    if (auto done = conn.execute(text); !done) return done;
  }
  // Five of the names skipped above come back here in their older form; the other seven wait for
  // rungs 12, 16 and 22.
  for (std::string_view text : kLegacyTriggers) {
    if (auto done = conn.execute(text); !done) return done;
  }
  return {};
}

}  // namespace korvane::rungs
