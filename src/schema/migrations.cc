// The migration runner and schema verification.
#include "schema/migrations.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "schema/ddl.h"
#include "schema/runtime_ddl.h"
#include "schema/speed_indexes.h"
#include "sql/connection.h"
#include "sql/transaction.h"

namespace korvane::schema {
namespace {

Status run_baseline(const sql::Connection& conn) {
  return lay_baseline(conn);
}

// A new file goes from 0 to the current version in this single rung, without passing through the
// versions between. The version it stamps is therefore right only while lay_baseline lays the full
// current schema.
constexpr MigrationStep kBaseline = {"baseline-0.5.4", &run_baseline, 0, kCurrentSchemaVersion,
                                     false};

// Unlike the trigger and index names, which verification parses out of the DDL texts, this list is
// kept by hand. A table added to the baseline must be added here too, or its absence goes
// unnoticed.
constexpr std::array<std::string_view, 10> kExpectedTables = {
    "branches",      "concepts",        "links",
    "links_current", "transaction_log", "analytics_annotations",
    "concepts_fts",  "log_integrity",   "kv_store",
    "blobs",
};

// The one trigger verification may skip, under MirrorTrigger::kMayBeAbsent. It must equal the name
// in its CREATE TRIGGER text apart from case, or the exemption stops matching.
constexpr std::string_view kMirrorTriggerName = "trg_links_current_sync";

// Triggers whose body, not just name, is checked: the stored SQL must mention the archive-session
// marker. A new guard that archiving has to get past belongs in this list.
constexpr std::array<std::string_view, 5> kDeleteGuards = {
    "trg_concepts_guard_delete",  "trg_links_guard_delete", "trg_txlog_guard_delete",
    "trg_branches_frozen_delete", "trg_blobs_guard_delete",
};

// The payload version a log trigger must write. It is looked for as text in the trigger's stored
// body, so raising the version in the DDL means raising it here in the same change.
struct LogTriggerVersion {
  std::string_view name;
  int version;
};
constexpr std::array<LogTriggerVersion, 3> kLogTriggerVersions = {{
    {"trg_concepts_log_insert", 3},
    {"trg_concepts_log_update", 3},
    {"trg_links_log_insert", 1},
}};

// Matches names as SQLite does, without regard to ASCII case. Sizes are compared first, which
// keeps std::equal from reading past `b`, and the lambda takes unsigned char because std::tolower
// is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// `to` is the version the failed work was aiming at, not the one the file holds; where the stored
// version matters, callers put it in the reason.
DbError migration_error(uint32_t to, std::string reason) {
  return errors::Migration{to, std::move(reason)};
}

// One read of sqlite_master that the checks of a verification share. trigger_sql hands out
// pointers into `objects`, so an Inventory must outlive them and its vector must not change
// meanwhile.
struct Inventory {
  std::vector<SchemaObject> objects;
  std::string links_sql;  // sql of the table named links (ASCII case ignored); the last wins
};

Result<Inventory> read_inventory(const sql::Connection& conn) {
  auto objects = read_schema_objects(conn);
  if (!objects) return fail(std::move(objects.error()));
  Inventory inventory;
  for (const SchemaObject& object : *objects) {
    // The text is copied, not referenced, because the vector it comes from is moved into the
    // inventory just below.
    if (object.type == "table" && iequals(object.name, "links")) inventory.links_sql = object.sql;
  }
  inventory.objects = std::move(*objects);
  return inventory;
}

// The sql of the first trigger named `name` (ASCII case ignored), if any.
const std::string* trigger_sql(const Inventory& inventory, std::string_view name) {
  for (const SchemaObject& object : inventory.objects) {
    // The address points into the inventory, not to a copy. Callers treat nullptr, no such
    // trigger, the same as a body that fails their check.
    if (object.type == "trigger" && iequals(object.name, name)) return &object.sql;
  }
  return nullptr;
}

DbError newer_version_error(uint32_t version) {
  return migration_error(
      kCurrentSchemaVersion,
      "database is at schema v" + std::to_string(version) + "; this build understands v" +
          std::to_string(kCurrentSchemaVersion) +
          " and will not operate on a schema it does not know. Upgrade korvane rather than "
          "opening the file with an older build.");
}

// A version no rung leaves (invariant 2): a newer build's, or one before the ladder.
DbError no_rung_error(uint32_t version) {
  // Picks the message by direction: with a current version of 22, a stamp of 23 is told to upgrade
  // the program, while a stamp of 1 that has no rung is told there is no migration path.
  if (version > kCurrentSchemaVersion) return newer_version_error(version);
  return migration_error(
      kCurrentSchemaVersion,
      "database is at schema v" + std::to_string(version) +
          ", written by a pre-0.5.4 build: its timestamps are second-precision and its tables "
          "carry none of the canonical-form CHECK constraints (D-029). This build provides no "
          "migration path \u2014 create a new database.");
}

// What every file a korvane build wrote at a version from 2 holds, and no rung lays:
// the rungs climb from these.
constexpr std::array<HeldObject, 6> kLadderFoundation = {{
    {"table", "concepts"},
    {"table", "links"},
    {"table", "links_current"},
    {"table", "transaction_log"},
    {"index", "idx_txlog_time"},
    {"index", "idx_txlog_entity"},
}};

// An older stamp over a file that lacks the foundation would fail at some rung, after
// the open had switched the file to WAL; refusing it here, by reading alone, leaves it
// as it was (invariant 4).
Status check_ladder_foundation(const sql::Connection& conn, uint32_t version) {
  auto objects = read_schema_objects(conn);
  if (!objects) return fail(std::move(objects.error()));
  // Gaps are gathered before failing, so one error names them together instead of revealing one
  // per attempt.
  std::vector<std::string> missing;
  for (const HeldObject& object : kLadderFoundation) {
    if (!find_schema_object(*objects, object.type, object.name)) {
      missing.push_back(std::string(object.type) + " " + std::string(object.name));
    }
  }
  if (missing.empty()) return {};
  return fail(migration_error(
      kCurrentSchemaVersion,
      "database is stamped v" + std::to_string(version) + " but is missing " +
          std::to_string(missing.size()) + ": " + join(missing, ", ") +
          "; every file korvane wrote at v2 or later holds them, so this one is not climbed. "
          "Nothing was changed."));
}

// A file stamped `version` holds every object the rungs up to it laid; one that lacks
// some was damaged (or stamped by hand), and climbing it would end in a verification
// that refuses it for good at the current version. Read alone (invariant 4).
Status check_objects_of_version(const sql::Connection& conn, Ladder ladder, uint32_t version) {
  auto objects = read_schema_objects(conn);
  if (!objects) return fail(std::move(objects.error()));
  std::vector<std::string> missing;
  for (const MigrationStep& rung : ladder) {
    // Rungs that end above the file's version have not run on it yet: at version 9, a rung 8 to 9
    // counts and a rung 9 to 10 does not. The rung from 0 is left out because a file that climbed
    // from an older version never went through it.
    if (rung.from == 0 || rung.to > version) continue;
    for (const HeldObject& object : rung.lays) {
      if (!find_schema_object(*objects, object.type, object.name)) {
        missing.push_back(std::string(object.type) + " " + std::string(object.name));
      }
    }
  }
  if (missing.empty()) return {};
  return fail(migration_error(kCurrentSchemaVersion,
                              "database is stamped v" + std::to_string(version) +
                                  " but is missing " + std::to_string(missing.size()) + ": " +
                                  join(missing, ", ") + "; every file korvane " + "wrote at v" +
                                  std::to_string(version) +
                                  " holds them, so this one is not climbed (it would be stamped v" +
                                  std::to_string(kCurrentSchemaVersion) +
                                  " and then refused at every open). Nothing was changed."));
}

// Runs one rung in its own transaction together with the version stamp, on a file still
// at the rung's `from` (invariant 1); answers the version the file is at afterwards.
Result<uint32_t> run_rung(const sql::Connection& conn, const MigrationStep& rung) {
  // An immediate transaction takes the write lock at once. The version read next therefore cannot
  // be changed by another process before this rung commits; with a deferred one, two processes
  // could both see `from` and both start the rung.
  auto begun = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!begun) return fail(std::move(begun.error()));
  sql::Transaction& txn = *begun;
  auto stored = read_user_version(conn);
  if (!stored) return fail(std::move(stored.error()));
  // Another process climbed the file since it was read: nothing of this rung is owed.
  if (static_cast<uint32_t>(*stored) != rung.from) return static_cast<uint32_t>(*stored);

