// Keyword search: the best matches by rank, then their concepts (searches.h).
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/keyword_sql.h"
#include "search/ranking.h"
#include "search/search_reads.h"
#include "search/searches.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "util/utf8.h"

namespace korvane::search {
namespace {

// How many of the best matches to keep for `depth` live ones. The lookups stop at the
// depth-th live one, so room to spare costs only memory, and spares the ranked
// statement's second scan when retired or out-of-interval concepts crowd the top.
uint64_t matches_to_keep(uint64_t depth) {
  constexpr uint64_t kSpare = 256;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return depth > (kMax - kSpare) / 4 ? kMax : 4 * depth + kSpare;
}

struct Match {
  int64_t rowid = 0;
  double rank = 0;
};

struct BestMatches {
  std::vector<Match> rows;  // by rank ascending, ties in no particular order
  bool complete = false;    // every match is in `rows`
};

// The matches ranked at or before the keep-th best (all of them when there are no more
// than `keep`). None when a match's rank is NULL (a NaN): the engine orders NULL first,
// and the ranked statement keeps that order without our mirroring it.
Result<std::optional<BestMatches>> best_matches(const sql::Connection& conn,
                                                std::string_view expression, uint64_t keep) {
  auto lease = conn.cached(keyword_matches_sql());
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_text(index_of(KeywordMatchesParam::query), expression); !b) {
    return fail(std::move(b.error()));
  }
  constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(keep, kMaxSize));
  std::vector<Match> rows;
  bool complete = true;
  std::optional<double> bound;  // the wanted-th best rank at the last prune
  // Pruning only once the list has doubled keeps the selection linear in the matches,
  // however many tie with the edge.
  auto twice = [](size_t n) { return n > (kMaxSize - 64) / 2 ? kMaxSize : 2 * n + 64; };
  size_t prune_at = twice(wanted);
  auto prune = [&] {
    auto edge = rows.begin() + static_cast<std::ptrdiff_t>(wanted - 1);
    std::nth_element(rows.begin(), edge, rows.end(),
                     [](const Match& a, const Match& b) { return a.rank < b.rank; });
    const double last = edge->rank;
    bound = last;
    auto kept_end =
        std::partition(rows.begin(), rows.end(), [last](const Match& m) { return m.rank <= last; });
    if (kept_end != rows.end()) complete = false;
    rows.erase(kept_end, rows.end());
    prune_at = std::max(prune_at, twice(rows.size()));
  };
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    if (stmt.column_type(index_of(KeywordMatchesColumn::rank)) == sql::ColumnType::Null) {
      return std::optional<BestMatches>();
    }
    auto rank = number_at(stmt, index_of(KeywordMatchesColumn::rank), "rank");
    if (!rank) return fail(std::move(rank.error()));
    if (bound && *rank > *bound) {
      complete = false;
      continue;
    }
    rows.push_back({stmt.column_int64(index_of(KeywordMatchesColumn::rowid)), *rank});
    if (rows.size() >= prune_at) prune();
  }
  if (rows.size() > wanted) prune();
  std::sort(rows.begin(), rows.end(),
            [](const Match& a, const Match& b) { return a.rank < b.rank; });
  return std::optional<BestMatches>(BestMatches{std::move(rows), complete});
}

// A tie of at least this many matches may be settled by the id index (settle_tie).
constexpr size_t kTieScanFrom = 128;
// A tie's scan looks up the members it meets this many at a time, or sooner when they
// could fill the rows kept.
constexpr size_t kScanLookupBatch = 64;
// Id index entries a tie's scan reads for the price of one look-up: stepping the index
// for its rowids costs about a seventh of looking a concept up by rowid in a mapped file.
constexpr uint64_t kScanPerLookup = 7;

// The best `depth` live concepts so far, as a heap whose top is the last of them, so
// that a long tie costs a comparison per row, not a copy of its id.
class KeptRows {
 public:
  KeptRows(const sql::Connection& conn, sql::Statement& lookup, uint64_t depth,
           std::optional<std::string_view> as_of_valid, bool dated, size_t most_per_lookup)
      : conn_(conn),
        lookup_(lookup),
        depth_(depth),
        as_of_valid_(as_of_valid),
        dated_(dated),
        most_per_lookup_(std::max<size_t>(most_per_lookup, 1)) {}

