// The graph reads of the handle: the traversals and the subgraph loader. Each checks
// its instants, then runs on a pooled reader inside one read transaction (invariant 2
// of database.h); none takes a stamp or waits for the write actor.
#include <optional>
#include <string>
#include <utility>

#include "database.h"
#include "graph/subgraph_loader.h"
#include "graph/traversals.h"
#include "store/database_impl.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

// The request with its instants canonical, and `now` canonical beside it. A text that
// is not canonical would compare against the stored instants as some other moment.
struct SettledRequest {
  TraversalBuilder request;
  std::string now;
};

Result<SettledRequest> settle(const TraversalBuilder& request, std::string_view now) {
  SettledRequest settled{request, {}};
  for (std::optional<std::string>* instant :
       {&settled.request.as_of_valid, &settled.request.as_of_recorded}) {
    if (!*instant) continue;
    auto canonical = canonicalize_timestamp(**instant);
    if (!canonical) return fail(std::move(canonical.error()));
    *instant = std::move(*canonical);
  }
  auto canonical_now = canonicalize_timestamp(now);
  if (!canonical_now) return fail(std::move(canonical_now.error()));
  settled.now = std::move(*canonical_now);
  return settled;
}

}  // namespace

Result<TraversalIds> Database::traverse_ids(const TraversalBuilder& request, std::string_view now,
                                            const KeepGoing& keep_going) const {
  auto settled = settle(request, now);
  if (!settled) return fail(std::move(settled.error()));
  return impl_->mapped_readers->read([&](const sql::Connection& conn) {
    return graph::traverse_ids(conn, settled->request, settled->now,
                               [&] { return !keep_going || keep_going(); });
  });
}

Result<std::vector<NodeAttributes>> Database::traverse(const TraversalBuilder& request,
                                                       std::string_view now) const {
  auto settled = settle(request, now);
  if (!settled) return fail(std::move(settled.error()));
  return impl_->mapped_readers->read([&](const sql::Connection& conn) {
    return graph::traverse(conn, settled->request, settled->now);
  });
}

Result<Subgraph> Database::load_subgraph(const TraversalBuilder& request, std::string_view now,
                                         uint64_t byte_budget) const {
  auto settled = settle(request, now);
  if (!settled) return fail(std::move(settled.error()));
  return impl_->mapped_readers->read([&](const sql::Connection& conn) {
    return graph::load_subgraph(conn, settled->request, settled->now, byte_budget);
  });
}

}  // namespace korvane