  Status outcome = rung.build(conn);
  // With enforcement off, the build can leave dangling references without an error. The check runs
  // inside the still open transaction, so a violation can undo the whole rung; after the commit it
  // would be too late.
  if (outcome && rung.suspends_foreign_keys) {
    auto violation = first_foreign_key_violation(conn);
    if (!violation) {
      outcome = fail(std::move(violation.error()));
    } else if (violation->has_value()) {
      // The referring table may be unknown, and the message then shows "?" in place of its name.
      const std::string table = (*violation)->table.value_or("?");
      outcome = fail(migration_error(rung.to, "step " + std::string(rung.name) +
                                                  " suspended foreign keys and left a "
                                                  "violation in " +
                                                  table + "; the rung is wrong, not the check"));
    }
  }
  // The stamp is written last and in the same transaction as the build. A crash or error leaves
  // either the old schema with the old version or the new schema with the new version, never a
  // mix.
  if (outcome) {
    outcome = write_user_version(conn, rung.to);
  }
  if (!outcome) {
    (void)txn.rollback();  // a failed rollback is dropped; the error below says why
    // Whatever failed, an engine error included, is reported as a Migration error carrying the
    // rung's name and the message of the cause. The original error type is lost here, unlike for
    // failures of begin, the version read or commit, which pass through unchanged.
    return fail(migration_error(
        rung.to, "step " + std::string(rung.name) + ": " + outcome.error().message()));
  }
  if (auto committed = txn.commit(); !committed) return fail(std::move(committed.error()));
  return rung.to;
}

}  // namespace

