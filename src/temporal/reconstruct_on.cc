// Reconstruction on a lineage: the lineage fold and the edge resolution by distance.
#include "temporal/reconstruct_on.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "branch/lineage.h"
#include "temporal/anchor_guard.h"
#include "temporal/reconstruct.h"

namespace korvane::temporal {
namespace {

// What the lineages compete for: the link's four fields, each after its length, so
// that ("a|b", "c") and ("a", "b|c") stay two links, as every lineage read at a
// recorded instant tells them apart. Joined by '|' as the log's entity ids are, they
// would be one, and the nearer branch's would hide the other's.
void resolution_key(const EdgeBelief& edge, std::string& key) {
  key.clear();
  for (const std::string* field : {&edge.source, &edge.target, &edge.edge_type, &edge.valid_from}) {
    const uint64_t size = field->size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(*field);
  }
}

}  // namespace

std::vector<EdgeBelief> resolve_lineage_edges(std::span<const EdgeBelief> edges,
                                              std::span<const AncestryEntry> lineage) {
  std::unordered_map<std::string_view, uint64_t> distance;
  for (const AncestryEntry& entry : lineage)
    distance.emplace(entry.branch_id, entry.dist);

  struct Kept {
    size_t index;
    uint64_t dist;
  };
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept;
  kept.reserve(edges.size());
  std::string key;
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeBelief& edge = edges[i];
    const auto found = distance.find(edge.branch);
    if (found == distance.end()) continue;
    resolution_key(edge, key);
    const auto slot = kept.find(std::string_view(key));
    if (slot == kept.end()) {
      kept.emplace(key, Kept{i, found->second});
      continue;
    }
    Kept& held = slot->second;
    // One branch holds one belief per key, so an equal distance is the same branch only
    // on a hand-edited log; the order still makes the answer independent of row order.
    if (found->second < held.dist || (found->second == held.dist && edge < edges[held.index])) {
      held = Kept{i, found->second};
    }
  }

  std::vector<EdgeBelief> resolved;
  resolved.reserve(kept.size());
  for (const auto& [_, held] : kept)
    resolved.push_back(edges[held.index]);
  std::stable_sort(resolved.begin(), resolved.end());
  return resolved;
}

Result<MaterializedState> reconstruct_on(
    const sql::Connection& conn, std::string_view ts, std::string_view branch,
    const std::optional<std::filesystem::path>& archive_path,
    const std::optional<std::filesystem::path>& snapshots_dir) {
  auto lineage = resolve_lineage(conn, branch);
  if (!lineage) return fail(std::move(lineage.error()));
  if (lineage->kind == LineageKind::Unforked) {  // invariant (1)
    auto guard = AnchorGuard::read(conn, archive_path);
    if (!guard) return fail(std::move(guard.error()));
    if (!guard->archived_branch_at(ts)) {
      return reconstruct(conn, ts, archive_path, snapshots_dir, *guard);
    }
  }
  // The trunk of a forked ledger reads its own rows only, as a lineage of one, and was
  // never forked.
  std::vector<AncestryEntry> entries = std::move(lineage->ancestors);
  if (entries.empty()) entries.push_back(AncestryEntry{std::string(branch), 0, std::nullopt});

  auto state = fold_lineage(conn, ts, archive_path, entries, lineage->forked_at);
  if (!state) return fail(std::move(state.error()));
  state->edges = resolve_lineage_edges(state->edges, entries);
  return state;
}

}  // namespace korvane::temporal
