// TurnStamps: korvane_turn_stamp(), through which a write turn whose whole write is one
// statement takes its stamp inside that statement.
//
// Outside BEGIN ... COMMIT a statement is its own transaction: the engine takes the
// file's write lock as the statement starts, before it computes its row, and commits
// as it ends. The function is called while the row is computed, so the stamp it
// answers, asked of the source its caller installed for the step, is taken under that
// lock, as inside a stamped transaction (writer/stamped_transaction.h). Such a statement
// keeps no statement journal: inside BEGIN ... COMMIT the engine copies every page that a
// statement with triggers touches into one, so that it could undo that statement alone,
// which a turn that rolls back whole never needs.
//
// Invariants:
//  (1) The function answers only inside Connection::step_stamped, by calling the
//      source installed for that step; called anywhere else it fails its statement.
//  (2) A failure of the source fails the statement, and step_stamped returns the
//      source's failure, not the engine's report of it.
//  (3) An exception the source throws fails the statement, and step_stamped throws it
//      again once the engine has ended the step, as if the turn had thrown it: it
//      never unwinds through the engine's frames.
//  (4) A stamped statement evaluates the function exactly once and changes exactly one
//      row, or its step fails with an Engine error of origin kOther that says how it
//      strayed, never the engine's refusal of a statement (which a turn may answer by
//      running again in a transaction of its own). A second evaluation fails the
//      statement before it asks the source again, so nothing is written; a commit with
//      no evaluation is turned into a rollback (a commit hook, armed for the step only:
//      the connection keeps no other); a count of changed rows other than one is known
//      only once the statement has ended, so it is reported after the statement's own
//      commit (none: nothing was written; several rows under one stamp stay written).
// Threading: confined to the connection's thread: the source runs inside the step.
// Failure: Engine when the engine refuses the registration.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "util/function_ref.h"

struct sqlite3;

namespace korvane::sql {

inline constexpr std::string_view kTurnStampFunction = "korvane_turn_stamp";
// How a statement's text asks for the stamp, in place of a placeholder.
inline constexpr std::string_view kTurnStampCall = "korvane_turn_stamp()";

// Whether `stamped` is `plain` with its one `placeholder` replaced by kTurnStampCall:
// a statement family's two forms of one statement are checked against each other at
// compile time.
constexpr bool is_stamped_form(std::string_view plain, std::string_view stamped,
                               std::string_view placeholder) {
  const size_t at = plain.find(placeholder);
  if (at == std::string_view::npos || plain.find(placeholder, at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view after = plain.substr(at + placeholder.size());
  return stamped.size() == at + kTurnStampCall.size() + after.size() &&
         stamped.substr(0, at) == plain.substr(0, at) &&
         stamped.substr(at, kTurnStampCall.size()) == kTurnStampCall &&
         stamped.substr(at + kTurnStampCall.size()) == after;
}

// Answers the stamp, running whatever the turn reads under the lock first.
using TurnStampSource = FunctionRef<Result<std::string>()>;

// What the registration keeps: the source of the step under way and its failure.
struct TurnStamps {
  const TurnStampSource* source = nullptr;  // set for one step (invariant 1)
  std::optional<DbError> failure;           // the source's, in that step (invariant 2)
  std::exception_ptr thrown;                // the source's, in that step (invariant 3)
  int calls = 0;                            // evaluations in that step (invariant 4)
  std::optional<std::string> stray;         // how that step broke invariant (4)

  // Registers the function on `db` with this state, which must outlive the
  // registration (uninstall() ends it). Failure: Engine.
  [[nodiscard]] Status install(sqlite3* db);
  static void uninstall(sqlite3* db);

  // Begins one step on `db` under `source`, which must outlive it; end_step() ends it.
  void begin_step(sqlite3* db, const TurnStampSource& source);
  // Ends the step begun on `db`, whose outcome was `stepped`: that outcome, or the
  // source's failure (invariant 2), or the stray of invariant (4). Throws what the
  // source threw (invariant 3).
  [[nodiscard]] Result<bool> end_step(sqlite3* db, Result<bool> stepped);
};

}  // namespace korvane::sql
