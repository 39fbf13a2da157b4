// The rungs of the migration ladder, one file each (rung_NN.cc brings a file to
// version NN), and the order ladder.cc climbs them in.
//
// Invariants:
//  (1) Each rung runs inside the runner's transaction and never writes the version:
//      a failure anywhere in it leaves the file at its `from` (schema/migrations.h).
//  (2) A rung reads only columns its `from` version has, except the full-text rebuild
//      and the concept copy before version 8, which read `rowid_pk` (an alias of the
//      rowid wherever the column is declared as the table's INTEGER PRIMARY KEY).
// Threading: constants.
#pragma once

#include "schema/migrations.h"

namespace korvane::rungs {

extern const schema::MigrationStep kRungTo03;  // analytics-annotations
extern const schema::MigrationStep kRungTo04;  // traversal-covering-index
extern const schema::MigrationStep kRungTo05;  // concepts-fts
extern const schema::MigrationStep kRungTo06;  // single-open-interval-index
extern const schema::MigrationStep kRungTo07;  // links-weight-check
extern const schema::MigrationStep kRungTo08;  // concepts-rowid-pk-and-unread-indices
extern const schema::MigrationStep kRungTo09;  // concepts-guard-marker-gated
extern const schema::MigrationStep kRungTo10;  // concepts-log-insert-marker-gated
extern const schema::MigrationStep kRungTo11;  // links-archive-indices
extern const schema::MigrationStep kRungTo12;  // branch-storage
extern const schema::MigrationStep kRungTo13;  // branches-archive-gate
extern const schema::MigrationStep kRungTo14;  // lineage-cut-index
extern const schema::MigrationStep kRungTo15;  // links-lineage-key
extern const schema::MigrationStep kRungTo16;  // log-integrity-bit
extern const schema::MigrationStep kRungTo17;  // txlog-fold-partition-index
extern const schema::MigrationStep kRungTo18;  // branch-partition-indices
extern const schema::MigrationStep kRungTo19;  // single-open-plan-pin
extern const schema::MigrationStep kRungTo20;  // kv-store
extern const schema::MigrationStep kRungTo21;  // concepts-extra
extern const schema::MigrationStep kRungTo22;  // blob-store

}  // namespace korvane::rungs