// Repeats find_rung and run_rung until the file is at `until`. The test is for inequality, not
// "less than", because a rung may also leave a version above the current one. Each rung commits by
// itself, so if the rung from 20 succeeds and the one from 21 fails, the file stays at 21 and a
// later call resumes there.
Status climb_ladder(const sql::Connection& conn, Ladder ladder, uint32_t version, uint32_t until) {
  while (version != until) {
    const MigrationStep* rung = find_rung(ladder, version);
    if (rung == nullptr) return fail(no_rung_error(version));
    // Enforcement is switched off before run_rung begins its transaction, since SQLite would
    // ignore the switch inside it.
    if (rung->suspends_foreign_keys) {
      if (auto off = set_foreign_keys(conn, false); !off) return off;
    }
    auto outcome = run_rung(conn, *rung);
    // Enforcement comes back before the rung's outcome is looked at, so a failed rung does not
    // leave the connection running without it. If switching it on fails as well, that error is
    // returned in place of the rung's.
    if (rung->suspends_foreign_keys) {
      if (auto on = set_foreign_keys(conn, true); !on) return on;
    }
    if (!outcome) return fail(std::move(outcome.error()));
    // Taken from the outcome, not from rung->to: another process may have moved the file further,
    // and the next rung must be looked up from there.
    version = *outcome;
  }
  return {};
}

namespace {

std::string stamped_prefix(uint32_t stamped) {
  return "schema verification failed: the database is stamped v" + std::to_string(stamped) +
         " but ";
}

// Invariant (5): the view the checks read, the caller's transaction if one is open,
// otherwise a read transaction that ends with the guard (it wrote nothing, so its
// rollback is its end).
Result<std::optional<sql::Transaction>> begin_view(const sql::Connection& conn) {
  // An empty optional is success: the caller's open transaction already gives a stable view, and
  // SQLite does not allow a second BEGIN inside it. The caller must keep the returned value alive
  // for as long as it reads.
  if (conn.in_transaction()) return std::optional<sql::Transaction>();
  auto view = sql::Transaction::begin(conn, sql::Transaction::Behavior::kDeferred);
  if (!view) return fail(std::move(view.error()));
  return std::optional<sql::Transaction>(std::move(*view));
}

// The tables of shared work that exist hold the columns their run-time texts lay
// (runtime_ddl.h): a record of imports of another shape would make every import fail on
// it, and a count of archive sessions of another shape is not the one a process of the
// release that keeps it would count in.
Status verify_runtime_tables(const sql::Connection& conn, const Inventory& inventory,
                             uint32_t stamped) {
  for (const RuntimeTableShape& shape : kRuntimeTableShapes) {
    // These tables are laid at run time and may not exist yet, so absence is fine here, whereas a
    // table of kExpectedTables has to be present.
    if (!find_schema_object(inventory.objects, "table", shape.table)) continue;
    auto stored = read_table_columns(conn, shape.table);
    if (!stored) return fail(std::move(stored.error()));
    // Columns past `required` may be absent, but unknown extra ones are refused: with 3 required
    // of 4 known, a table of 3 or 4 columns goes on to the comparison and one of 2 or 5 fails. The
    // upper bound also keeps the index into shape.columns in range.
    bool sound = stored->size() >= shape.required && stored->size() <= shape.columns.size();
    for (size_t i = 0; sound && i < stored->size(); ++i) {
      const RuntimeColumn& expected = shape.columns[i];
      const TableColumn& found = (*stored)[i];
      // The comparison is by position, so the same columns in another order fail. Names and
      // declared types ignore ASCII case; the key and NOT NULL flags must match exactly.
      sound = iequals(found.name, expected.name) && iequals(found.type, expected.type) &&
              found.primary_key == expected.primary_key && found.not_null == expected.not_null;
    }
    if (!sound) {
      std::vector<std::string> expected;
      for (const RuntimeColumn& column : shape.columns) {
        expected.push_back(std::string(column.name) + " " + std::string(column.type));
      }
      return fail(migration_error(
          kCurrentSchemaVersion,
          stamped_prefix(stamped) + "its table " + std::string(shape.table) +
              " does not have the columns this build lays it with (" + join(expected, ", ") +
              "); it is not this build's. Rename or drop it, then open the file again."));
    }
  }
  return {};
}

}  // namespace

