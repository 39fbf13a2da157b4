// The main file's record of the archive file (schema/archive_mark.h): how many sessions
// the file held when the last session that wrote it ended. It says two things a read
// cannot learn from the file: that a file held rows (a link an archive moved whole,
// whose newest log row stayed hot, shows in the fold and not in links_current, also
// once the file is gone), and how many sessions the file must hold at least (a file
// holding fewer is an older copy put back, which lacks what the later sessions moved).
//
// Invariants:
//  (1) A session records the file's count in its first transaction, before any row
//      moves, so a file that holds rows is recorded while the main file lacks them.
//  (2) It records it again once the file holds the session's own record: in the branch
//      archive's delete transaction (its copy committed the record), and after the last
//      step of an archive at a cutoff, in a transaction of its own (that step commits
//      the main file before the archive file: recorded with it, a crash between the two
//      would leave a record the file never reaches). So a record never exceeds what the
//      file holds, whatever crashes.
//  (3) A session refuses, before anything moves, a file begun before that holds fewer
//      sessions than recorded: rows moved into an older copy would be read beside rows
//      it lacks. A new file (the old one gone) resets the record; its header says what
//      it lacks (cold_schema.h).
// Threading: the write actor's connection with `cold` attached, its tables laid, inside
// the caller's transaction (record_archive_file_alone begins its own).
// Failure: Engine; record_session_start's refusal is Engine with a message naming both
// counts and the remedy.
#pragma once

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// Sets the record to the sessions the attached file holds.
[[nodiscard]] Status record_archive_file(const sql::Connection& conn);

// record_archive_file in an IMMEDIATE transaction of its own. Requires: no transaction open.
[[nodiscard]] Status record_archive_file_alone(const sql::Connection& conn);

// Invariants (1) and (3): refuses a file begun before this session (`began_file`
// false) that holds fewer sessions than recorded, else records the file.
[[nodiscard]] Status record_session_start(const sql::Connection& conn, bool began_file);

}  // namespace korvane
