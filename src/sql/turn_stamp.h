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

  // Registers the function on `db` with this state, which must outlive the
  // registration (uninstall() ends it). Failure: Engine.
  [[nodiscard]] Status install(sqlite3* db);
  static void uninstall(sqlite3* db);
};

}  // namespace korvane::sql
