// The archive session at a cutoff: what was recorded before the cutoff and that the
// present no longer needs moves to the archive file. Superseded and closed link rows
// (unless a fork lies between), retired concepts no remaining link names (with their
// annotations and embeddings), superseded log rows (unless a fork lies between), and
// blobs no remaining payload names (blob_sweep.h); archive-only blobs named again
// come back.
//
// The engine does not commit an attached file atomically with a main file in WAL
// mode: it commits the main file first, so one transaction that copied and deleted
// could lose the moved rows to a crash between the two files' commits. The session is
// therefore two transactions:
//   copy:   the archive file's tables (created or upgraded, its branch archive instants
//           mended), then every row that moves, chosen once into temp tables and copied
//           into the archive file; commit.
//   delete: the session's stamp, the choice checked again (invariant 5), the marker
//           table, the deletes of exactly the chosen rows, the links_current repair of
//           their keys, the blob deletes and restores, the horizon row; the marker
//           dropped; commit.
// A crash between the two leaves rows in both files, never in neither; the next session
// finds them already in the archive file (a copy skipped, the delete still made).
// Between the two the write lock is free, and other handles and processes write, fork,
// and run sessions of their own.
//
// Invariants:
//  (1) Deletes are keyed on what the copy chose, not on the conditions again.
//  (2) A concept whose id the archive file holds with another row stays hot: the archive
//      keeps one row per id, so it could not be copied. One held with the very same row
//      (an earlier session that died between its transactions) counts as copied.
//  (3) Annotations and embeddings removed are only those of concepts this session moves.
//  (4) When the delete transaction fails, the rows the copy added to the archive file
//      are removed again (best effort), so a failed session leaves nothing behind; but
//      not the copy of a row that has left the main file since (another session moved
//      it, or this one's commit reached the main file and not the archive file), which
//      would then be in neither.
//  (5) The delete transaction deletes a chosen row only when, under its own write lock,
//      the archive file holds it (a concept: its very hot row) and it still meets its
//      condition where another writer can undo that (archive_session.cc,
//      recheck_choices): what another writer changed or another session took back
//      since the copy stays hot.
//  (6) The session's stamp (the horizon row's instant, a restored blob's put_at) is
//      taken in the delete transaction, under the write lock that the rows' removal
//      commits under, so it lies past every stamp committed before the session ends.
// Threading: the write actor's connection with `cold` attached, no transaction open.
// Failure: Engine; ArchiveViolation (or another classified refusal) from the deletes.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive_report.h"
#include "error.h"
#include "util/function_ref.h"

namespace korvane {

namespace sql {
class Connection;
}

// A stamp of the session, asked for inside one of its transactions: issued under the
// file's write lock, so it lies past every stamp committed before
// (writer/stamped_transaction.h).
using ArchiveStampSource = FunctionRef<Result<std::string>()>;

// `cutoff` is a canonical instant.
[[nodiscard]] Result<ArchiveReport> archive_session(const sql::Connection& conn,
                                                    std::string_view cutoff,
                                                    ArchiveStampSource take_stamp);

// The temp tables of chosen rows that both session kinds use.
inline constexpr std::string_view kLinksLeavingTable = "archive_links";
inline constexpr std::string_view kConceptsLeavingTable = "archive_concepts";
inline constexpr std::string_view kLogLeavingTable = "archive_log";

// The concept row in cold.concepts (alias k) equals the hot row (table `concepts`).
inline constexpr std::string_view kColdConceptIsSameRow =
    "k.rowid_pk IS concepts.rowid_pk AND k.title = concepts.title AND k.content = "
    "concepts.content AND k.embedding_model IS concepts.embedding_model AND k.valid_from = "
    "concepts.valid_from AND k.valid_to = concepts.valid_to AND k.recorded_at = "
    "concepts.recorded_at AND k.retired = concepts.retired AND k.branch_id = concepts.branch_id "
    "AND k.extra = concepts.extra";

// The copies and deletes of the chosen link, concept and log rows, shared with the branch
// archive. Each copy returns the rows it inserted into the archive file.
[[nodiscard]] Result<uint64_t> copy_chosen_links(const sql::Connection& conn);
[[nodiscard]] Result<uint64_t> copy_chosen_concepts(const sql::Connection& conn);
[[nodiscard]] Result<uint64_t> copy_chosen_log(const sql::Connection& conn);

// The deletes of the chosen rows in their foreign-key order, with the links_current repair;
// returns the concepts deleted.
[[nodiscard]] Result<uint64_t> delete_chosen_rows(const sql::Connection& conn);

// Invariant (5): drops from the chosen rows those the archive file does not hold (a
// concept whose row there is not its hot row); returns how many it dropped. Requires:
// inside the delete transaction.
[[nodiscard]] Result<uint64_t> keep_copied_choices(const sql::Connection& conn);

// Invariant (4): removes from the archive file the rows the copy added (fresh) that the
// main file still holds, in a transaction of its own.
void undo_fresh_copies(const sql::Connection& conn);

}  // namespace korvane
