// Rehydration: named concepts move from the archive file back into the main file, with
// every stored column as archived (their rowid_pk too, when it is still free) and no log
// row, so a reconstruction answers the same before and after. Ids the archive file does
// not hold are skipped; an id named twice, a concept whose lineage was archived, or one
// whose id the main file holds again, refuses the whole call.
//
// One transaction under the session marker (which keeps the inserts from being logged).
// The engine commits the main file before the archive file, so a crash between the two
// commits leaves a returned concept in both files, never in neither; a later rehydration
// of that id finds the very same version hot and only removes the archive's copy.
//
// Invariants:
//  (1) Ids are looked up 400 at a time, in the caller's order.
//  (2) Nothing of a refused or failed call remains (one transaction).
//  (3) The archive file is read as it is: files written before lineages or concept
//      extras read as trunk rows with an empty extra, and are not upgraded.
//  (4) A concept returns only to the branch it was archived from: the branch its name
//      registers now, and then only when its version was recorded from that branch's
//      fork on. The archive file keeps a version per instant, so an id may be held for an
//      archived branch and for the one that took its name again; the newest version of
//      the registered branch returns, and an id held for archived branches only refuses
//      the call with BranchArchived. A fork does not bring an archived branch back.
//  (5) A call names each id once: the handle refuses one that names an id twice
//      (check_rehydrate_ids) before it is queued, since which of its mentions would
//      move the concept, and which report it, is no answer a caller can rely on.
//  (6) An id the main file holds with another version (written again after its
//      archive, or minted by another lineage since) refuses the call with InvalidId
//      naming it: the archived version cannot return over a newer one.
// The statements are archive/session_sql's, run from the connection's statement cache.
// Threading: the write actor's connection with `cold` attached, no transaction open;
// check_rehydrate_ids on any thread.
// Failure: BranchArchived; InvalidId; Engine.
#pragma once

#include <span>
#include <string>

#include "archive/archive_report.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr size_t kRehydrateChunk = 400;

// Invariant (5). Failure: InvalidId naming the first id named again.
[[nodiscard]] Status check_rehydrate_ids(std::span<const std::string> ids);

// Requires: check_rehydrate_ids(ids) passed.
[[nodiscard]] Result<RehydrateReport> rehydrate_session(const sql::Connection& conn,
                                                        std::span<const std::string> ids);

}  // namespace korvane
