// The walk statement family: the recursive walk out of a start node over the lineage
// relation (branch/lineage_sql.h), the statement of the traversals that reads the live
// ids it reached, the subgraph loader's projection of the edges leaving the walked
// nodes, and the loader's hydration of live concept rows by id. The statements of the
// node-once walk (graph/frontier_walk.h) are graph/frontier_sql.h's, and share these
// invariants.
//
// Invariants:
//  (1) One text per shape (lineage kind, ancestry length, recorded or not, number of
//      edge types, ceiling or not): every value is bound, none is written into a text,
//      so the statement cache holds one entry per shape.
//  (2) Placeholders, with no gaps: ?1 start node, ?2 depth, ?3 valid instant, ?4 weight
//      floor, ?5 branch name (not for Unforked), then the recorded instant and the log's
//      seq_id bound at it, the edge types in order, the ceiling, and the lineage values
//      (Branch only). walk_numbers says where each lands; bind_walk binds exactly these.
//      The traversal statement under a ceiling adds one last: the depth asked, of which
//      ?2 may be the cut (invariant 5); bind_depth_asked binds it.
//  (3) Unsigned depths and ceilings are clamped to the largest SQLite integer before
//      they are bound (sql_integer): SQLite integers are signed, and a bound above it
//      would wrap to a negative number and stop the walk at once.
//  (4) The edge filter (valid instant, weight floor, lineage predicate, edge type) is
//      one text, used alike by the walk's step, its truncation probe, the loader's
//      projection and the frontier statement, so they never disagree about which edges
//      count.
//  (5) A depth beyond the number of rows the relation can hold reaches no node the
//      walk does not already hold (a path that finds a new node repeats no edge), so
//      walk_depth_cap cuts the depth bound there: on a cycle the walk would otherwise
//      add a row per lap up to the bound, and never end for a bound near 2^63. The rows
//      past the cut still count towards the ceiling: once a row at the cut has an edge
//      that passes the filter, the walk holds a row at every depth after it (a walk of
//      more edges than the relation has rows repeats a node, and the cycle between can
//      be run round any number of times).
//  (6) With a ceiling, the traversal statement reports whether the ceiling stopped the
//      walk up to the depth asked (CeilingVerdict): the walk holds fewer rows than the
//      ceiling, or it is closed under one more step (no edge from a row above the depth
//      asked leads to a (node, depth) pair the walk lacks; past a cut, every edge from
//      a row at the cut does). A closed walk is the whole walk, so the report is exact
//      whatever order the engine produced the rows in. A walk that ends below the
//      ceiling at a cut with rows beyond it reports so, and the caller counts those
//      rows (graph/walk_rows.h).
//  (7) At a recorded instant the recursive walk, its verdict's probes and the loader's
//      projection read the lineage relation in place (branch/lineage_sql.h): each walked
//      node's step seeks that node's range of the log's partition index (of a walk over
//      some link types, its range of the log's type index for each of them), and nothing
//      folds the log's other entities, so the statement costs what the walk reaches.
//      Its rows are the whole log's fold's (LogFold::whole) but for the order a node's
//      edges come in, which is the log's entity order (the fold's on a branch is key
//      order; the two differ only where ids hold bars). Under a ceiling that stops the
//      walk that order decides which rows it keeps; the count and the verdict do not
//      depend on it. Each logged version of a reached link costs a seek; under a type
//      that seek and the version's tests read the log's type index alone, whose entries
//      carry the recorded instant and the link's members (branch/lineage_log_sql.h).
//  (8) No statement seeks a list of edge types. A statement that follows several types
//      reads them from walk_types, a VALUES row per type, as the outer loop of each
//      read of the relation (CROSS JOIN pins it outside), so each read seeks one type
//      by equality: through kTypedWalkIndex (branch/lineage_sql.h) at the head, through
//      its own range of the log's type index at a recorded instant. The frontier
//      statement follows one type, and its walker runs it once per type. A list on the
//      type, the index column before the interval's range (and before the entity's
//      range in the log's type index), is the shape SQLite 3.40.1 answers wrongly under
//      some statistics: it seeks the list with OP_SeekScan, which then skips the
//      range's end and hands on a link that starts after the valid instant. A list is
//      also built into a temporary b-tree at every execution, whose page cache the
//      allocator hands back and faults in again, which made a walk of two types on a
//      process's first handle cost a hundred times one of one type. A copy of the read
//      per type (a UNION of one step per type) would seek alike, but a statement would
//      grow with the types and refuse more than the engine's 500 terms of a compound
//      SELECT; the loop keeps one text per count of types and costs, per type, what a
//      walk of one type does, on any handle.
// Threading: the builders are pure; bind_walk works on the caller's statement.
// Failure: bind_walk Engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch/lineage.h"
#include "error.h"

