// The names and budget exemptions of the command kinds, and the views of a metrics
// snapshot.
#include "metrics_snapshot.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvane {
namespace {

// Indexed by CommandKind; the order is the enum's and must never change.
constexpr std::array<std::string_view, kCommandKindCount> kNames = {
    "assert_edge",
    "retire_edge",
    "upsert_concept",
    "write_bulk_atomic",
    "rebuild_current",
    "register_model",
    "shutdown",
    "bulk_import_chunk",
    "write_concepts_chunk",
    "write_analytics_chunk",
    "upsert_embedding_chunk",
    "archive",
    "rebuild_fts",
    "shadow_rebuild",  // CurrentRangeStep, under its earlier name (metrics_snapshot.h)
    "analyze",
    "rehydrate",
    "checkpoint",
    "optimize",
    "fork",
    "archive_branch",
    "shadow_swap",  // CurrentRebuildFinish, under its earlier name
    "drop_embedding_index",
    "rebuild_embedding_index",
    "links_current_mirror",
    "kv_write",
    "register_extra_index",
    "blob_put",
};

constexpr uint32_t bit(CommandKind kind) {
  return uint32_t{1} << static_cast<uint8_t>(kind);
}

// Work that runs as one indivisible transaction (or outside one entirely), so no sender
// can size it to the hold budget.
constexpr uint32_t kExemptMask =
    bit(CommandKind::WriteBulkAtomic) | bit(CommandKind::RebuildCurrent) |
    bit(CommandKind::Archive) | bit(CommandKind::Rehydrate) | bit(CommandKind::Checkpoint) |
    bit(CommandKind::ArchiveBranch) | bit(CommandKind::CurrentRebuildFinish) |
    bit(CommandKind::DropEmbeddingIndex) | bit(CommandKind::RebuildEmbeddingIndex) |
    bit(CommandKind::LinksCurrentMirror) | bit(CommandKind::BlobPut);

}  // namespace

std::string_view command_kind_name(CommandKind kind) {
  const auto index = static_cast<uint8_t>(kind);
  // A value outside the enum can only come from a cast gone wrong; name it rather than
  // read past the table.
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

bool is_budget_exempt(CommandKind kind) {
  const auto index = static_cast<uint8_t>(kind);
  return index < kCommandKindCount && (kExemptMask & (uint32_t{1} << index)) != 0;
}

std::vector<KindMetrics> MetricsSnapshot::violations() const {
  std::vector<KindMetrics> out;
  for (const KindMetrics& row : kinds) {
    if (row.over_budget > 0) out.push_back(row);
  }
  std::stable_sort(out.begin(), out.end(), [](const KindMetrics& a, const KindMetrics& b) {
    return a.over_budget > b.over_budget;
  });
  return out;
}

std::vector<KindMetrics> MetricsSnapshot::exempt_costs() const {
  std::vector<KindMetrics> out;
  // Rows are in kind order, so the position is the kind.
  const size_t count = std::min(kinds.size(), static_cast<size_t>(kCommandKindCount));
  for (size_t i = 0; i < count; ++i) {
    if (kinds[i].turns > 0 && is_budget_exempt(static_cast<CommandKind>(i))) {
      out.push_back(kinds[i]);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const KindMetrics& a, const KindMetrics& b) {
    return a.longest > b.longest;
  });
  return out;
}

}  // namespace korvane
