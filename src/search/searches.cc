// Vector and hybrid search (searches.h); keyword search is keyword_search.cc's.
#include "search/searches.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "search/fts_query.h"
#include "search/ranking.h"
#include "search/search_reads.h"
#include "search/vector_search_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/statement.h"
#include "sql/statement_cache.h"
#include "util/enum_index.h"
#include "vector/embedding_blob.h"

namespace korvane::search {
namespace {

// Answers a vector search with a chain of small cached statements: one lists rowids and distances,
// then each listed row gets an owner lookup and a liveness lookup. nearest_live drives that chain
// and keeps its progress when it asks the index for a longer list. search_vector validates,
// encodes the query vector, sets the depth and either decays the walk's rows or hands them on as
// they are. hybrid_search runs search_vector before keyword_search and passes only the order of
// the ids to rrf_fuse, so distances and keyword ranks never mix. The first failure at any step
// ends the whole search.
struct NearestRow {
  int64_t rowid = 0;
  float distance = 0;
};

// The index's k nearest rows, in its order (vector_search_sql.h, invariant 1).
Status nearest_rows(const sql::Connection& conn, const std::string& text,
                    std::span<const uint8_t> query, uint64_t k, std::vector<NearestRow>& rows) {
  // Each call rebuilds the list from its first row. The caller keeps an index into it from one
  // call to the next, so appending here would shift every position that index relies on.
  rows.clear();
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_blob_borrowed(index_of(NearestRowsParam::query), query); !b) {
    return fail(std::move(b.error()));
  }
  // The parameter is a signed 64-bit integer; a plain cast would turn a k above 2^63 - 1 into a
  // negative number, so it is clamped.
  if (auto b = stmt.bind_int64(index_of(NearestRowsParam::k), bindable(k)); !b) {
    return fail(std::move(b.error()));
  }
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) break;
    auto distance = number_at(stmt, index_of(NearestRowsColumn::distance), "distance");
    if (!distance) return fail(std::move(distance.error()));
    rows.push_back(
        {stmt.column_int64(index_of(NearestRowsColumn::rowid)), static_cast<float>(*distance)});
  }
  return {};
}

// The concept of the embedding row `rowid`; none when the row is gone.
Result<std::optional<std::string>> owner_of(const sql::Connection& conn, const std::string& text,
                                            int64_t rowid) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_int64(index_of(EmbeddingOwnerParam::rowid), rowid); !b) {
    return fail(std::move(b.error()));
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // A missing row is an empty optional rather than a failure, so the walk can skip that rowid and
  // go on.
  if (!*has_row) return std::optional<std::string>();
  auto id = text_at(stmt, index_of(EmbeddingOwnerColumn::concept_id), "concept id");
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// Whether `concept_id` is live; its valid_from goes to `valid_from` when asked for.
Result<bool> is_live(const sql::Connection& conn, const std::string& text,
                     std::string_view concept_id, std::optional<std::string_view> as_of_valid,
                     std::string* valid_from) {
  auto lease = conn.cached(text);
  if (!lease) return fail(std::move(lease.error()));
  sql::Statement& stmt = **lease;
  if (auto b = stmt.bind_text(index_of(ConceptLivenessParam::concept_id), concept_id); !b) {
    return fail(std::move(b.error()));
  }
  // Presence here must match the flag the caller passed to concept_liveness_sql when it built
  // `text`, since that flag decides the statement's form.
  if (as_of_valid) {
    if (auto b = stmt.bind_text(index_of(ConceptLivenessParam::as_of_valid), *as_of_valid); !b) {
      return fail(std::move(b.error()));
    }
  }
  auto has_row = stmt.step();
  if (!has_row) return fail(std::move(has_row.error()));
  // The statement does the filtering, so getting no row is itself the answer "not live", and
  // `valid_from` is left untouched.
  if (!*has_row) return false;
  if (valid_from != nullptr) {
    auto from = text_at(stmt, index_of(ConceptLivenessColumn::valid_from), "valid_from");
    if (!from) return fail(std::move(from.error()));
    *valid_from = std::move(*from);
  }
  return true;
}

// Whether a row at `distance` comes strictly after a hit at `kept`: then so does every
// later row of the index, which yields distances ascending and NaN last.
bool strictly_after(float distance, float kept) {
  // Against a kept 0.25, a row at 0.25 gives false (a tie, still to be read), while 0.30 and NaN
  // give true. Once the kept distance is NaN nothing can follow it strictly, so the walk reads on
  // to the end of the list.
  if (std::isnan(kept)) return false;
  return std::isnan(distance) || distance > kept;
}

void sort_candidates(std::vector<DatedCandidate>& rows) {
  std::sort(rows.begin(), rows.end(), [](const DatedCandidate& a, const DatedCandidate& b) {
    return ascending_before(a.distance, a.concept_id, b.distance, b.concept_id);
  });
}

}  // namespace

