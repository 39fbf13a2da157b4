// Files of the older schema versions, for the tests and the benchmark of the migration
// ladder: the tables of a version-2 file, then the ladder's own rungs up to the version
// asked for, with a history written on the way by plain SQL through the triggers each
// version holds.
//
// A version-2 `concepts` here declares `rowid_pk INTEGER PRIMARY KEY`, a column the
// files of that time did not have: the full-text rebuild of the rungs to 5 and to 8 and
// the concept copy to 8 read it. Declared as the table's INTEGER PRIMARY KEY it is the
// rowid itself, so every rung statement applies unchanged.
//
// Nothing here uses the test framework, so the benchmark links it too. Every function
// returns the engine's error unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace korvane::sql {
class Connection;
}

namespace korvane::testing {

// Stamps "2024-01-01T00:00:00.000001Z", then one microsecond later each time.
class Stamps {
 public:
  std::string take();
  // The last one taken.
  const std::string& last() const { return last_; }

 private:
  int64_t next_ = 1;
  std::string last_;
};

// The version-2 schema: concepts, links, links_current and transaction_log with the
// two log indexes, the two partial indexes of links_current later rungs drop, and the
// triggers of that time (the link log writing its weight through json_object).
// Requires: an empty file. Stamps user_version 2.
[[nodiscard]] Status lay_version_2(const sql::Connection& conn);

// Runs the ladder's rungs from the file's version to `version`, each in its own
// transaction, as open does; no verification.
[[nodiscard]] Status climb_to(const sql::Connection& conn, uint32_t version);

// Lays over a file at 22 what the release that stamped files 23 for two indexes laid
// (idx_lc_traversal_cover in the walk's order under its declared name, and
// idx_txlog_link_type), and stamps it 23.
[[nodiscard]] Status ship_typed_walk_release(const sql::Connection& conn);

// Replaces trg_links_log_insert with the text the builds of `version`'s time shipped,
// which let json_object render the weight with 15 significant digits.
[[nodiscard]] Status ship_rounding_link_log(const sql::Connection& conn, uint32_t version);

// The history the fixtures hold, written through the triggers the file has now:
// - founding (any version): concepts a, b, c; a->b open, a->c closed, b->c asserted
//   open then restated closed; b retitled; c retired.
// - branch (version 12 on): branch `feature` forked from main, concept d on it, a->d
//   open on it and a->b restated closed on it.
// - closing (at `version`, the file's version): concept e, e->a open, a retitled, and
//   where the version has them an annotation of e (3), a key-value entry (20) and
//   `extra` on e (21).
[[nodiscard]] Status write_founding_history(const sql::Connection& conn, Stamps& stamps);
[[nodiscard]] Status write_branch_history(const sql::Connection& conn, Stamps& stamps);
[[nodiscard]] Status write_closing_history(const sql::Connection& conn, Stamps& stamps,
                                           uint32_t version);

// A closed file at `version` (2..23) holding the three histories that version allows,
// each written at the earliest version that has what it needs, and the link-log
// trigger its builds shipped; at 23, the indexes of the release that stamped it (a file
// at 22 with them). Opened with the writer's settings, so it is in WAL mode.
[[nodiscard]] Status build_older_file(const std::string& path, uint32_t version, Stamps& stamps);

// A new file at the current version holding the same histories as
// build_older_file(path, version), in the same order, under the same stamps.
[[nodiscard]] Status build_current_twin(const std::string& path, uint32_t version, Stamps& stamps);

}  // namespace korvane::testing