// Two stamps stand for the same schema. inspect_stored_schema verifies such a file before anything
// is written, and migrate_from keeps the caller's mirror setting for it.
bool holds_current_schema(uint32_t version) {
  return version == kCurrentSchemaVersion || version == kTypedWalkStamp;
}

Ladder baseline_ladder() {
  // Built on first use: the set-back is a constant of another file.
  static const std::array<MigrationStep, 2> steps = {kBaseline, kSetBackTypedWalkStamp};
  return steps;
}

const MigrationStep* find_rung(Ladder ladder, uint32_t version) {
  for (const MigrationStep& rung : ladder) {
    // The first rung that leaves `version` wins, so a ladder should hold one rung per starting
    // version. The order of the rungs has no other effect on the climb.
    if (rung.from == version) return &rung;
  }
  return nullptr;
}

// Derives object names from CREATE texts, so verification follows the DDL without a second list.
// `pattern` must be lower case, because it is searched for in a lowered copy. Given "CREATE INDEX
// IF NOT EXISTS idx_a ON t (x);" and "create index if not exists ", the result is idx_a.
std::vector<std::string> ddl_object_names(std::span<const std::string_view> texts,
                                          std::string_view pattern) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto is_word = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  std::vector<std::string> names;
  for (std::string_view text : texts) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t at = lowered.find(pattern);
    // A text without the pattern yields no name and no error, so the pattern has to match the
    // words and spacing used in the DDL.
    if (at == std::string::npos) continue;
    // Lowering works byte for byte and keeps the length, so an offset found in `lowered` is valid
    // in `text`, and the name is cut from there in its original case.
    size_t begin = at + pattern.size();
    while (begin < text.size() && is_space(text[begin]))
      ++begin;
    size_t end = begin;
    while (end < text.size() && !is_space(text[end]))
      ++end;
    // Punctuation is trimmed from both ends, so a quoted "idx_a" gives idx_a, the form in which
    // sqlite_master stores it. A word of punctuation alone shrinks to nothing and is dropped.
    while (begin < end && !is_word(text[begin]))
      ++begin;
    while (end > begin && !is_word(text[end - 1]))
      --end;
    if (begin < end) names.emplace_back(text.substr(begin, end - begin));
  }
  return names;
}

bool find_schema_object(std::span<const SchemaObject> inventory, std::string_view type,
                        std::string_view name) {
  return std::any_of(inventory.begin(), inventory.end(), [&](const SchemaObject& object) {
    // The type is compared exactly, as sqlite_master writes it in lower case; only the name
    // ignores case.
    return object.type == type && iequals(object.name, name);
  });
}