// Without a half-life anything passes, instant or not. The missing instant is tested first, so it
// is the error reported when the half-life is also zero.
Status check_half_life(std::optional<std::string_view> as_of_valid,
                       std::optional<Duration> half_life) {
  if (!half_life) return {};
  if (!as_of_valid) return fail(errors::HalfLifeWithoutInstant{});
  if (*half_life == Duration{}) {
    return fail(sql::engine_other(
        "a half-life of zero decays every hit not exactly as old as the instant to the "
        "farthest score; give a positive half-life, or none"));
  }
  return {};
}

// Two layers of result: the outer one fails when the read fails, the inner one is empty when the
// model has no declared dimension. Only the second becomes ModelNotRegistered.
Result<uint64_t> model_dimension(const sql::Connection& conn, std::string_view model) {
  auto declared = read_declared_dimension(conn, model);
  if (!declared) return fail(std::move(declared.error()));
  if (!*declared) {
    return fail(
        errors::ModelNotRegistered{std::string(model), schema::embedding_table_name(model)});
  }
  return **declared;
}

Result<uint64_t> embedding_count(const sql::Connection& conn, std::string_view model) {
  auto lease = conn.cached(embedding_count_sql(model));
  if (!lease) return fail(std::move(lease.error()));
  auto has_row = (*lease)->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return 0;
  const int64_t n = (*lease)->column_int64(index_of(EmbeddingCountColumn::count));
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The result can be smaller than `concepts`: repeated ids collapse in the set, and a concept
// without an embedding adds nothing. The lease is taken inside the loop, so each one ends before
// the next lookup begins.
Result<std::unordered_set<int64_t>> embedding_rowids(const sql::Connection& conn,
                                                     std::string_view model,
                                                     std::span<const std::string> concepts) {
  std::unordered_set<int64_t> rowids;
  rowids.reserve(concepts.size());
  const std::string text = embedding_rowid_sql(model);
  for (const std::string& concept_id : concepts) {
    auto lease = conn.cached(text);
    if (!lease) return fail(std::move(lease.error()));
    sql::Statement& stmt = **lease;
    if (auto b = stmt.bind_text(index_of(EmbeddingRowidParam::concept_id), concept_id); !b) {
      return fail(std::move(b.error()));
    }
    auto has_row = stmt.step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (*has_row) rowids.insert(stmt.column_int64(index_of(EmbeddingRowidColumn::rowid)));
  }
  return rowids;
}

Result<std::vector<DatedCandidate>> nearest_live(const sql::Connection& conn,
                                                 const NearestLiveQuery& q) {
  std::vector<DatedCandidate> kept;
  // Must come before the walk, which indexes kept[q.want - 1]; a want of 0 would wrap that index.
  // This path leaves *unsettled unwritten.
  if (q.want == 0) return kept;
  const std::string rows_text = nearest_rows_sql(q.model);
  const std::string owner_text = embedding_owner_sql(q.model);
  const std::string live_text = concept_liveness_sql(q.as_of_valid.has_value());
  uint64_t k = std::max(q.first_k, q.want);
  std::optional<uint64_t> rows_in_table;
  std::vector<NearestRow> rows;
  size_t next = 0;  // the first row not yet looked up; the same in every longer list
  for (;;) {
    if (auto read = nearest_rows(conn, rows_text, q.query_blob, k, rows); !read) {
      return fail(std::move(read.error()));
    }
    bool settled = false;
    for (; next < rows.size(); ++next) {
      const NearestRow& row = rows[next];
      // Rows arrive by distance, so the want-th kept has the want-th best distance even
      // where equal distances are not yet in id order.
      if (kept.size() >= q.want && strictly_after(row.distance, kept[q.want - 1].distance)) {
        settled = true;
        break;
      }
      // Filters run from cheap to dear: a set probe on the rowid, the owner statement, a set probe
      // on the id, and last the liveness statement.
      if (q.within_rowids != nullptr && !q.within_rowids->contains(row.rowid)) continue;
      auto owner = owner_of(conn, owner_text, row.rowid);
      if (!owner) return fail(std::move(owner.error()));
      if (!*owner) continue;
      if (q.within != nullptr && !q.within->contains(**owner)) continue;
      // The id moves into the candidate only after the `within` probe has read it; from here on,
      // candidate.concept_id is the copy to use.
      DatedCandidate candidate{std::move(**owner), row.distance, {}};
      auto live = is_live(conn, live_text, candidate.concept_id, q.as_of_valid,
                          q.dated ? &candidate.valid_from : nullptr);
      if (!live) return fail(std::move(live.error()));
      // `kept` may grow past `want`, because rows tied with the want-th distance are still added;
      // the sort and cut at the end choose among them.
      if (*live) kept.push_back(std::move(candidate));
    }
    // Rewritten on every pass, so the caller sees the state of the last one.
    if (q.unsettled != nullptr) *q.unsettled = !settled && rows.size() >= k;
    // Fewer rows than asked for: the index holds no more, every row was seen.
    if (settled || rows.size() < k || !q.grow) break;
    // Counted only once a full list has failed to settle the answer, so a search that ends on its
    // first pass never pays for the count.
    if (!rows_in_table) {
      auto n = embedding_count(conn, q.model);
      if (!n) return fail(std::move(n.error()));
      rows_in_table = *n;
    }
    if (k >= *rows_in_table) break;
    // Comparing with half the count keeps k * 2 from overflowing or passing the table's size. With
    // 100 rows and k at 11, the passes ask for 22, 44, 88, then 100.
    k = k > *rows_in_table / 2 ? *rows_in_table : k * 2;
  }
  // Sorting must precede the cut. With want 2 and kept c at 0.1, z at 0.2, a at 0.2, sorting gives
  // c, a, z and the cut leaves c, a; cutting first would have kept z.
  sort_candidates(kept);
  if (kept.size() > q.want) kept.resize(q.want);
  return kept;
}

Result<std::vector<ScoredConcept>> search_vector(const sql::Connection& conn,
                                                 const VectorQuery& q) {
  if (q.top_k == 0) return std::vector<ScoredConcept>();
  if (auto checked = check_half_life(q.as_of_valid, q.half_life); !checked) {
    return fail(std::move(checked.error()));
  }
  auto dimension = model_dimension(conn, q.model);
  if (!dimension) return fail(std::move(dimension.error()));
  // The walk's query holds only a span over these bytes, so `blob` has to live until nearest_live
  // returns.
  auto blob = embedding_blob(q.query, *dimension, q.model);
  if (!blob) return fail(std::move(blob.error()));

  const bool dated = q.half_life.has_value();
  // Decay can lift a farther but younger concept above a nearer one, so a dated search ranks more
  // than top_k: a top_k of 20 gives a depth of 100, and the index is first asked for 101 rows.
  const uint64_t depth = dated ? fetch_depth(q.top_k) : q.top_k;
  // One row beyond the depth: when every row is live, the walk can only tell that it
  // has the answer by seeing a row strictly farther than the last hit (a row as near
  // could hold a smaller id). Without it every search would scan the index twice.
  const uint64_t first_k = depth < kMaxBindable ? depth + 1 : depth;
  auto live = nearest_live(conn, NearestLiveQuery{.model = q.model,
                                                  .query_blob = *blob,
                                                  .want = depth,
                                                  .first_k = first_k,
                                                  .as_of_valid = q.as_of_valid,
                                                  .dated = dated});
  if (!live) return fail(std::move(live.error()));
  // The instant is known to be present: check_half_life has already refused a half-life without
  // one.
  if (dated) return decay_vector_hits(std::move(*live), *q.as_of_valid, *q.half_life, q.top_k);
  // Undated, the depth equals top_k and nearest_live has already sorted and cut, so the rows only
  // change type.
  std::vector<ScoredConcept> hits;
  hits.reserve(live->size());
  for (DatedCandidate& row : *live)
    hits.push_back({std::move(row.concept_id), row.distance});
  return hits;
}

Result<std::vector<VectorHit>> hybrid_search(const sql::Connection& conn, const HybridQuery& q) {
  if (q.top_k == 0) return std::vector<VectorHit>();
  // This depth becomes each arm's top_k, and with a half-life the vector arm deepens it again: a
  // top_k of 10 gives a depth of 50, from which search_vector decays up to 250 candidates.
  const uint64_t depth = hybrid_depth(q.depth, q.top_k);
  auto vector_arm =
      search_vector(conn, VectorQuery{q.model, q.query_vector, depth, q.as_of_valid, q.half_life});
  if (!vector_arm) return fail(std::move(vector_arm.error()));
  // KeywordQuery keeps only a view of the expression, so the string needs a name that outlives the
  // keyword_search call.
  const std::string expression =
      q.raw ? std::string(q.query_text) : fts_query_from_text(q.query_text);
  auto keyword_arm =
      keyword_search(conn, KeywordQuery{expression, depth, q.as_of_valid, q.half_life});
  if (!keyword_arm) return fail(std::move(keyword_arm.error()));
  // From here a hit's position is its rank and its score is dropped, so the ids must stay in the
  // order the arm returned them.
  std::vector<std::string> vector_ids;
  vector_ids.reserve(vector_arm->size());
  for (ScoredConcept& hit : *vector_arm)
    vector_ids.push_back(std::move(hit.concept_id));
  std::vector<std::string> keyword_ids;
  keyword_ids.reserve(keyword_arm->size());
  for (RankedConcept& hit : *keyword_arm)
    keyword_ids.push_back(std::move(hit.concept_id));
  // With rrf_k 60, an id at rank 10 in both arms scores 2/70, about 0.0286, and beats an id ranked
  // first in one arm only, at 1/61, about 0.0164.
  return rrf_fuse(vector_ids, keyword_ids, q.rrf_k, q.top_k);
}

}  // namespace korvane::search