  bool full() const { return kept_.size() >= depth_; }
  uint64_t depth() const { return depth_; }
  size_t size() const { return kept_.size(); }
  const DatedRank& last() const { return kept_.front(); }  // Requires: size() > 0

  // Looks up every match of `matches` and keeps the live ones that place.
  Status look_up(std::span<const Match> matches) {
    for (size_t next = 0; next < matches.size(); next += most_per_lookup_) {
      const auto slice =
          matches.subspan(next, std::min<size_t>(most_per_lookup_, matches.size() - next));
      if (auto done = look_up_slice(slice); !done) return done;
    }
    return {};
  }

  std::vector<DatedRank> sorted() && {
    std::sort_heap(kept_.begin(), kept_.end(), before);
    return std::move(kept_);
  }

  const sql::Connection& conn() const { return conn_; }

 private:
  static bool before(const DatedRank& x, const DatedRank& y) {
    return ascending_before(x.rank, x.concept_id, y.rank, y.concept_id);
  }

  Status look_up_slice(std::span<const Match> slice) {
    rowids_.assign(1, '[');
    for (size_t i = 0; i < slice.size(); ++i) {
      if (i > 0) rowids_ += ',';
      char digits[24];
      const auto written = std::to_chars(std::begin(digits), std::end(digits), slice[i].rowid);
      rowids_.append(std::begin(digits), written.ptr);
    }
    rowids_ += ']';
    lookup_.reset();
    if (as_of_valid_) {
      if (auto b = lookup_.bind_text(index_of(KeywordConceptsParam::as_of_valid), *as_of_valid_);
          !b) {
        return b;
      }
    }
    if (auto b = lookup_.bind_text(index_of(KeywordConceptsParam::rowids), rowids_); !b) return b;
    for (;;) {
      auto has_row = lookup_.step();
      if (!has_row) return fail(std::move(has_row.error()));
      if (!*has_row) break;
      const int64_t place = lookup_.column_int64(index_of(KeywordConceptsColumn::place));
      if (place < 0 || static_cast<uint64_t>(place) >= slice.size()) {
        return fail(sql::engine_other("a search read a look-up row outside its list"));
      }
      const Match& found = slice[static_cast<size_t>(place)];
      if (lookup_.column_type(index_of(KeywordConceptsColumn::concept_id)) !=
          sql::ColumnType::Text) {
        return fail(sql::engine_other("a search read a concept id that is not text"));
      }
      const std::string_view id = lookup_.column_text(index_of(KeywordConceptsColumn::concept_id));
      if (full() && !ascending_before(found.rank, id, last().rank, last().concept_id)) continue;
      DatedRank row{std::string(id), found.rank, {}};
      if (dated_) {
        auto from = text_at(lookup_, index_of(KeywordConceptsColumn::valid_from), "valid_from");
        if (!from) return fail(std::move(from.error()));
        row.valid_from = std::move(*from);
      }
      if (full()) {
        std::pop_heap(kept_.begin(), kept_.end(), before);
        kept_.back() = std::move(row);
      } else {
        kept_.push_back(std::move(row));
      }
      std::push_heap(kept_.begin(), kept_.end(), before);
    }
    lookup_.reset();
    return {};
  }

  const sql::Connection& conn_;
  sql::Statement& lookup_;
  const uint64_t depth_;
  const std::optional<std::string_view> as_of_valid_;
  const bool dated_;
  const size_t most_per_lookup_;  // kKeywordMostPerLookup but in the tests' seam
  std::vector<DatedRank> kept_;
  std::string rowids_;  // the slice being looked up, as the statement's JSON list
};

// The largest rowid_pk, a bound on the number of concepts; 0 without any.
Result<uint64_t> rowid_bound(const sql::Connection& conn) {
  auto lease = conn.cached(keyword_rowid_bound_sql());
  if (!lease) return fail(std::move(lease.error()));
  auto has_row = (*lease)->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return 0;
  const int64_t bound = (*lease)->column_int64(index_of(KeywordRowidBoundColumn::bound));
  return bound < 0 ? 0 : static_cast<uint64_t>(bound);
}