namespace {

// The checks of a file stamped `stamped` that holds the current schema, read in the
// caller's view.
Status verify_in_view(const sql::Connection& conn, MirrorTrigger mirror, uint32_t stamped) {
  auto read = read_inventory(conn);
  if (!read) return fail(std::move(read.error()));
  const Inventory& inventory = *read;
  const uint32_t to = kCurrentSchemaVersion;
  const std::string prefix = stamped_prefix(stamped);
  std::vector<std::string> missing;
  for (std::string_view table : kExpectedTables) {
    if (!find_schema_object(inventory.objects, "table", table)) {
      missing.push_back("table " + std::string(table));
    }
  }
  for (const std::string& trigger :
       ddl_object_names(ddl::kCreateTriggers, "create trigger if not exists ")) {
    // Only the caller knows whether the mirror trigger may be missing just now. The exemption
    // covers absence alone and no other trigger.
    if (mirror == MirrorTrigger::kMayBeAbsent && iequals(trigger, kMirrorTriggerName)) continue;
    if (!find_schema_object(inventory.objects, "trigger", trigger)) {
      missing.push_back("trigger " + trigger);
    }
  }
  for (const std::string& index :
       ddl_object_names(ddl::kCreateIndices, "create index if not exists ")) {
    if (!find_schema_object(inventory.objects, "index", index)) {
      missing.push_back("index " + index);
    }
  }
  // Returning here keeps a missing object from showing up again below as a wrong body.
  if (!missing.empty()) {
    return fail(migration_error(
        to, prefix + "is missing " + std::to_string(missing.size()) + ": " + join(missing, ", ")));
  }

  if (!inventory.links_sql.empty()) {
    const std::string& links = inventory.links_sql;
    size_t key = links.find("PRIMARY KEY");
    // Carries npos over when there is no PRIMARY KEY, so the single test of `close` covers both a
    // missing key and a missing parenthesis. That test comes first because substr with npos as its
    // start would throw.
    size_t close = key == std::string::npos ? key : links.find(')', key);
    if (close == std::string::npos ||
        links.substr(key, close - key).find("branch_id") == std::string::npos) {
      return fail(migration_error(
          to, prefix + "`links` is not keyed by lineage. Its primary key must end in `branch_id` "
                       "(v15); without it a batch asserting one edge key on two lineages collides, "
                       "because the batch paths share one `recorded_at` by contract. Upgrading "
                       "through the ladder rebuilds the table."));
    }
  }

  std::vector<std::string> unguarded;
  for (std::string_view guard : kDeleteGuards) {
    const std::string* body = trigger_sql(inventory, guard);
    // The name has already matched an expected one at best; what tells an old guard from a current
    // one is whether its body mentions the marker table.
    if (body == nullptr || body->find(ddl::kArchiveSessionMarker) == std::string::npos) {
      unguarded.emplace_back(guard);
    }
  }
  if (!unguarded.empty()) {
    return fail(migration_error(
        to,
        prefix + std::to_string(unguarded.size()) +
            " delete guard(s) do not probe the archive-session marker: " + join(unguarded, ", ") +
            ". A guard with the right name and a pre-v9 body refuses archival it should "
            "permit; upgrading through the ladder replaces it."));
  }

  std::vector<std::string> stale;
  for (const LogTriggerVersion& expected : kLogTriggerVersions) {
    const std::string* body = trigger_sql(inventory, expected.name);
    // For version 3 the text sought is `'v', 3`, one space included. A trigger that spells the
    // same payload with other spacing counts as stale, so the DDL must keep this spelling.
    std::string marker = "'v', " + std::to_string(expected.version);
    if (body == nullptr || body->find(marker) == std::string::npos) {
      stale.push_back(std::string(expected.name) + " (expected `" + marker + "`)");
    }
  }
  if (!stale.empty()) {
    return fail(migration_error(
        to, prefix + std::to_string(stale.size()) +
                " log trigger(s) write a stale payload version: " + join(stale, ", ") +
                ". A trigger with the right name and an older body logs a row it does not "
                "fully describe, so the column it omits is invisible to every reconstruction "
                "while sitting plainly in the table. Upgrading through the ladder replaces "
                "it."));
  }

  // The existence of this table disarms the delete guards, so a file that still holds it outside
  // an archive session is refused even though its schema is complete. It gets its own error type,
  // letting a caller tell it from a migration failure.
  if (find_schema_object(inventory.objects, "table", ddl::kArchiveSessionMarker)) {
    return fail(errors::ArchiveSessionLeaked{std::string(ddl::kArchiveSessionMarker)});
  }
  return verify_runtime_tables(conn, inventory, stamped);
}

Status verify_stamped(const sql::Connection& conn, MirrorTrigger mirror, uint32_t stamped) {
  // The guard needs a name: it holds the read transaction until verify_in_view returns, so the
  // inventory and the later column reads see one state of the file.
  auto view = begin_view(conn);
  if (!view) return fail(std::move(view.error()));
  return verify_in_view(conn, mirror, stamped);
}

}  // namespace

