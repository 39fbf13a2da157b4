// vector_top_k: the module's callbacks; the index lookup is vector_index.h's, the scan
// vector_scan.h's, the snapshot it scores vector_table_snapshot.h's.
//
// The engine owns the table and cursor objects between our callbacks: they are made
// by make_unique, handed over with release() and taken back into a unique_ptr by the
// callback that ends them (xDisconnect, xClose). No callback lets an exception reach
// the engine; an allocation failure comes back as SQLITE_NOMEM.
#include "sql/vector/vector_top_k.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/vector/vector_cache.h"
#include "sql/vector/vector_index.h"
#include "sql/vector/vector_scan.h"
#include "sql/vector/vector_table_snapshot.h"

namespace korvane::sql {
namespace {

// The declared shape; the three arguments are the hidden columns, in call order.
constexpr const char* kShape =
    "CREATE TABLE x(id INTEGER, distance REAL, index_name HIDDEN, query HIDDEN, k HIDDEN)";
enum Column : int { kId = 0, kDistance = 1, kIndexName = 2, kQuery = 3, kK = 4 };
constexpr int kArgumentCount = 3;
constexpr int kFirstArgument = kIndexName;

// What the planner is told (invariant 5): a full scan's worth of work, a handful of
// rows out.
constexpr double kScanCost = 1e6;
constexpr sqlite3_int64 kEstimatedRows = 25;

// What the module is registered with: the handle's cache, or none.
struct ModuleData {
  std::shared_ptr<VectorCache> cache;
};

struct TopKTable : sqlite3_vtab {
  sqlite3* db = nullptr;               // the connection the table is registered on; borrowed
  std::shared_ptr<VectorCache> cache;  // null: every call reads the rows
};

struct TopKCursor : sqlite3_vtab_cursor {
  std::vector<Hit> hits;  // nearest first after xFilter; at most k (invariant 2)
  size_t at = 0;          // the current hit
  std::string index_name;
  std::vector<std::byte> query;
  sqlite3_int64 k = 0;
};

int report(sqlite3_vtab* table, const Refusal& refusal) {
  sqlite3_free(table->zErrMsg);
  table->zErrMsg =
      sqlite3_mprintf("%.*s", static_cast<int>(refusal.message.size()), refusal.message.data());
  return refusal.code;
}

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  *out = nullptr;
  if (int rc = sqlite3_declare_vtab(db, kShape); rc != SQLITE_OK) return rc;
  // It only reads, so a view or trigger may use it whatever trusted_schema says.
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  try {
    auto table = std::make_unique<TopKTable>();
    table->db = db;
    if (aux != nullptr) table->cache = static_cast<ModuleData*>(aux)->cache;
    *out = table.release();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  std::unique_ptr<TopKTable> owned(static_cast<TopKTable*>(table));
  return SQLITE_OK;
}

int best_index(sqlite3_vtab* table, sqlite3_index_info* info) {
  int usable[kArgumentCount] = {-1, -1, -1};
  bool seen[kArgumentCount] = {false, false, false};
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    const int argument = constraint.iColumn - kFirstArgument;
    if (argument < 0 || argument >= kArgumentCount) continue;
    if (constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    seen[argument] = true;
    if (constraint.usable) usable[argument] = i;
  }
  for (int argument = 0; argument < kArgumentCount; ++argument) {
    if (usable[argument] >= 0) continue;
    // Present but not yet usable: another join order supplies it.
    if (seen[argument]) return SQLITE_CONSTRAINT;
    return report(table, {.message = "vector_top_k takes three arguments: the index name, the "
                                     "query vector and k"});
  }
  for (int argument = 0; argument < kArgumentCount; ++argument) {
    auto& usage = info->aConstraintUsage[usable[argument]];
    usage.argvIndex = argument + 1;
    usage.omit = 1;
  }
  info->idxNum = 1;
  info->estimatedCost = kScanCost;
  info->estimatedRows = kEstimatedRows;
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = nullptr;
  try {
    *out = std::make_unique<TopKCursor>().release();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
  std::unique_ptr<TopKCursor> owned(static_cast<TopKCursor*>(cursor));
  return SQLITE_OK;
}

std::optional<Refusal> run_filter(TopKCursor& cursor, const TopKTable& table, int argc,
                                  sqlite3_value** argv) {
  sqlite3* db = table.db;
  cursor.hits.clear();
  cursor.at = 0;
  if (argc != kArgumentCount) {
    return Refusal{.message =
                       "vector_top_k takes three arguments: the index name, the query "
                       "vector and k"};
  }
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    return Refusal{.message = "vector_top_k: the index name must be text"};
  }
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  cursor.index_name.assign(name != nullptr ? name : "",
                           static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  const int query_bytes = sqlite3_value_bytes(argv[1]);
  if (sqlite3_value_type(argv[1]) != SQLITE_BLOB || query_bytes == 0 ||
      query_bytes % static_cast<int>(sizeof(float)) != 0) {
    return Refusal{.message =
                       "vector_top_k: the query must be a non-empty blob of float32 values "
                       "(a multiple of 4 bytes)"};
  }
  const auto* query = static_cast<const std::byte*>(sqlite3_value_blob(argv[1]));
  cursor.query.assign(query, query + query_bytes);
  if (sqlite3_value_type(argv[2]) != SQLITE_INTEGER || sqlite3_value_int64(argv[2]) < 0) {
    return Refusal{.message = "vector_top_k: k must be a non-negative integer"};
  }
  cursor.k = sqlite3_value_int64(argv[2]);
  ScanTarget target;
  std::optional<Statement> pin;  // holds the call's read snapshot (resolve_index)
  if (auto refused = resolve_index(db, cursor.index_name, target, pin)) {
    if (table.cache) table.cache->forget(cursor.index_name);
    return refused;
  }
  if (cursor.k == 0) return std::nullopt;
  const auto k = static_cast<uint64_t>(cursor.k);
  if (table.cache) {
    if (auto snapshot = snapshot_for(db, *table.cache, cursor.index_name, target)) {
      return scan_snapshot(*snapshot, target, cursor.query, k, table.cache->workers(), cursor.hits);
    }
  }
  return scan(db, target, cursor.query, k, cursor.hits);
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto& cursor = *static_cast<TopKCursor*>(base);
  auto& table = *static_cast<TopKTable*>(base->pVtab);
  try {
    if (auto refused = run_filter(cursor, table, argc, argv)) {
      cursor.hits.clear();
      return report(&table, *refused);
    }
  } catch (const std::bad_alloc&) {
    cursor.hits.clear();
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++static_cast<TopKCursor*>(base)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  return cursor.at >= cursor.hits.size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  const Hit& hit = cursor.hits[cursor.at];
  switch (index) {
    case kId:
      sqlite3_result_int64(context, hit.rowid);
      break;
    case kDistance:
      sqlite3_result_double(context, hit.distance);  // the engine turns NaN into NULL
      break;
    case kIndexName:
      sqlite3_result_text64(context, cursor.index_name.data(), cursor.index_name.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case kQuery:
      sqlite3_result_blob64(context, cursor.query.data(), cursor.query.size(), SQLITE_TRANSIENT);
      break;
    case kK:
      sqlite3_result_int64(context, cursor.k);
      break;
    default:
      sqlite3_result_null(context);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  const auto& cursor = *static_cast<TopKCursor*>(base);
  *out = cursor.hits[cursor.at].rowid;
  return SQLITE_OK;
}

// Eponymous only: no xCreate, so "CREATE VIRTUAL TABLE ... USING vector_top_k" is refused.
const sqlite3_module kModule = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = nullptr,
    .xOpen = open_cursor,
    .xClose = close_cursor,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

void destroy_module_data(void* data) {
  std::unique_ptr<ModuleData> owned(static_cast<ModuleData*>(data));
}

}  // namespace

Status register_vector_top_k(sqlite3* db, std::shared_ptr<VectorCache> cache) {
  std::unique_ptr<ModuleData> data;
  if (cache) data = std::make_unique<ModuleData>(ModuleData{std::move(cache)});
  // The engine owns the data from here, and frees it with the module (on failure too).
  const int rc =
      sqlite3_create_module_v2(db, "vector_top_k", &kModule, data.release(), destroy_module_data);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return {};
}

}  // namespace korvane::sql
