// The relations that read a branch's view at its head (no recorded instant, no edge
// key): one links_current row at a time, each tested by seeks from that row alone, and
// the lists of sources a nearer branch touches, which let a root row skip its test. The
// lineage relation (lineage_sql.h) splices them into its statements.
//
// Invariants: the texts are fixed byte for byte, layout included (lineage_sql.h,
// invariant 4); each names the lineage's entries lineage{suffix}.
// Threading: pure functions, any thread. Failure: none.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// How a branch's view at its head is read (head_visible_cte).
enum class HeadRead { joined, sources, all, first };

// The sources of the caller's `sources` CTE (column node_id, NULL for an empty slot), each
// with whether a lineage branch other than the farthest, `root`, holds any row of it.
// Where none does, every lineage row of the source is the root's and no nearer branch
// can hide it, so head_visible_cte skips its per-row test: a branch that changed a few
// links then pays one covering range read per source rather than one seek per edge.
// The LIMIT keeps this relation from being flattened into its reader, where the flag's
// subquery would run again for every row of the source. `type` (empty, or the placeholder
// of one edge type) narrows the rows asked about to the reader's link type, sought
// through kTypedWalkIndex (lineage_sql.h), so a source's many links of other types are
// never read.
std::string near_sources_cte(std::string_view suffix, std::string_view sources,
                             std::string_view root, std::string_view type = {});

// The sources of every row that a lineage branch other than the farthest, `root`, holds:
// a root row whose source is not among them shows without a per-row test. A whole read
// reads these rows anyway, and its IN list is built once, when the first root row is
// tested, after the nearer branches' rows have been read.
std::string near_rows_cte(std::string_view suffix, std::string_view root);

// A branch's view at its head, one links_current row at a time: the row of lineage
// branch g shows when g held its key at g's cutoff (recorded no later, or a log row of
// the key on g at or before the cutoff, whose interval and weight then show) and no
// nearer lineage branch held the key at its own cutoff. Whether a row shows is decided
// by seeks from that row alone (the key's rows on every branch through the table's key,
// the log through its partition index), so the relation is NOT MATERIALIZED and builds
// nothing over a whole branch:
//  - HeadRead::joined: the caller joins it on l.source_id and reads only those sources'
//    rows. CROSS keeps the row outside its lineage entry, so a reached source's rows are
//    read once for the lineage rather than once per entry.
//  - HeadRead::sources: it reads the rows of near_sources_cte's sources itself, and a
//    source no nearer branch touches skips the nearer-branch test.
//  - HeadRead::all: the lineage's entries drive, each reading its branch's rows from the
//    lineage-cut index alone; a root row whose source near_rows_cte lacks skips the test.
//  - HeadRead::first: the same for a caller that stops after a few rows, each tested.
// A row recorded after its cutoff finds its logged state with one seek, joined once and
// read by every column that needs it; other rows skip the seek (a NULL key joins
// nothing). The row's own branch is passed over before the lineage is searched, so a
// key that one branch alone holds costs one seek.
// `seq_bound`, when not empty, is a placeholder holding a seq_id at or above that of every
// log row the cutoffs can see (a read whose cutoffs are all pinned at or before a
// recorded instant binds the log's seq_id bound at that instant, temporal/log_sql.h):
// each seek then starts there instead of stepping back over the versions recorded after.
// `typed`: the reader follows one edge type (joined, sources), whose rows of a source are
// sought through kTypedWalkIndex (lineage_sql.h), never the source's other rows.
std::string head_visible_cte(std::string_view suffix, HeadRead read, std::string_view root,
                             std::string_view seq_bound = {}, bool typed = false);

}  // namespace korvane