Status verify_schema(const sql::Connection& conn, MirrorTrigger mirror) {
  // The stored version is not read here. The caller must already know that the file is at the
  // current schema.
  return verify_stamped(conn, mirror, kCurrentSchemaVersion);
}

// Decides, by reading alone, whether the file can be used or climbed, and answers the version it
// holds now. The view ends on return, so the answer can be out of date by the time a rung starts;
// run_rung reads the version again under the write lock for that reason.
Result<uint32_t> inspect_stored_schema(const sql::Connection& conn, Ladder ladder,
                                       MirrorTrigger mirror) {
  auto view = begin_view(conn);  // invariant (5)
  if (!view) return fail(std::move(view.error()));
  auto stored = read_user_version(conn);
  if (!stored) return fail(std::move(stored.error()));
  // The engine keeps a signed 32-bit value; its low 32 bits read unsigned, so a
  // negative stamp reads as a version far above ours.
  const auto from = static_cast<uint32_t>(*stored);

  // A stamp above the current version is refused unless the ladder has a rung that leaves it, as
  // the set-back does for its own stamp.
  if (from > kCurrentSchemaVersion && find_rung(ladder, from) == nullptr) {
    return fail(newer_version_error(from));
  }
  // Version 0 is also what SQLite reports for a file some other program made. The object count
  // separates the two: with none, the file is new and 0 is returned for the baseline rung; with
  // one or more, it is refused.
  if (from == 0) {
    auto objects = count_user_objects(conn);
    if (!objects) return fail(std::move(objects.error()));
    if (*objects >= 1) {
      return fail(migration_error(
          kCurrentSchemaVersion,
          "database carries no korvane schema version but already holds " +
              std::to_string(*objects) +
              " object(s); refusing to lay the baseline over an unrelated database. Point at "
              "a new file, or delete this one deliberately."));
    }
  }
  // A file at the current schema is verified now, an older one only checked for what its past
  // rungs must have laid, since the rest is still to come. Full verification of that one follows
  // the climb.
  if (holds_current_schema(from)) {
    if (auto verified = verify_in_view(conn, mirror, from); !verified) {
      return fail(std::move(verified.error()));
    }
  } else if (find_rung(ladder, from) == nullptr) {
    return fail(no_rung_error(from));
  } else if (from != 0) {
    if (auto held = check_ladder_foundation(conn, from); !held)
      return fail(std::move(held.error()));
    if (auto held = check_objects_of_version(conn, ladder, from); !held) {
      return fail(std::move(held.error()));
    }
  }
  return from;
}

Result<MigrationOutcome> migrate_from(const sql::Connection& conn, uint32_t from, Ladder ladder,
                                      MirrorTrigger mirror) {
  // No verification happens on this path: `from` must come from inspect_stored_schema, which has
  // already verified a file at this version.
  if (from == kCurrentSchemaVersion) return MigrationOutcome{from, kCurrentSchemaVersion};
  if (auto walked = climb_ladder(conn, ladder, from, kCurrentSchemaVersion); !walked) {
    return fail(std::move(walked.error()));
  }
  // A climb from an older schema must end with the mirror trigger in place, whatever the caller
  // would tolerate. A set-back from the other current stamp changes no such thing, so there the
  // caller's setting stands.
  if (!holds_current_schema(from)) mirror = MirrorTrigger::kRequired;
  // The rungs are committed by now. A failure here reports the file but does not take it back to
  // `from`.
  if (auto verified = verify_schema(conn, mirror); !verified) {
    return fail(std::move(verified.error()));
  }
  return MigrationOutcome{from, kCurrentSchemaVersion};
}

Result<MigrationOutcome> migrate(const sql::Connection& conn, Ladder ladder) {
  auto from = inspect_stored_schema(conn, ladder);
  if (!from) return fail(std::move(from.error()));
  // Inspection has closed any read transaction it opened itself, which leaves the connection free
  // for the rungs to begin their own.
  return migrate_from(conn, *from, ladder);
}

Result<MigrationOutcome> migrate(const sql::Connection& conn) {
  return migrate(conn, baseline_ladder());
}

}  // namespace korvane::schema
