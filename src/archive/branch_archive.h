// The branch archive: one whole lineage (its links, its concepts with their annotations
// and embeddings, its log rows and its `branches` row) moves to the archive file, after
// which the name is unknown to every read and write. Blobs are left to the archive at a
// cutoff, and no horizon row is written. A name forked again after its archive names a
// new branch; archiving that one adds a second row to the archive's branches, keyed by
// its creation instant, beside the first.
//
// Refused, before anything moves: the trunk; an unknown name; a branch with descendants
// (they read through it); a branch one of whose concepts a hot link of another lineage
// names; and a branch one of whose concepts the archive file already holds under the
// same id with another row (the archive keeps one row per id, so the concept could not be
// copied and would be lost).
//
// The archive is an event at the session's stamp: the archive's branches row carries it,
// and the delete transaction logs it in the hot log (a row of table `branches`, which no
// fold reads), so reads about any instant before it still find the branch's rows in the
// archive file, and none from it on (temporal/reconstruct.h, invariant 4).
//
// Like the archive at a cutoff (archive_session.h) it runs as a copy transaction then a
// delete transaction, keyed on the rows the copy chose. A session that dies between the
// two leaves a branches row in the archive for a branch still registered, which readers
// pass over; running the archive again gives that row the new session's stamp.
// Threading: the write actor's connection with `cold` attached, no transaction open.
// Failure: BranchNotArchivable, UnknownBranch, Engine; the deletes as
// exec_guarded_delete says.
#pragma once

#include <string_view>

#include "archive/archive_report.h"
#include "archive/archive_session.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

// `take_stamp` is asked once, inside the copy transaction (archive_session.h).
[[nodiscard]] Result<ArchiveReport> archive_branch_session(const sql::Connection& conn,
                                                           std::string_view branch,
                                                           ArchiveStampSource take_stamp);

}  // namespace korvane
