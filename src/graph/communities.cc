// Modularity and local moving over the dense form, with flat arrays indexed by label.
#include "graph/communities.h"

#include <algorithm>

#include "graph/dense_graph.h"
#include "graph/subgraph.h"

namespace korvane {

namespace {

constexpr double kMinimumGain = 1e-12;
constexpr int kMaxSweeps = 100;
constexpr uint32_t kUnset = UINT32_MAX;

}  // namespace

double modularity(const Subgraph& subgraph,
                  std::span<const std::pair<std::string, uint64_t>> communities) {
  const DenseGraph dense = DenseGraph::from(
      subgraph, DenseGraph::kOutTargets | DenseGraph::kOutWeights | DenseGraph::kInWeights);
  const double m = dense.total_weight();
  if (m == 0.0) return 0.0;

  // Labels become ranks among the distinct labels in use, so that the totals are flat
  // arrays and the final sum still runs in ascending label order (invariant (1)).
  std::vector<uint64_t> label(dense.size(), 0);
  std::vector<bool> labelled(dense.size(), false);
  // A partition usually lists the nodes in id order (as louvain returns them): the node
  // after the last one found is tried first, one comparison instead of a hash lookup.
  uint32_t next = 0;
  for (const auto& [id, community] : communities) {
    uint32_t i = DenseGraph::kNoIndex;
    if (next < dense.size() && dense.id(next) == id) {
      i = next;
    } else if (const uint32_t number = subgraph.number_of(id); number != Subgraph::kNoNumber) {
      i = dense.index_of_number(number);
    } else {
      i = dense.find(id);  // a node without edges was never interned
    }
    if (i == DenseGraph::kNoIndex) continue;
    label[i] = community;
    labelled[i] = true;
    next = i + 1;
  }
  std::vector<uint64_t> distinct;
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (labelled[i]) distinct.push_back(label[i]);
  }
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<uint32_t> rank(dense.size(), kUnset);
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (labelled[i]) {
      rank[i] =
          static_cast<uint32_t>(std::ranges::lower_bound(distinct, label[i]) - distinct.begin());
    }
  }

  const std::vector<double> k = dense.strengths();
  std::vector<double> tot(distinct.size(), 0.0);
  std::vector<double> inside(distinct.size(), 0.0);
  for (uint32_t i = 0; i < dense.size(); ++i) {
    if (rank[i] == kUnset) continue;
    tot[rank[i]] += k[i];
    const std::span<const uint32_t> targets = dense.out_targets(i);
    const std::span<const double> weights = dense.out_weights(i);
    for (size_t p = 0; p < targets.size(); ++p) {
      if (rank[targets[p]] == rank[i]) inside[rank[i]] += weights[p];
    }
  }
  const double two_m = 2.0 * m;
  double q = 0.0;
  for (size_t c = 0; c < distinct.size(); ++c) {
    const double share = tot[c] / two_m;
    q += inside[c] / m - share * share;
  }
  return q;
}

namespace {

// Per position, the renumbered label (see louvain_positions), over a full dense form.
std::vector<uint64_t> louvain_on(const DenseGraph& dense) {
  const uint32_t n = dense.size();
  // Labels are node indices throughout, so every per-label table is a flat array.
  std::vector<uint32_t> label(n);
  for (uint32_t i = 0; i < n; ++i)
    label[i] = i;
  const double m = dense.total_weight();

  if (m != 0.0) {
    const std::vector<double> k = dense.strengths();
    std::vector<double> tot = k;
    const double scale = (m + m) * m;
    // The weight from the visited node to each neighbouring label, and the labels
    // touched, reset after each visit.
    std::vector<double> links(n, 0.0);
    std::vector<bool> touched(n, false);
    std::vector<uint32_t> touched_labels;
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
      bool moved = false;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t old_label = label[i];
        tot[old_label] -= k[i];
        auto gather = [&](std::span<const uint32_t> ends, std::span<const double> weights) {
          for (size_t p = 0; p < ends.size(); ++p) {
            if (ends[p] == i) continue;  // a self-loop pulls nowhere
            const uint32_t c = label[ends[p]];
            if (!touched[c]) {
              touched[c] = true;
              touched_labels.push_back(c);
            }
            links[c] += weights[p];
          }
        };
        gather(dense.out_targets(i), dense.out_weights(i));
        gather(dense.in_sources(i), dense.in_weights(i));
        // Examining the labels in ascending order with a strict comparison picks the
        // smallest label of greatest gain, if that gain exceeds the threshold. The same
        // choice is made here in any order of examination: an equal gain displaces a
        // larger label only once some label has beaten the threshold.
        uint32_t best = old_label;
        double best_gain = kMinimumGain;
        bool found = false;
        for (const uint32_t c : touched_labels) {
          const double gain = links[c] / m - (tot[c] * k[i]) / scale;
          if (gain > best_gain || (found && gain == best_gain && c < best)) {
            best = c;
            best_gain = gain;
            found = true;
          }
          links[c] = 0.0;
          touched[c] = false;
        }
        touched_labels.clear();
        tot[best] += k[i];
        if (best != old_label) {
          label[i] = best;
          moved = true;
        }
      }
      if (!moved) break;
    }
  }

  std::vector<uint32_t> number(n, kUnset);
  uint32_t next = 0;
  std::vector<uint64_t> result;
  result.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t& renumbered = number[label[i]];
    if (renumbered == kUnset) renumbered = next++;
    result.push_back(renumbered);
  }
  return result;
}

}  // namespace

std::vector<uint64_t> louvain_positions(const Subgraph& subgraph) {
  return louvain_on(DenseGraph::from(subgraph));
}

CommunityLabels louvain(const Subgraph& subgraph) {
  const DenseGraph dense = DenseGraph::from(subgraph);
  const std::vector<uint64_t> labels = louvain_on(dense);
  CommunityLabels result;
  result.reserve(labels.size());
  for (uint32_t i = 0; i < labels.size(); ++i)
    result.emplace_back(std::string(dense.id(i)), labels[i]);
  return result;
}

}  // namespace korvane
