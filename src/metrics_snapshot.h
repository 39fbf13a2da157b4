// The metrics the store reports: the kinds of work the write actor does, and a
// snapshot of how long each kind held the write connection against the 3 ms budget
// that chunked work is sized for.
//
// Invariant: never renumber CommandKind nor rename its reported names; the metrics
// report kinds by index and name, and the packed longest-hold counter keeps the index
// in its low byte. A kind whose work changed keeps its reported name for the callers
// that read it: CurrentRangeStep reports "shadow_rebuild" and CurrentRebuildFinish
// "shadow_swap", the names of the shadow-table rebuild whose turns they replaced.
// Plain values; thread-compatible. Nothing here fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

enum class CommandKind : uint8_t {
  AssertEdge = 0,
  RetireEdge = 1,
  UpsertConcept = 2,
  WriteBulkAtomic = 3,
  RebuildCurrent = 4,
  RegisterModel = 5,
  Shutdown = 6,
  BulkImportChunk = 7,
  WriteConceptsChunk = 8,
  WriteAnalyticsChunk = 9,
  UpsertEmbeddingChunk = 10,
  Archive = 11,
  RebuildFts = 12,
  CurrentRangeStep = 13,  // a links_current range re-derived in place; an import's closing step
  Analyze = 14,
  Rehydrate = 15,
  Checkpoint = 16,
  Optimize = 17,
  Fork = 18,
  ArchiveBranch = 19,
  CurrentRebuildFinish = 20,  // a chunked rebuild's last step: the missing indexes and triggers
  DropEmbeddingIndex = 21,
  RebuildEmbeddingIndex = 22,
  LinksCurrentMirror = 23,
  KvWrite = 24,
  RegisterExtraIndex = 25,
  BlobPut = 26,
};
inline constexpr int kCommandKindCount = 27;

// "assert_edge", "retire_edge", ... in kind order.
std::string_view command_kind_name(CommandKind kind);

// The kinds never counted over the hold budget (bulk and maintenance work that cannot
// be chunked).
bool is_budget_exempt(CommandKind kind);

inline constexpr std::chrono::milliseconds kChunkBudget{3};
inline constexpr std::array<uint64_t, 9> kBucketBoundsMicros = {
    100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};
inline constexpr size_t kBucketCount = kBucketBoundsMicros.size() + 1;

struct KindMetrics {
  std::string_view kind;  // command_kind_name
  uint64_t turns = 0;
  uint64_t over_budget = 0;
  std::chrono::microseconds mean{0};  // total / turns, rounded down; 0 without turns
  std::chrono::microseconds longest{0};
  std::array<uint64_t, kBucketCount> buckets{};
};

struct MetricsSnapshot {
  std::vector<KindMetrics> kinds;  // all 27, in kind order
  uint64_t turns = 0;
  std::optional<std::pair<CommandKind, std::chrono::microseconds>> longest;
  uint64_t depth_samples = 0;
  double high_depth_mean = 0;
  double low_depth_mean = 0;
  uint64_t high_depth_max = 0;
  uint64_t low_depth_max = 0;
  uint64_t low_starved_turns = 0;
  uint64_t low_starved_run_max = 0;

  // Rows with over_budget > 0, most first (ties keep kind order).
  std::vector<KindMetrics> violations() const;
  // Budget-exempt rows with at least one turn, longest first (ties keep kind order).
  std::vector<KindMetrics> exempt_costs() const;
};

}  // namespace korvane
