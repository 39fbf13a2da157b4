// The edge reads of the handle: a read plan, and the as-of read built on it. Each runs
// on a pooled reader inside one read transaction (invariant 2 of database.h); the only
// write-side effect is the stamp `edges` takes for a plan without a valid instant.
#include <utility>

#include "database.h"
#include "store/database_impl.h"
#include "temporal/as_of_reads.h"
#include "temporal/read_plan_sql.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

// The readers a plan's read runs on: a read of a few rows on the pool of point reads, a
// larger one (a branch's churned rows each seek the log) on the pool of sweeping reads,
// so that it does not hold up the small ones. Both read through the shared map.
detail::ReaderPool& pool_for(const Database::Impl& impl, const ReadPlan& plan) {
  const bool few = plan.limit && *plan.limit <= temporal::kFewRows;
  return few ? *impl.readers : *impl.mapped_readers;
}

}  // namespace

Result<EdgeRead> Database::edges(ReadPlan plan) const {
  // Both instants are checked before the stamp is taken, so a refused plan consumes
  // none; the stamp is taken once, before anything is read, and orders after every
  // write already stamped.
  for (std::optional<std::string>* instant : {&plan.valid, &plan.recorded}) {
    if (!*instant) continue;
    auto canonical = canonicalize_timestamp(**instant);
    if (!canonical) return fail(std::move(canonical.error()));
    *instant = std::move(*canonical);
  }
  if (!plan.valid) plan.valid = impl_->clock->now();
  return pool_for(*impl_, plan).read([&](const sql::Connection& conn) {
    return temporal::execute_read_plan(conn, plan, impl_->archive_path, impl_->archive_probe);
  });
}

Result<std::vector<AsOfEdge>> Database::query_as_of_edges(
    std::string_view ts, std::optional<std::string_view> branch) const {
  // A text that is not canonical would compare against the stored instants as some
  // other moment; canonicalising costs nothing when it already is.
  auto canonical = canonicalize_timestamp(ts);
  if (!canonical) return fail(std::move(canonical.error()));
  ReadPlan plan{.valid = std::move(*canonical)};
  if (branch) plan.branch = std::string(*branch);
  auto read = pool_for(*impl_, plan).read([&](const sql::Connection& conn) {
    return temporal::execute_read_plan(conn, plan, impl_->archive_path, impl_->archive_probe);
  });
  if (!read) return fail(std::move(read.error()));
  std::vector<AsOfEdge> edges;
  edges.reserve(read->rows.size());
  for (EdgeBelief& row : read->rows) {
    edges.push_back(AsOfEdge{std::move(row.source), std::move(row.target), std::move(row.edge_type),
                             std::move(row.valid_from), std::move(row.valid_to)});
  }
  return edges;
}

}  // namespace korvane
