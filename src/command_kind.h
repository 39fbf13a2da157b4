// CommandKind: the 27 kinds of work the write actor does, which index its hold-time
// metrics. The names are the texts the metrics report.
//
// Invariant: never renumber; the metrics report kinds by index and name, and the
// packed longest-hold counter keeps the index in its low byte.
#pragma once

#include <cstdint>
#include <string_view>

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
  ShadowRebuild = 13,
  Analyze = 14,
  Rehydrate = 15,
  Checkpoint = 16,
  Optimize = 17,
  Fork = 18,
  ArchiveBranch = 19,
  ShadowSwap = 20,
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

}  // namespace korvane
