// reused_statement: the statement a slot holds, prepared from its text on first use.
//
// The write paths keep a few prepared statements between calls: the actor's in
// WriteCaches, a batch's for the length of the batch. A typed statement function takes
// the slot and obtains its statement through this one call, so that each function
// obtains its statement in exactly one line.
// Threading: as the slot's owner (the write actor's thread).
// Failure: Engine when the text cannot be prepared; the slot stays empty.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "sql/connection.h"
#include "sql/statement.h"

namespace korvane {

// The statement in `reuse`, prepared from `text` on `conn` when the slot is empty.
// Requires: a filled slot holds `text`, prepared on `conn`. The pointer is valid while
// the slot keeps the statement.
[[nodiscard]] inline Result<sql::Statement*> reused_statement(std::optional<sql::Statement>& reuse,
                                                              const sql::Connection& conn,
                                                              std::string_view text) {
  if (!reuse) {
    auto prepared = conn.prepare(text);
    if (!prepared) return fail(std::move(prepared.error()));
    reuse = std::move(*prepared);
  }
  return &*reuse;
}

}  // namespace korvane
