// The counters' DDL texts.
#include "sql/vector_versions.h"

namespace korvane::sql {
namespace {

// Runs parallel to kEventWords: one index picks the lower-case word for a trigger's name and the
// keyword for its SQL, and fixes the order of the arrays returned below.
constexpr std::array<std::string_view, 3> kEvents = {"insert", "update", "delete"};
constexpr std::array<std::string_view, 3> kEventWords = {"INSERT", "UPDATE", "DELETE"};

// Doubles each single quote, so a'b becomes 'a''b' and the quote inside does not end the SQL
// literal.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The text after "CREATE TRIGGER " (or "CREATE TRIGGER IF NOT EXISTS ").
std::string trigger_tail(std::string_view table, size_t event) {
  // Both trigger builders share this text, so the created and the expected form stay equal. After
  // a change here, files that already have the triggers keep the old text, since IF NOT EXISTS
  // goes by name. The UPDATE matches no row until the table is seeded.
  return "trg_" + std::string(table) + "_version_" + std::string(kEvents[event]) + " AFTER " +
         std::string(kEventWords[event]) + " ON " + std::string(table) +
         " BEGIN UPDATE vector_versions SET version = version + 1 WHERE table_name = " +
         literal(table) + "; END";
}

}  // namespace

std::string vector_versions_table_ddl() {
  return "CREATE TABLE IF NOT EXISTS vector_versions (table_name TEXT PRIMARY KEY, "
         "version INTEGER NOT NULL) WITHOUT ROWID";
}

std::string vector_version_seed_sql(std::string_view table) {
  // The first run stores 0 and a second makes it 1, so a repeated seed also moves the counter.
  return "INSERT INTO vector_versions (table_name, version) VALUES (" + literal(table) +
         ", 0) ON CONFLICT (table_name) DO UPDATE SET version = version + 1";
}

std::array<std::string, 3> vector_version_trigger_ddl(std::string_view table) {
  std::array<std::string, 3> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "CREATE TRIGGER IF NOT EXISTS " + trigger_tail(table, i);
  return out;
}

std::array<std::string, 3> vector_version_triggers_as_stored(std::string_view table) {
  std::array<std::string, 3> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "CREATE TRIGGER " + trigger_tail(table, i);
  return out;
}

std::array<std::string, 3> vector_version_trigger_names(std::string_view table) {
  std::array<std::string, 3> out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = "trg_" + std::string(table) + "_version_" + std::string(kEvents[i]);
  return out;
}

}  // namespace korvane::sql
