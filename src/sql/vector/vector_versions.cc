// The counters' and the log's DDL texts, and the check of a table's triggers.
#include "sql/vector/vector_versions.h"

#include <algorithm>

#include "sql/statement.h"
#include "util/enum_index.h"

namespace korvane::sql {
namespace {

// Quotes text as an SQL string literal, doubling each single quote so it cannot end the literal
// early: a'b becomes 'a''b'.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The order is shared: trigger_tail switches on these positions, vector_counter_of matches names
// and texts by them, and the legacy triggers reuse the first three, so a new suffix can only go at
// the end.
constexpr std::array<std::string_view, kVectorTriggerCount> kSuffixes = {
    "insert", "update", "delete", "displace_insert", "displace_update"};

// The text after "CREATE TRIGGER " (or "CREATE TRIGGER IF NOT EXISTS ").
std::string trigger_tail(std::string_view table, size_t which) {
  const std::string name =
      "trg_" + std::string(table) + "_version_" + std::string(kSuffixes[which]);
  const std::string t(table);
  const std::string key = literal(table);
  // Runs first in each after-trigger, because the log entry and the trim that follow read the
  // counter it has just raised. If the table has no counter row, all three statements change
  // nothing.
  const std::string bump =
      "UPDATE vector_versions SET version = version + 1 WHERE table_name = " + key + "; ";
  // The counter value just set, and the rowid (or rowids) it touched.
  auto log = [&](std::string_view rowid) {
    // Ends inside its WHERE clause, so a caller can append a further AND condition.
    return "SELECT table_name, version, " + std::string(rowid) +
           " FROM vector_versions WHERE table_name = " + key;
  };
  const std::string insert_log = "INSERT INTO vector_changes (table_name, version, row_id) ";
  // With the counter at 65540 and a window of 65536, entries at 4 or below go and 5 to 65540 stay.
  const std::string trim = "DELETE FROM vector_changes WHERE table_name = " + key +
                           " AND version <= (SELECT version FROM vector_versions WHERE "
                           "table_name = " +
                           key + ") - " + std::to_string(kVectorChangeWindow) + "; ";
  // The row a REPLACE is about to remove, logged at the value the write will set.
  const std::string displaced = insert_log +
                                "SELECT v.table_name, v.version + 1, e.rowid FROM "
                                "vector_versions AS v, " +
                                t + " AS e WHERE v.table_name = " + key +
                                " AND e.concept_id = NEW.concept_id";
  switch (which) {
    case 0:
      return name + " AFTER INSERT ON " + t + " BEGIN " + bump + insert_log + log("NEW.rowid") +
             "; " + trim + "END";
    case 1:
      // An update that moves rowid 7 to 9 logs both. The trailing condition binds only to the
      // second SELECT, so an update that keeps its rowid logs it once.
      return name + " AFTER UPDATE ON " + t + " BEGIN " + bump + insert_log + log("NEW.rowid") +
             " UNION ALL " + log("OLD.rowid") + " AND OLD.rowid <> NEW.rowid; " + trim + "END";
    case 2:
      return name + " AFTER DELETE ON " + t + " BEGIN " + bump + insert_log + log("OLD.rowid") +
             "; " + trim + "END";
    // Must run before the insert, while the displaced row can still be found by its concept_id. It
    // leaves the counter alone: at 41 it logs the old row at 42, the value the after-insert
    // trigger then sets.
    case 3:
      return name + " BEFORE INSERT ON " + t + " BEGIN " + displaced + "; END";
    default:
      // The row being updated is left out here, since the after-update trigger logs it; only
      // another row holding the new concept_id is displaced.
      return name + " BEFORE UPDATE OF concept_id ON " + t + " BEGIN " + displaced +
             " AND e.rowid <> OLD.rowid; END";
  }
}

// The counter-only triggers of files laid before the log.
std::string legacy_trigger_tail(std::string_view table, size_t which) {
  // These texts are compared whole with what the file stores, so even a change of spacing would
  // make the older triggers unrecognised.
  constexpr std::array<std::string_view, kLegacyVectorTriggerCount> kEventWords = {
      "INSERT", "UPDATE", "DELETE"};
  return "trg_" + std::string(table) + "_version_" + std::string(kSuffixes[which]) + " AFTER " +
         std::string(kEventWords[which]) + " ON " + std::string(table) +
         " BEGIN UPDATE vector_versions SET version = version + 1 WHERE table_name = " +
         literal(table) + "; END";
}

}  // namespace

std::string vector_versions_table_ddl() {
  return "CREATE TABLE IF NOT EXISTS vector_versions (table_name TEXT PRIMARY KEY, "
         "version INTEGER NOT NULL) WITHOUT ROWID";
}

std::array<std::string, 2> vector_changes_table_ddl() {
  return {
      "CREATE TABLE IF NOT EXISTS vector_changes (table_name TEXT NOT NULL, "
      "version INTEGER NOT NULL, row_id INTEGER NOT NULL)",
      "CREATE INDEX IF NOT EXISTS vector_changes_by_version ON vector_changes "
      "(table_name, version)"};
}

// Bumping an existing row, rather than resetting it to 0, keeps an old counter value from coming
// round again for different rows.
std::string vector_version_seed_sql(std::string_view table) {
  return "INSERT INTO vector_versions (table_name, version) VALUES (" + literal(table) +
         ", 0) ON CONFLICT (table_name) DO UPDATE SET version = version + 1";
}

// A trigger that already has one of these names is left as it is, even if its text differs; it has
// to be dropped before this can replace it.
std::array<std::string, kVectorTriggerCount> vector_version_trigger_ddl(std::string_view table) {
  std::array<std::string, kVectorTriggerCount> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "CREATE TRIGGER IF NOT EXISTS " + trigger_tail(table, i);
  return out;
}

// SQLite stores a trigger's text from its name onwards behind a plain CREATE TRIGGER, so both
// forms share trigger_tail and cannot drift apart.
std::array<std::string, kVectorTriggerCount> vector_version_triggers_as_stored(
    std::string_view table) {
  std::array<std::string, kVectorTriggerCount> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "CREATE TRIGGER " + trigger_tail(table, i);
  return out;
}

std::array<std::string, kVectorTriggerCount> vector_version_trigger_names(std::string_view table) {
  std::array<std::string, kVectorTriggerCount> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "trg_" + std::string(table) + "_version_" + std::string(kSuffixes[i]);
  return out;
}

// The seed comes after the side tables because it inserts into one of them. Running the script
// again bumps the counter, so copies stamped with the earlier value stop matching.
std::string vector_version_script(std::string_view table) {
  std::string script = vector_versions_table_ddl() + ";\n";
  for (const std::string& statement : vector_changes_table_ddl())
    script += statement + ";\n";
  script += vector_version_seed_sql(table) + ";\n";
  for (const std::string& trigger : vector_version_trigger_ddl(table))
    script += trigger + ";\n";
  return script;
}

std::array<std::string, kLegacyVectorTriggerCount> vector_version_legacy_triggers_as_stored(
    std::string_view table) {
  std::array<std::string, kLegacyVectorTriggerCount> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "CREATE TRIGGER " + legacy_trigger_tail(table, i);
  return out;
}

// Gathers one flag per expected trigger in each generation, then decides once the rows run out.
// Triggers with other names are ignored.
Result<VectorCounter> vector_counter_of(Statement& triggers, std::string_view table) {
  if (Status bound = triggers.bind_text(1, table); !bound) return fail(std::move(bound.error()));
  const auto names = vector_version_trigger_names(table);
  const auto texts = vector_version_triggers_as_stored(table);
  const auto legacy = vector_version_legacy_triggers_as_stored(table);
  std::array<bool, kVectorTriggerCount> ours{};
  std::array<bool, kLegacyVectorTriggerCount> older{};
  for (;;) {
    auto row = triggers.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    using enum VectorTriggersColumn;
    if (triggers.column_type(index_of(sql)) != ColumnType::Text) continue;
    const std::string_view trigger = triggers.column_text(index_of(name));
    const std::string_view text = triggers.column_text(index_of(sql));
    for (size_t i = 0; i < names.size(); ++i) {
      if (trigger != names[i]) continue;
      if (text == texts[i]) ours[i] = true;
      // The two generations share their first three names, so the text tells them apart; the bound
      // keeps the displace triggers from indexing past the legacy array.
      if (i < legacy.size() && text == legacy[i]) older[i] = true;
    }
  }
  const auto all = [](const auto& found) {
    return std::all_of(found.begin(), found.end(), [](bool b) { return b; });
  };
  // Only a complete set counts: the current insert trigger beside the older update and delete ones
  // fills neither array and gives kNone, as does a table with no triggers.
  if (all(ours)) return VectorCounter::kLogged;
  if (all(older)) return VectorCounter::kCounted;
  return VectorCounter::kNone;
}

}  // namespace korvane::sql
