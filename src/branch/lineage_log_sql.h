// The lineage relation at a recorded instant, read from the link log: the link entities
// a fold reads (every one, those leaving a batch of sources, those of one type through
// the log's type index), the fold materialised once per statement, and the relation
// read in place, one logged version at a time. lineage_relation_sql (lineage_sql.h)
// chooses among them and splices them into its statements.
//
// Invariants: the texts are fixed byte for byte, layout included (lineage_sql.h,
// invariant 4); each names the lineage's entries lineage{suffix}, and a relation under
// a type reads that one type (lineage_sql.h, LineageSqlRequest::type).
// Threading: pure functions, any thread. Failure: none.
#pragma once

#include <string>
#include <string_view>

#include "branch/lineage_sql.h"

namespace korvane {

// The link columns of a log row's payload; links_at_tx and links_cut both read the log
// this way. The ends and the type may hold NUL, where json_extract's text would end, so
// the columns are read with our exact member function (sql/json_member.h), which parses
// a row's payload once for all of them. The function returns the weight as a REAL rounded
// as json_extract rounds it (the log wrote the fewest digits that json_extract reads back
// exactly); the cast only keeps an integer literal a REAL.
inline constexpr std::string_view kPayloadColumns =
    "    SELECT korvane_json_member(payload, 'source_id'),\n"
    "           korvane_json_member(payload, 'target_id'),\n"
    "           korvane_json_member(payload, 'edge_type'),\n"
    "           korvane_json_member(payload, 'valid_from'),\n"
    "           korvane_json_member(payload, 'valid_to'),\n"
    "           CAST(korvane_json_member(payload, 'weight') AS REAL),";

// The entities the log fold reads: every link entity, or those of the request's sources
// (of its type, when it names one), as the CTE link_entities{suffix}(entity_id).
std::string entities_cte(std::string_view suffix, const LineageSqlRequest& request);

// links_at_tx{suffix}: the newest log row of every entity entities_cte lists on each
// branch `branches` names (a join spliced after the entities, or empty), recorded at or
// before the instant and, when `cut` is given, at or before it (an entry's cutoff, NULL
// for none); `branch` is what the log row's branch_id must equal. MATERIALIZED: the fold
// is computed once per statement.
std::string links_at_tx_cte(std::string_view suffix, const LineageSqlRequest& request,
                            std::string_view branches, std::string_view branch,
                            std::string_view cut);

// links_at_tx{suffix}, the relation read in place (LineageSqlRequest::in_place), on
// `branch` for Unforked and Trunk (an expression of the statement), on the lineage's
// entries for Branch (looked up by their bound values: no table of them is built). Under
// a type it reads the log's type index (kLinkTypeLogIndex) and carries the type's key as
// the column type_key, which in_place_type_predicate tests; each version is then found,
// tested and returned from that index's entries, its log row read only where a member's
// value in the index may not be the exact one.
std::string links_in_place_cte(std::string_view suffix, const LineageSqlRequest& request,
                               std::string_view branch);

// " AND l.type_key = <the key of `type`>": what narrows the relation read in place to
// the type the reader names (LineageSqlRequest::type), as the log's type index keys it.
// The relation joined on it and on in_place_source_join reads one range of that index.
std::string in_place_type_predicate(std::string_view type);

// The join condition that keys an in_place relation (alias l) by the source `source` (an
// expression of the caller's outer loop): the range of the log's partition index where
// entities leaving it lie, then the exact source, which drops an entity of another
// source whose id begins with this one's and a bar.
std::string in_place_source_join(std::string_view source);

}  // namespace korvane
