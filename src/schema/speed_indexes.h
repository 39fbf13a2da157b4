// The indexes laid for speed beside the declared schema of version 22, and the set-back
// of a file that a release stamped 23 for such indexes alone.
//
// Verification asks a file at 22 for the declared objects (ddl.h) and lets it hold
// others, so an index laid for speed needs no version of its own: every build at 22
// opens a file that holds these, and the engine keeps them up to date on every write of
// any build. Open lays them when they are missing. A release stamped 23 for them; its
// files differ from 22 only by indexes, so open sets them back to 22 and keeps what
// they sped up.
//
// Invariants:
//  (1) A text here is a constant of the file format: statements name these indexes
//      (INDEXED BY), so an index whose columns change takes a new name.
//  (2) Laying them changes no row and no declared object. It runs in one immediate
//      transaction, and only when one of them is missing, so opening a file that holds
//      them takes no write lock for it.
//  (3) The set-back lays idx_lc_typed_walk (the walk's order of the 23 release's
//      idx_lc_traversal_cover) before it lays idx_lc_traversal_cover again in its
//      declared order, and lays idx_txlog_link_walk: no speed index is lost, and the
//      file then holds what a file this build laid holds. The runner runs it as a
//      rung, in one transaction with the stamp (migrations.h, invariant 1).
//  (4) The log's type index the builds before laid (idx_txlog_link_type, the type and
//      the entity alone) is dropped where idx_txlog_link_walk is laid, which serves
//      every read it served: a link write would otherwise keep both. A process of such
//      a build asks the schema before each typed walk whether its index is there
//      (graph/walk_sql.h, typed_indexes_laid) and walks untyped without it, with the
//      same answers; its next open lays it again, and this build's walks ignore it.
// Threading: constants; the functions run on the write connection during open.
// Failure: Engine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "schema/migrations.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::ddl {

// links_current by source, then type: a walk over some link types seeks each type's
// links of a node and never reads the others.
extern const std::string_view kCreateIdxLcTypedWalk;
// The link log's rows by type, then by the key of the log's partition index, carrying what
// a walk at a recorded instant tests and returns (link rows only).
extern const std::string_view kCreateIdxTxlogLinkType;
// Both, in the order open lays them.
extern const std::array<std::string_view, 2> kCreateSpeedIndices;

}  // namespace korvane::ddl

namespace korvane::schema {

// The stamp a release gave a file for these indexes alone.
inline constexpr uint32_t kTypedWalkStamp = 23;

// The rung from kTypedWalkStamp back to the current version (invariant 3).
extern const MigrationStep kSetBackTypedWalkStamp;

// Lays whichever of kCreateSpeedIndices the file lacks (invariant 2). Requires: a file
// verified at the current version, no transaction open on `conn`. Failure: Engine
// (rolled back: the file is as it was).
[[nodiscard]] Status lay_speed_indexes(const sql::Connection& conn);

}  // namespace korvane::schema
