// korvane_turn_stamp() and its registration.
#include "sql/turn_stamp.h"

#include <sqlite3.h>

#include <exception>
#include <string>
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
  if (++state->calls > 1) {  // invariant (4): fails the statement before it is written
    state->stray = "korvane_turn_stamp() was evaluated more than once in one statement";
    sqlite3_result_error(context, state->stray->c_str(), -1);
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

// Invariant (4): a statement that evaluated the function more than once failed before
// its commit; one that evaluated it never must not commit either.
int refuse_unstamped_commit(void* arg) {
  auto* state = static_cast<TurnStamps*>(arg);
  if (state->calls == 1) return 0;
  state->stray = "a stamped statement wrote without evaluating korvane_turn_stamp()";
  return 1;  // the engine rolls the statement back
}

}  // namespace

void TurnStamps::begin_step(sqlite3* db, const TurnStampSource& step_source) {
  source = &step_source;
  failure.reset();
  thrown = nullptr;
  calls = 0;
  stray.reset();
  sqlite3_commit_hook(db, refuse_unstamped_commit, this);
}

Result<bool> TurnStamps::end_step(sqlite3* db, Result<bool> stepped) {
  sqlite3_commit_hook(db, nullptr, nullptr);
  source = nullptr;
  if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
  if (failure) return fail(*std::exchange(failure, std::nullopt));
  if (stray) return fail(engine_other(*std::exchange(stray, std::nullopt)));
  if (!stepped || *stepped) return stepped;
  // The statement has ended, and its changes are counted now.
  if (const sqlite3_int64 changed = sqlite3_changes64(db); changed != 1) {
    return fail(engine_other("a statement stamped by korvane_turn_stamp() changed " +
                             std::to_string(changed) + " rows; it must change exactly one"));
  }
  return stepped;
}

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
