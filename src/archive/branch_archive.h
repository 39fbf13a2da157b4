// The branch archive: one whole lineage (its links, its concepts with their annotations
// and embeddings, its log rows and its `branches` row) moves to the archive file, after
// which the name is unknown to every read and write. Blobs are left to the archive at a
// cutoff, and no horizon row is written. A name forked again after its archive names a
// new branch; archiving that one adds a second row to the archive's branches, keyed by
// its creation instant, beside the first.
//
// Refused, before anything moves: the trunk; an unknown name; a branch with descendants
// (they read through it); a branch one of whose concepts a hot link of another lineage
// names; and a branch one of whose concepts the archive file holds under the same id and
// instant with other values (the concept could not be copied and would be lost; no
// store writes such a row). A concept id the archive file holds under another instant,
// from an archived branch of the same name or an archive at a cutoff, is copied beside it.
//
// The archive is an event at its instant, the stamp of the transaction that unregisters
// the branch: that transaction logs it in the hot log (branch/branch_sql.h: a row of
// table `branches`, which no fold reads) and records it in the archive's branches row,
// so reads about any instant before it still find the branch's rows in the archive
// file, and none from it on (temporal/reconstruct.h, invariant 4).
//
// Like the archive at a cutoff (archive_session.h) it runs as a copy transaction then a
// delete transaction, keyed on the rows the copy chose; the write lock is free between
// them.
//
// Invariants:
//  (1) The copy chooses every row of the branch, copies it, and records the archive in
//      the archive file's branches with its own stamp, which readers pass over while
//      the branch is registered.
//  (2) The delete takes the archive's instant under its own write lock, so it lies past
//      every stamp committed before (seq order and recorded order agree, and no snapshot
//      taken between the two transactions claims an instant at or after it), and checks
//      again what refuses the branch (a fork of it or another lineage's edge to its
//      concept made in between refuses it now).
//  (3) A branch that another writer wrote to between the two (a row the copy did not
//      choose, or a chosen row the archive file no longer holds as it is hot) is not
//      deleted: the attempt is rolled back, its fresh copies undone, and the session
//      starts over, a few times (kBranchArchiveAttempts), then refuses.
//  (4) Crashes: one between the transactions leaves a record for a branch still
//      registered, which readers pass over and a re-run overwrites. The delete commits
//      the main file first, then the archive file: a crash between the two leaves the
//      record at the copy's stamp while the event holds the archive's instant; readers
//      take the event's (kBranchArchiveInstantSql), and the next session's copy mends
//      the record to it.
//  (5) The hot log's mark of a gap (log_integrity) stays as the archive found it: the
//      rows it moves belong to no lineage that can still be read, and its event, which
//      names the oldest of them, accounts for them (temporal/reconstruct.h, invariant
//      6). A read of another lineage at an instant before the archive then answers from
//      the hot log alone, as it did before the archive, without the archive file; only
//      the whole ledger's reads at such instants hold the branch's rows and need it.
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

// `take_stamp` is asked once inside each transaction (archive_session.h).
[[nodiscard]] Result<ArchiveReport> archive_branch_session(const sql::Connection& conn,
                                                           std::string_view branch,
                                                           ArchiveStampSource take_stamp);

}  // namespace korvane
