// The migration ladder: the baseline, which lays version 22 on a new file, one rung out
// of each version from 2 to 21 (rungs.h), and the set-back of a file stamped 23 for
// indexes alone (schema/speed_indexes.h). The store's open climbs it.
//
// Invariants:
//  (1) At most one rung leaves each version; none leaves version 1, whose files this
//      build does not read.
//  (2) A file brought up the ladder holds the tables, indexes and triggers of a file
//      the baseline laid, by name and by the properties verification checks; the
//      link-log trigger is the baseline's own text, so no migrated file logs a weight
//      with fewer digits than a new one.
// Threading: a constant.
#pragma once

#include "schema/migrations.h"

namespace korvane::rungs {

schema::Ladder ladder();

}  // namespace korvane::rungs
