// The schema at version 22: the exact DDL texts of the ten tables, the twelve named
// indexes and the nineteen triggers, the log_integrity seed, and the two statements
// that lay it.
//
// Invariants:
//  (1) The texts are constants of the file format: the migration rungs reuse them and
//      schema verification derives the expected index and trigger names from
//      kCreateIndices and kCreateTriggers. Never edit a text in place; a change is a
//      new schema version.
//  (2) Every CREATE uses IF NOT EXISTS and both row statements tolerate an existing
//      row, so laying the baseline twice changes nothing.
// Threading: constants; the functions run on the write connection during open.
#pragma once

#include <array>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::ddl {

extern const std::string_view kCreateBranches;
extern const std::string_view kCreateConcepts;
extern const std::string_view kCreateLinks;
extern const std::string_view kCreateLinksCurrent;
extern const std::string_view kCreateTransactionLog;
extern const std::string_view kCreateAnalyticsAnnotations;
extern const std::string_view kCreateLogIntegrity;
extern const std::string_view kSeedLogIntegrity;
extern const std::string_view kCreateKvStore;
extern const std::string_view kCreateBlobs;
extern const std::string_view kCreateConceptsFts;

// "INSERT OR IGNORE INTO branches (...) VALUES ('main', NULL, NULL, ?1)"
extern const std::string_view kInsertMainBranch;
enum class InsertMainBranchParam : int { created_at = 1 };

// The walk's covering index of links_current, the first of the named indexes.
extern const std::string_view kCreateIdxLcTraversalCover;
// The named indexes, in order (all but idx_concepts_extra_layer end in ';').
extern const std::array<std::string_view, 12> kCreateIndices;
// The triggers, in order.
extern const std::array<std::string_view, 19> kCreateTriggers;

// links_current's own objects, the same texts as above: its three indexes (the first
// three of kCreateIndices, in order) and the two triggers that refer to it, which a
// rebuild that replaces the table lays again.
extern const std::array<std::string_view, 3> kCreateLinksCurrentIndices;
extern const std::string_view kCreateTrgLinksCurrentSync;
extern const std::string_view kCreateTrgLinksSingleOpen;

// The archive-session marker table; its existence disarms the delete guards.
inline constexpr std::string_view kArchiveSessionMarker = "korvane_archive_session";

}  // namespace korvane::ddl

namespace korvane::schema {

// Writes the trunk row ('main', NULL, NULL, wall clock now); an existing row stays.
// Requires: an open transaction on `conn`. Failure: Engine.
[[nodiscard]] Status ensure_main_branch(const sql::Connection& conn);

// The baseline rung's body: lays every table, row, index and trigger of version 22 in
// order, stopping at the first failure. Requires: an open transaction; sets no
// version. Failure: Engine.
[[nodiscard]] Status lay_baseline(const sql::Connection& conn);

}  // namespace korvane::schema
