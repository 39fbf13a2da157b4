// The names and the budget exemptions of the write actor's command kinds.
#include "command_kind.h"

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
    "shadow_rebuild",
    "analyze",
    "rehydrate",
    "checkpoint",
    "optimize",
    "fork",
    "archive_branch",
    "shadow_swap",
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
    bit(CommandKind::ArchiveBranch) | bit(CommandKind::ShadowSwap) |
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

}  // namespace korvane
