// The migration runner: brings a database file to schema version 22 and proves that
// what it holds is that schema. Its statements are migration_sql.h's.
//
// Invariants:
//  (1) Each rung runs in its own IMMEDIATE transaction together with the write of its
//      `to` into user_version, so a failure leaves the file at the last committed rung
//      and the next open resumes from there. The rung reads the stamp again under that
//      lock and runs only on a file still at its `from`: another process that opened
//      the file meanwhile may have climbed it.
//  (2) At most one rung leaves each version; none leaves version 1.
//  (3) Verification changes nothing and reports only the first failing check.
//  (4) Every refusal of a file that is not ours to change (another program's, a newer
//      build's, an unknown older version) is made by reading alone, so the caller can
//      run it before any setting (the switch to WAL) touches the file.
//  (5) The inspection and the verification each read one view of the file (a read
//      transaction of their own, or the caller's), so what another process changes
//      meanwhile (an import that drops its record's table, an open that lays or
//      climbs the file) is seen whole or not at all, never half.
// Threading: runs once per open on the write connection; other processes may work on
// the file meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "schema/migration_sql.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::schema {

inline constexpr uint32_t kCurrentSchemaVersion = 22;

// Whether a file stamped `version` holds the tables and triggers of the current
// version: the current version, and the stamp a release gave a file for indexes alone
// (speed_indexes.h), which open sets back.
bool holds_current_schema(uint32_t version);

// An object of the schema by its type ("table", "index", "trigger") and name.
struct HeldObject {
  std::string_view type;
  std::string_view name;
};

struct MigrationStep {
  std::string_view name;
  Status (*build)(const sql::Connection& conn);  // runs inside the runner's transaction
  uint32_t from;
  uint32_t to;
  bool suspends_foreign_keys;
  // The objects that every file at `to` or later holds from this rung on, among those
  // a file at the current version must hold (the mirror trigger apart: an import may
  // have left it away): what inspect_stored_schema asks of a file stamped `to` or
  // later before it climbs.
  std::span<const HeldObject> lays = {};
};

// The rungs a runner may climb. The schema keeps only the baseline and the set-back:
// the rungs out of older versions re-derive links_current, which needs the current-links family
// above this folder, so the whole ladder is rungs/ladder.h's and the store's open passes it.
using Ladder = std::span<const MigrationStep>;

// The baseline and the set-back of a stamp given for indexes alone (speed_indexes.h):
// lays a new file; every older file finds no rung and is refused.
Ladder baseline_ladder();

// The rung of `ladder` whose `from` is `version`, if any.
const MigrationStep* find_rung(Ladder ladder, uint32_t version);

struct MigrationOutcome {
  uint32_t from;  // the version found (0 for a new file)
  uint32_t to;    // always kCurrentSchemaVersion
};

// Whether verification may find the links_current mirror trigger
// (trg_links_current_sync) absent and still pass the file. A deferred edge import
// drops it for its load; a process that died inside that window leaves a file that is
// sound but for it, which open repairs (integrity/links_mirror.h) rather than refuses.
enum class MirrorTrigger : uint8_t { kRequired, kMayBeAbsent };

// What an open may learn before it changes anything (invariant 4): the stored
// version, refused when this build will not touch the file (newer than ours, an older
// version no rung leaves, an older version without the tables and indexes every rung
// climbs from or without an object the rungs up to its version laid, or version 0 over
// another program's objects), and at our version the full verification (`mirror` says
// how it treats the mirror trigger). An older file that lacks what its version holds
// would climb every rung and then fail the verification at the top, stamped with a
// version that is no longer its own; it is refused before the first rung instead.
// Failure: Engine, Migration, ArchiveSessionLeaked.
[[nodiscard]] Result<uint32_t> inspect_stored_schema(
    const sql::Connection& conn, Ladder ladder, MirrorTrigger mirror = MirrorTrigger::kRequired);

// Brings a file that inspect_stored_schema found at `from` to the current version and
// verifies what it built; a file found at the current version was verified by the
// inspection and is left alone. `mirror` is the inspection's rule, applied again after
// the set-back of a file that holds the current schema; a file climbed from an older
// version must hold the mirror trigger. Failure: Engine, Migration, ArchiveSessionLeaked.
[[nodiscard]] Result<MigrationOutcome> migrate_from(
    const sql::Connection& conn, uint32_t from, Ladder ladder,
    MirrorTrigger mirror = MirrorTrigger::kRequired);

// inspect_stored_schema, then migrate_from.
[[nodiscard]] Result<MigrationOutcome> migrate(const sql::Connection& conn, Ladder ladder);
// The same with baseline_ladder(), for callers that only lay new files.
[[nodiscard]] Result<MigrationOutcome> migrate(const sql::Connection& conn);

// Climbs `ladder` from `from` until the file is at `until`, one transaction per rung
// (invariant 1), and verifies nothing: migrate_from's walk, and how test fixtures and
// benchmarks make files of older versions from the rungs' own statements. A rung that
// finds the file moved on by another process goes on from the version it finds.
// Requires: `until` is reached by the rungs from `from`. Failure: Engine, Migration
// (also for a version on the way that no rung leaves).
[[nodiscard]] Status climb_ladder(const sql::Connection& conn, Ladder ladder, uint32_t from,
                                  uint32_t until);

// Only the verification half, for a file already at the current version, in one view
// (invariant 5).
[[nodiscard]] Status verify_schema(const sql::Connection& conn,
                                   MirrorTrigger mirror = MirrorTrigger::kRequired);

// The object names declared by `texts` after `pattern` (lower case, ending in a blank),
// in order; a text without a name yields nothing.
std::vector<std::string> ddl_object_names(std::span<const std::string_view> texts,
                                          std::string_view pattern);

// True when `inventory` holds an object of exactly `type` named `name` (ASCII case
// ignored).
bool find_schema_object(std::span<const SchemaObject> inventory, std::string_view type,
                        std::string_view name);

}  // namespace korvane::schema