// Settles a tie of many matches (equal ranks, `tie`) the way the answer orders it, by
// concept id, without looking every match up: the id index is read in id order, its
// rowids alone, and only the members met on the way are looked up, until the rows kept
// are full. Then the last row kept ranks better than the tie or is a member met, whose
// id comes before every member not yet met, so the answer is settled. A scan that
// reads `budget` entries first stops, and the members it has not looked up are looked
// up as a tie of few would be; the answer is the same.
// Requires: `tie` is a whole tie, every row kept ranks better, and the rows kept are
// not full.
Status settle_tie(KeptRows& kept, std::span<const Match> tie, uint64_t budget) {
  std::unordered_map<int64_t, size_t> member;  // rowid -> its place in `tie`
  member.reserve(tie.size());
  for (size_t i = 0; i < tie.size(); ++i)
    member.emplace(tie[i].rowid, i);
  std::vector<bool> looked_up(tie.size(), false);
  std::vector<Match> batch;
  {
    auto lease = kept.conn().cached(keyword_id_order_sql());
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& scan = **lease;
    for (uint64_t read = 0; read < budget; ++read) {
      auto has_row = scan.step();
      if (!has_row) return fail(std::move(has_row.error()));
      if (!*has_row) return kept.look_up(batch);  // every concept met
      auto found = member.find(scan.column_int64(index_of(KeywordIdOrderColumn::rowid)));
      if (found == member.end()) continue;
      looked_up[found->second] = true;
      batch.push_back(tie[found->second]);
      // Looked up as soon as the members met could fill the rows kept: a short answer
      // settles at its last member.
      if (batch.size() < kScanLookupBatch && kept.size() + batch.size() < kept.depth()) {
        continue;
      }
      if (auto done = kept.look_up(batch); !done) return done;
      batch.clear();
      if (kept.full()) return {};
    }
  }
  if (auto done = kept.look_up(batch); !done) return done;
  std::vector<Match> rest;
  for (size_t i = 0; i < tie.size(); ++i) {
    if (!looked_up[i]) rest.push_back(tie[i]);
  }
  return kept.look_up(rest);
}

// The end of the tie that starts at `first` (rows of one rank).
size_t tie_end(std::span<const Match> rows, size_t first) {
  size_t end = first + 1;
  while (end < rows.size() && rows[end].rank == rows[first].rank)
    ++end;
  return end;
}

// The first `depth` live concepts of `best` in the ranked statement's order (rank, then
// id), looked up best first, whole ties at a time, and no further than the last rank
// that can still place; none when `best` holds too few of them and left matches out.
// A tie of many matches where fewer places are left is settled by the id index when
// that prices below looking its members up (settle_tie).
Result<std::optional<std::vector<DatedRank>>> live_ranked(
    const sql::Connection& conn, const BestMatches& best, uint64_t depth,
    std::optional<std::string_view> as_of_valid, bool dated, size_t most_per_lookup) {
  auto lease = conn.cached(keyword_concepts_sql(as_of_valid.has_value(), dated));
  if (!lease) return fail(std::move(lease.error()));
  KeptRows kept(conn, **lease, depth, as_of_valid, dated, most_per_lookup);
  const std::span<const Match> rows(best.rows);
  std::optional<uint64_t> bound;  // rowid_bound, read at the first long tie
  size_t next = 0;
  while (next < rows.size()) {
    // Rows come by rank, so every row tied with the depth-th live one is read (one of
    // them could hold a smaller id) and the first row past it ends the walk.
    if (kept.full() && rows[next].rank > kept.last().rank) break;
    const size_t first_end = tie_end(rows, next);
    const uint64_t tie = first_end - next;
    const uint64_t places = kept.full() ? 1 : depth - kept.size();
    if (tie >= kTieScanFrom && tie > places) {
      if (!bound) {
        auto read = rowid_bound(conn);
        if (!read) return fail(std::move(read.error()));
        bound = *read;
      }
      // A scan meets about places * concepts / tie entries before it has placed them.
      // It is chosen when that prices no higher than looking the tie up, and gives up
      // at twice that: at worst, with the look-ups that follow, about three times them.
      const uint64_t budget = 2 * kScanPerLookup * tie;
      if (static_cast<double>(places) * static_cast<double>(*bound) <=
          static_cast<double>(tie) * static_cast<double>(budget) / 2) {
        if (auto done = settle_tie(kept, rows.subspan(next, tie), budget); !done) {
          return fail(std::move(done.error()));
        }
        next = first_end;
        continue;
      }
    }
    // Whole ties, until they hold as many matches as places are left: all live, they
    // settle the answer in one statement. A long tie further on is priced on its own,
    // and its scan starts with every row kept ranking better (settle_tie requires it).
    size_t end = first_end;
    while (end < rows.size() && end - next < places) {
      const size_t following = tie_end(rows, end);
      if (following - end >= kTieScanFrom) break;
      end = following;
    }
    if (auto done = kept.look_up(rows.subspan(next, end - next)); !done) {
      return fail(std::move(done.error()));
    }
    next = end;
  }
  if (kept.size() < depth && !best.complete) return std::optional<std::vector<DatedRank>>();
  return std::optional<std::vector<DatedRank>>(std::move(kept).sorted());
}

