// korvane_turn_stamp() and its registration.
#include "sql/turn_stamp.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "sql/engine_error.h"

namespace korvane::sql {
namespace {

// Not deterministic (each call is a new stamp), and only in a statement's own text.
constexpr int kTurnStampFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;

void turn_stamp(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  auto* state = static_cast<TurnStamps*>(sqlite3_user_data(context));
  if (state->source == nullptr) {  // invariant (1)
    sqlite3_result_error(context, "korvane_turn_stamp() answers only inside a write turn", -1);
    return;
  }
  try {
    Result<std::string> stamp = (*state->source)();
    if (!stamp) {  // invariant (2)
      state->failure = std::move(stamp.error());
      sqlite3_result_error(context, "the write turn refused its stamp", -1);
      return;
    }
    sqlite3_result_text64(context, stamp->data(), stamp->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {  // invariant (3): nothing unwinds through the engine
    state->thrown = std::current_exception();
    sqlite3_result_error(context, "the write turn's stamp threw", -1);
  }
}

}  // namespace

Status TurnStamps::install(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, kTurnStampFunction.data(), 0, kTurnStampFlags, this,
                                            turn_stamp, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return {};
}

void TurnStamps::uninstall(sqlite3* db) {
  (void)sqlite3_create_function_v2(db, kTurnStampFunction.data(), 0, kTurnStampFlags, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace korvane::sql