namespace korvane {

namespace sql {
class Connection;
class Statement;
}  // namespace sql

namespace graph {

enum class WalkParam : int { start_node = 1, max_depth, valid, min_weight, branch };

// The traversal statement's columns: node_id alone without a ceiling; with one, the
// walk's row count up to its depth bound, the CeilingVerdict (invariant 6), then node_id
// (NULL in the one row of a walk that reached no live concept).
enum class TraverseIdsColumn : int { node_id = 0 };
enum class TraverseIdsLimitedColumn : int { rows = 0, verdict, node_id };

// What the traversal statement under a ceiling says of the walk up to the depth asked.
enum class CeilingVerdict : int64_t {
  complete = 0,   // the walk ended by itself within the ceiling
  truncated = 1,  // the ceiling stopped it
  // It ended below the ceiling at the cut of the depth bound (invariant 5), and a row
  // at the cut has an edge: the rows of every depth up to the one asked decide.
  rows_past_cut = 2,
};

enum class SubgraphEdgeColumn : int {
  source_id = 0,
  target_id,
  edge_type,
  weight,
  valid_from,
  valid_to
};

enum class NodeRowColumn : int {
  id = 0,
  title,
  content,
  embedding_model,
  valid_from,
  valid_to,
  extra
};

// An untyped walk at a recorded instant may read the log's walk index once per type key
// it holds (logged_type_keys), which tests and returns each version from the index
// alone, where the untyped read fetches each version's log row. That read is exact for
// an entity whose id splits one way into source, target, type and instant (three bars):
// all its versions then carry one type key. Entities whose ids hold more bars are read
// the untyped way, in the same statement as one of the keys.
enum class LoggedTypes {
  as_asked,      // the edge types bound are the walk's own (none: every type, untyped)
  keyed,         // one bound value, a key of the walk index; entities of three bars only
  keyed_barred,  // keyed, and untyped every entity whose id holds more than three bars
  barred,        // that second part alone, numbered as keyed_barred (never run alone)
};

struct WalkShape {
  LineageKind kind = LineageKind::Unforked;
  size_t ancestry = 0;  // entries; Branch only
  bool recorded = false;
  size_t edge_types = 0;
  bool limited = false;
  // Whether the indexes a typed read seeks by (kTypedWalkIndex, kLinkTypeLogIndex) are
  // in the file (typed_indexes_laid). Without them a read of a type reads every link of
  // a source and keeps its type's: the same rows, the cost of an untyped read per type.
  bool typed_indexes = true;
  // How the frontier statement of an untyped walk at a recorded instant reads (the
  // node-once walker's choice; the recursive walk's statements read as asked).
  LoggedTypes logged_types = LoggedTypes::as_asked;
};

struct WalkNumbers {
  std::optional<int> branch;
  std::optional<int> recorded;
  std::optional<int> seq_bound;  // with recorded, right after it
  int first_edge_type = 0;
  std::optional<int> limit;
  int first_lineage = 0;
  std::optional<int> depth_asked;  // with limit: the traversal statement's last
};

// Where each value of invariant (2) goes for `shape`.
WalkNumbers walk_numbers(const WalkShape& shape);

// Which fold of the link log the walk statements read at a recorded instant: the log
// ranges of the nodes the walk reaches, read in place at each step (what the store
// runs), or the fold of every link entity of the log, materialised once per statement
// (the reference the differential tests hold the first to). Now, both read alike.
enum class LogFold { reached, whole };

// The WITH clause defining walk(node_id, depth) and the lineage relation it reads.
std::string walk_cte(const WalkShape& shape, LogFold fold = LogFold::reached);

std::string traverse_ids_sql(const WalkShape& shape, LogFold fold = LogFold::reached);

// Every edge leaving a walked node that passes the filter, once, ordered by (source,
// target, edge type, valid_from, valid_to, weight).
std::string subgraph_edges_sql(const WalkShape& shape, LogFold fold = LogFold::reached);

// Live (not retired) concept rows of `count` ids bound from ?1; no valid-time test.
std::string node_rows_sql(size_t count);

// Invariant (3): `value`, or the largest SQLite integer when it is larger.
int64_t sql_integer(uint64_t value);

// Depths up to this bound are bound as asked: such a walk ends by itself.
inline constexpr uint64_t kShallowDepth = 64;

// Invariant (5): `max_depth`, or, when it is above kShallowDepth, at most the number
// of rows of links_current plus the number of logged rows (each a bound on the rows of
// any relation the walk reads, read from the largest rowids). Failure: Engine.
[[nodiscard]] Result<uint64_t> walk_depth_cap(const sql::Connection& conn, uint64_t max_depth);

// Whether the file holds both indexes a walk under edge types seeks by, as the schema of
// the caller's read transaction has it (read again only when the schema version moved
// on: sql::Connection::schema_answer). Open lays them beside the declared schema, and a lay that
// failed (a full disk, a lock held past the busy timeout) leaves the file without them until a
// later open lays them: a statement naming a missing index would fail, so the walk's texts name
// them only where this says so (WalkShape::typed_indexes). True without a statement when
// `edge_types` is empty: an untyped walk names neither. Failure: Engine.
[[nodiscard]] Result<bool> typed_indexes_laid(const sql::Connection& conn,
                                              std::span<const std::string> edge_types);

// An untyped walk reads by key (LoggedTypes::keyed) when the log holds at most this many
// type keys. Each key costs every walked node a seek, found empty for most, and the
// entities of extra bars one more: a store of one type walks at an instant in about two thirds of
// the untyped read's time at depth 2-3, while one of WordNet's twenty types and few
// versions per link would take twice as long (bench/README.md has the figures).
inline constexpr size_t kMostLoggedTypeKeys = 4;

// The type keys of the log's walk index (kLinkTypeLogIndex), ascending, one seek each;
// none when that index is missing, when it holds more than kMostLoggedTypeKeys keys, or
// when a link version has no key or a key the typed read would not find again (then
// the walk reads untyped). Failure: Engine.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> logged_type_keys(
    const sql::Connection& conn);

// A seq_id bound that excludes no row: each entity's seek of the log starts at its
// newest row and walks back to the newest one recorded at or before the instant.
inline constexpr int64_t kSeekFromNewest = std::numeric_limits<int64_t>::max();

struct WalkValues {
  std::string_view start_node;
  uint64_t max_depth = 0;
  std::string_view valid;
  double min_weight = 0.0;
  std::string_view branch;  // "main" when the request names none
  std::optional<std::string_view> recorded;
  // With recorded: seq_bound_at(recorded) of temporal/log_sql.h, read in the same read
  // transaction, none when nothing was recorded by then; or kSeekFromNewest, which
  // excludes no row (graph/frontier_walk.h, walk_seq_bound, says which).
  std::optional<int64_t> seq_bound;
  std::span<const std::string> edge_types;
  std::optional<uint64_t> limit;
  std::span<const AncestryEntry> ancestry;  // empty unless the kind is Branch
  // The depth the request asked for; max_depth is it or its cut (invariant 5).
  uint64_t depth_asked = 0;
  bool typed_indexes = true;                         // WalkShape::typed_indexes
  LoggedTypes logged_types = LoggedTypes::as_asked;  // WalkShape::logged_types
};

// The shape `values` bind under `kind`.
WalkShape walk_shape(LineageKind kind, const WalkValues& values);

// Binds every value of invariant (2) for walk_shape(kind, values). Failure: Engine.
[[nodiscard]] Status bind_walk(sql::Statement& stmt, LineageKind kind, const WalkValues& values);

// Binds values.depth_asked, clamped, for traverse_ids_sql(walk_shape(kind, values)) under
// a ceiling. Failure: Engine.
[[nodiscard]] Status bind_depth_asked(sql::Statement& stmt, LineageKind kind,
                                      const WalkValues& values);
}  // namespace graph
}  // namespace korvane