// The first `depth` live matches as the ranked statement orders them.
Result<std::vector<DatedRank>> ranked_rows(const sql::Connection& conn, std::string_view expression,
                                           uint64_t depth,
                                           std::optional<std::string_view> as_of_valid,
                                           bool dated) {
  auto lease = conn.cached(keyword_search_sql(as_of_valid.has_value(), dated));
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_text(index_of(KeywordSearchParam::query), expression); !b) {
    return fail(std::move(b.error()));
  }
  if (auto b = stmt.bind_int64(index_of(KeywordSearchParam::limit), bindable(depth)); !b) {
    return fail(std::move(b.error()));
  }
  if (as_of_valid) {
    if (auto b = stmt.bind_text(index_of(KeywordSearchParam::as_of_valid), *as_of_valid); !b) {
      return fail(std::move(b.error()));
    }
  }
  std::vector<DatedRank> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    auto id = text_at(stmt, index_of(KeywordSearchColumn::concept_id), "concept id");
    if (!id) return fail(std::move(id.error()));
    auto rank = number_at(stmt, index_of(KeywordSearchColumn::rank), "rank");
    if (!rank) return fail(std::move(rank.error()));
    DatedRank row{std::move(*id), *rank, {}};
    if (dated) {
      auto from = text_at(stmt, index_of(KeywordSearchColumn::valid_from), "valid_from");
      if (!from) return fail(std::move(from.error()));
      row.valid_from = std::move(*from);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// keyword_search, its look-up lists cut every `most_per_lookup` rowids.
Result<std::vector<RankedConcept>> keyword_search_sliced(const sql::Connection& conn,
                                                         const KeywordQuery& q,
                                                         size_t most_per_lookup) {
  if (q.top_k == 0) return std::vector<RankedConcept>();
  if (trim_unicode_white_space(q.expression).empty()) return std::vector<RankedConcept>();
  if (auto checked = check_half_life(q.as_of_valid, q.half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  const bool dated = q.half_life.has_value();
  const uint64_t depth = dated ? fetch_depth(q.top_k) : q.top_k;
  auto best = best_matches(conn, q.expression, matches_to_keep(depth));
  if (!best) return fail(std::move(best.error()));
  std::optional<std::vector<DatedRank>> rows;
  if (*best) {
    auto live = live_ranked(conn, **best, depth, q.as_of_valid, dated, most_per_lookup);
    if (!live) return fail(std::move(live.error()));
    rows = std::move(*live);
  }
  if (!rows) {
    auto ranked = ranked_rows(conn, q.expression, depth, q.as_of_valid, dated);
    if (!ranked) return fail(std::move(ranked.error()));
    rows = std::move(*ranked);
  }
  if (dated) return decay_keyword_hits(std::move(*rows), *q.as_of_valid, *q.half_life, q.top_k);
  std::vector<RankedConcept> hits;
  hits.reserve(rows->size());
  for (DatedRank& row : *rows)
    hits.push_back({std::move(row.concept_id), row.rank});
  if (hits.size() > q.top_k) hits.resize(q.top_k);
  return hits;
}

}  // namespace

Result<std::vector<RankedConcept>> keyword_search(const sql::Connection& conn,
                                                  const KeywordQuery& q) {
  return keyword_search_sliced(conn, q, kKeywordMostPerLookup);
}

Result<std::vector<RankedConcept>> TEST_keyword_search_sliced(const sql::Connection& conn,
                                                              const KeywordQuery& q,
                                                              size_t most_per_lookup) {
  return keyword_search_sliced(conn, q, most_per_lookup);
}

}  // namespace korvane::search
