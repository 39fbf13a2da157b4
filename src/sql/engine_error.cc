// Engine errors: capture from the handle and the accessor.
#include "sql/engine_error.h"

#include <sqlite3.h>

#include <utility>

namespace korvane::sql {

DbError engine_failure(sqlite3* db, int rc, EngineError::Origin origin) {
  EngineError error{origin, rc, {}};
  if (db != nullptr) {
    error.code = sqlite3_extended_errcode(db);
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return errors::Engine{std::move(error)};
}

DbError engine_other(std::string message) {
  return errors::Engine{EngineError{EngineError::Origin::kOther, 0, std::move(message)}};
}

DbError opening_failure(DbError error, std::string file) {
  const EngineError* engine = engine_error_of(error);
  if (engine == nullptr || engine->origin == EngineError::Origin::kOther) return error;
  EngineError named = *engine;
  named.origin = EngineError::Origin::kOpen;
  named.file = std::move(file);
  return errors::Engine{std::move(named)};
}

const EngineError* engine_error_of(const DbError& error) {
  const auto* engine = error.as<errors::Engine>();
  return engine ? &engine->error : nullptr;
}

bool held_by_another_connection(const DbError& error) {
  const EngineError* engine = engine_error_of(error);
  if (engine == nullptr || engine->origin == EngineError::Origin::kOther) return false;
  const int primary = engine->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_foreign_key_refusal(const DbError& error) {
  const EngineError* engine = engine_error_of(error);
  return engine != nullptr && engine->origin == EngineError::Origin::kStatement &&
         engine->code == SQLITE_CONSTRAINT_FOREIGNKEY;
}

}  // namespace korvane::sql
