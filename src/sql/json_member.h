// korvane_json_member(json, key): a member of a JSON object as written, for the reads
// that take an id or an edge type out of a logged payload. The engine's json_extract
// ends a decoded string at its first \u0000, and an id may hold NUL; this function
// returns every byte. Registered on every connection the store opens
// (connection_setup.h), beside our vector SQL.
//
// What it returns:
//  - NULL when `json` is NULL or not an object, or has no member `key`, or a null one;
//  - a string member's decoded text, every byte of it (NUL included);
//  - a number member as json_extract gives it: INTEGER for an integer literal that fits
//    64 bits, else REAL, rounded correctly (the engine's CAST of the literal is not, in
//    the last bit, so a weight must not be read as text and cast);
//  - any other member's JSON text as written (true, an object).
// The first of duplicate keys counts, as json_extract reads them.
//
// Invariants:
//  (1) Registered deterministic and innocuous: the answer depends on the arguments
//      alone, and the function reads nothing else.
//  (2) Each connection keeps the last text it parsed, so the members one row reads from
//      one payload cost one parse.
// Threading: the parsed text belongs to the connection, which runs one statement at a
// time.
// Failure: Engine when the engine refuses the registration. A call fails its statement
// for `json` that is not JSON text and for a `key` that is not text.
#pragma once

#include <string_view>

#include "error.h"

struct sqlite3;

namespace korvane::sql {

inline constexpr std::string_view kJsonMemberFunction = "korvane_json_member";

[[nodiscard]] Status register_json_member(sqlite3* db);

}  // namespace korvane::sql
