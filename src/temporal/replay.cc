// The log fold: reading a payload off the JSON tape, and laying the accumulated
// beliefs onto a base state.
#include "temporal/replay.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json_tape.h"

namespace korvane::temporal {
namespace {

// The payload keys the fold reads, first occurrence of each (as json_extract reads).
enum Field : uint8_t {
  kVersion,
  kTitle,
  kContent,
  kRetired,
  kEmbeddingModel,
  kExtra,
  kSourceId,
  kTargetId,
  kEdgeType,
  kValidFrom,
  kValidTo,
  kFieldCount,
  kUnknownField = kFieldCount,
};

Field field_of(std::string_view key) {
  switch (key.size()) {
    case 1:
      if (key == "v") return kVersion;
      break;
    case 5:
      if (key == "title") return kTitle;
      if (key == "extra") return kExtra;
      break;
    case 7:
      if (key == "content") return kContent;
      if (key == "retired") return kRetired;
      break;
    case 8:
      if (key == "valid_to") return kValidTo;
      break;
    case 9:
      if (key == "source_id") return kSourceId;
      if (key == "target_id") return kTargetId;
      if (key == "edge_type") return kEdgeType;
      break;
    case 10:
      if (key == "valid_from") return kValidFrom;
      break;
    case 15:
      if (key == "embedding_model") return kEmbeddingModel;
      break;
    default:
      break;
  }
  return kUnknownField;
}

constexpr uint32_t kAbsent = UINT32_MAX;

// Where each read key's value sits on the tape. A payload that is not an object has
// none of them, so every field takes its default.
struct PayloadFields {
  std::array<uint32_t, kFieldCount> at;

  PayloadFields(JsonTape& tape, std::string& scratch) {
    at.fill(kAbsent);
    const TapeNode& root = tape[JsonTape::kRoot];
    if (root.kind != JsonKind::kObject) return;
    for (uint32_t key = JsonTape::kRoot + 1; key < root.end; key = tape[key + 1].end) {
      const Field field = field_of(tape.string_text(key, scratch));
      if (field != kUnknownField && at[field] == kAbsent) at[field] = key + 1;
    }
  }

  // The string's decoded text, or empty for an absent key or another JSON type.
  std::string_view text(const JsonTape& tape, Field field, std::string& scratch) const {
    if (!is_string(tape, field)) return {};
    return tape.string_text(at[field], scratch);
  }
  bool is_string(const JsonTape& tape, Field field) const {
    return at[field] != kAbsent && tape[at[field]].kind == JsonKind::kString;
  }
};

// "v": a non-negative JSON integer. Anything else (absent, negative, fractional,
// another type) reads as 1. `too_large` marks a value beyond uint64.
struct VersionField {
  uint64_t value = 1;
  bool too_large = false;
  std::string_view text = "1";
};

VersionField read_version(const JsonTape& tape, const PayloadFields& fields) {
  const uint32_t at = fields.at[kVersion];
  if (at == kAbsent || tape[at].kind != JsonKind::kNumber) return {};
  const std::string_view text = tape[at].text;
  if (text.front() == '-' || text.find_first_of(".eE") != std::string_view::npos) return {};
  VersionField version{0, false, text};
  for (char digit : text) {
    const auto d = static_cast<uint64_t>(digit - '0');
    if (version.value > (UINT64_MAX - d) / 10) {
      version.too_large = true;
      return version;
    }
    version.value = version.value * 10 + d;
  }
  return version;
}

// A version above `max`: PayloadVersion when its 8-bit fields can carry it, else
// ReplayCorrupt naming the version.
DbError unsupported_version(const LogRow& row, const VersionField& version, int64_t max) {
  constexpr uint64_t kLargestReportable = 255;
  if (!version.too_large && version.value <= kLargestReportable) {
    return errors::PayloadVersion{static_cast<uint8_t>(version.value), static_cast<uint8_t>(max)};
  }
  std::string reason = "payload version ";
  reason.append(version.text).append(" of a ").append(row.table_name);
  reason.append(" row is unsupported (max ").append(std::to_string(max));
  reason.append(") and too large to report as a payload version");
  return errors::ReplayCorrupt{row.seq_id, std::move(reason)};
}

}  // namespace

Status FoldAccumulator::fold(const LogRow& row, JsonTape& tape) {
  if (row.seq_id > max_seq) max_seq = row.seq_id;  // invariant (2)
  if (row.operation == "D") {
    std::string reason = "transaction_log carries a 'D' operation for ";
    reason.append(row.table_name).append(" entity ").append(row.entity_id);
    reason.append(
        "; Doctrine V permits no physical delete outside an archive session, and the archive "
        "logs none. This row was not written by korvane: something outside the library "
        "edited the log.");
    return fail(errors::ReplayCorrupt{row.seq_id, std::move(reason)});
  }
  if (auto parsed = tape.parse(row.payload); !parsed) {
    return fail(
        errors::ReplayCorrupt{row.seq_id, "Failed to parse payload JSON: " + parsed.error()});
  }
  // Decoding is needed only for texts written with escapes; the triggers' payloads
  // rarely have any, so these stay empty and allocate nothing.
  std::array<std::string, 5> decoded;
  const PayloadFields fields(tape, decoded[0]);
  const VersionField version = read_version(tape, fields);

  if (row.table_name == "links") {
    if (version.too_large || version.value > static_cast<uint64_t>(kMaxLinkPayloadVersion)) {
      return fail(unsupported_version(row, version, kMaxLinkPayloadVersion));
    }
    const EdgeKeyParts key = {fields.text(tape, kSourceId, decoded[0]),
                              fields.text(tape, kTargetId, decoded[1]),
                              fields.text(tape, kEdgeType, decoded[2]),
                              fields.text(tape, kValidFrom, decoded[3]), row.branch_id};
    EdgeBelief& edge = edges.slot(key);
    edge.source.assign(key[0]);
    edge.target.assign(key[1]);
    edge.edge_type.assign(key[2]);
    edge.valid_from.assign(key[3]);
    edge.valid_to.assign(fields.text(tape, kValidTo, decoded[4]));
    edge.branch.assign(row.branch_id);
    return {};
  }
  if (row.table_name != "concepts") return {};  // other tables are not folded

  if (version.too_large || version.value > static_cast<uint64_t>(kMaxConceptPayloadVersion)) {
    return fail(unsupported_version(row, version, kMaxConceptPayloadVersion));
  }
  const uint32_t retired_at = fields.at[kRetired];
  if (retired_at != kAbsent) {
    const std::optional<int64_t> flag = tape.integer_value(retired_at);
    if (flag && *flag != 0) {
      if (!retired.contains(row.entity_id)) retired.emplace(row.entity_id);
      return {};
    }
  }
  auto it = concepts.find(row.entity_id);
  if (it == concepts.end()) {
    it = concepts.try_emplace(std::string(row.entity_id)).first;
    it->second.id = it->first;
  }
  NodeAttributes& node = it->second;
  node.title.assign(fields.text(tape, kTitle, decoded[0]));
  node.content.assign(fields.text(tape, kContent, decoded[1]));
  if (fields.is_string(tape, kEmbeddingModel)) {
    node.embedding_model.emplace(fields.text(tape, kEmbeddingModel, decoded[2]));
  } else {
    node.embedding_model.reset();
  }
  node.extra.clear();
  if (fields.at[kExtra] == kAbsent) {
    node.extra.assign("{}");
  } else {
    tape.write_canonical(fields.at[kExtra], node.extra);
  }
  return {};
}

Result<FoldAccumulator> apply_log_rows(const sql::Connection& conn, FoldLog log,
                                       const FoldParams& params) {
  FoldAccumulator acc;
  JsonTape tape;  // one tape for every payload: invariant (1)
  auto read =
      for_each_fold_row(conn, log, params, [&](const LogRow& row) { return acc.fold(row, tape); });
  if (!read) return fail(std::move(read.error()));
  return acc;
}

namespace {

// The edges' order up to valid_from: the versions of one identity key (which differ in
// valid_to alone) lie in one run of it, beside those of the same interval on other
// branches.
bool before_in_interval_order(const EdgeBelief& a, const EdgeBelief& b) {
  return std::tie(a.source, a.target, a.edge_type, a.valid_from) <
         std::tie(b.source, b.target, b.edge_type, b.valid_from);
}

bool same_interval_start(const EdgeBelief& a, const EdgeBelief& b) {
  return a.source == b.source && a.target == b.target && a.edge_type == b.edge_type &&
         a.valid_from == b.valid_from;
}

// A snapshot's edges are sorted and one per identity key (it was written by the merge
// below): then merge_edges finds what a short delta replaces by binary search, instead
// of an index over every edge of a large state.
bool sorted_one_per_key(const std::vector<EdgeBelief>& edges) {
  std::vector<std::string_view> branches;
  size_t run_start = 0;
  for (size_t i = 1; i <= edges.size(); ++i) {
    if (i < edges.size()) {
      if (!(edges[i - 1] < edges[i])) return false;
      if (same_interval_start(edges[run_start], edges[i])) continue;
    }
    if (i - run_start > 1) {  // the versions of one interval start: on different branches
      branches.clear();
      for (size_t j = run_start; j < i; ++j)
        branches.push_back(edges[j].branch);
      std::sort(branches.begin(), branches.end());
      if (std::adjacent_find(branches.begin(), branches.end()) != branches.end()) return false;
    }
    run_start = i;
  }
  return true;
}

// Removes the edges marked in `dropped` (one flag per edge), keeping the others' order.
void drop_marked(std::vector<EdgeBelief>& edges, const std::vector<uint8_t>& dropped) {
  size_t kept = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) edges[kept] = std::move(edges[i]);
    ++kept;
  }
  edges.resize(kept);
}

// merge_edges when `base` is sorted_one_per_key and `folded` sorted: the base edges a
// folded one replaces are dropped, and the folded ones laid in at their places, moving
// edges within `base` rather than into a new vector.
std::vector<EdgeBelief> merge_into_sorted(std::vector<EdgeBelief> base,
                                          std::vector<EdgeBelief> folded) {
  std::vector<uint8_t> dropped;
  for (const EdgeBelief& edge : folded) {
    const auto run = std::equal_range(base.begin(), base.end(), edge, before_in_interval_order);
    for (auto it = run.first; it != run.second; ++it) {
      if (it->branch != edge.branch) continue;
      if (dropped.empty()) dropped.assign(base.size(), 0);
      dropped[static_cast<size_t>(it - base.begin())] = 1;
    }
  }
  if (!dropped.empty()) drop_marked(base, dropped);
  // From the back: each edge moves once, and those past the last folded one not at all.
  size_t from = base.size();
  size_t next = folded.size();
  base.resize(base.size() + folded.size());
  size_t to = base.size();
  while (next > 0) {
    if (from > 0 && folded[next - 1] < base[from - 1]) {
      base[--to] = std::move(base[--from]);
    } else {
      base[--to] = std::move(folded[--next]);
    }
  }
  return base;
}

// Edges of `base` keyed by identity key (a later base edge replaces an earlier one with
// the same key), then `folded` (already one per key) replacing by key, sorted.
std::vector<EdgeBelief> merge_edges(std::vector<EdgeBelief> base, std::vector<EdgeBelief> folded) {
  std::sort(folded.begin(), folded.end());
  if (base.empty()) return folded;
  if (sorted_one_per_key(base)) return merge_into_sorted(std::move(base), std::move(folded));

  EdgeKeyIndex index;
  index.reserve(base.size());
  std::vector<uint8_t> dropped(base.size(), 0);
  for (uint32_t i = 0; i < base.size(); ++i) {
    const EdgeKeyParts key = edge_key_parts(base[i]);
    const uint32_t earlier = index.find_or_insert(base, key, hash_joined(key), i);
    if (earlier != EdgeKeyIndex::kNone) {
      dropped[earlier] = 1;
      index.replace_last_found(i);
    }
  }
  for (const EdgeBelief& edge : folded) {
    const EdgeKeyParts key = edge_key_parts(edge);
    const uint32_t replaced = index.find(base, key, hash_joined(key));
    if (replaced != EdgeKeyIndex::kNone) dropped[replaced] = 1;
  }
  drop_marked(base, dropped);

  // An anchor's edges are sorted already (a snapshot keeps them so): merging the sorted
  // delta into them costs linear time instead of a sort of the whole state.
  if (!std::is_sorted(base.begin(), base.end())) std::sort(base.begin(), base.end());
  std::vector<EdgeBelief> merged;
  merged.reserve(base.size() + folded.size());
  std::merge(std::make_move_iterator(base.begin()), std::make_move_iterator(base.end()),
             std::make_move_iterator(folded.begin()), std::make_move_iterator(folded.end()),
             std::back_inserter(merged));
  return merged;
}

}  // namespace

MaterializedState finish_fold(FoldAccumulator acc, MaterializedState base,
                              std::string_view instant) {
  for (const std::string& id : acc.retired) {
    if (const auto it = base.concepts.find(id); it != base.concepts.end()) {
      base.concepts.erase(it);
    }
  }
  // Folded concepts replace the base's. Whichever map is larger receives the other's
  // nodes, so a small delta onto a large anchor touches only the delta.
  if (acc.concepts.size() >= base.concepts.size()) {
    acc.concepts.merge(base.concepts);  // moves only the ids the fold did not see
    base.concepts = std::move(acc.concepts);
  } else {
    while (!acc.concepts.empty()) {
      auto node = acc.concepts.extract(acc.concepts.begin());
      if (const auto it = base.concepts.find(node.key()); it != base.concepts.end()) {
        it->second = std::move(node.mapped());
      } else {
        base.concepts.insert(std::move(node));
      }
    }
  }
  base.edges = merge_edges(std::move(base.edges), acc.edges.take());
  base.seq_anchor = std::max(base.seq_anchor, acc.max_seq);
  base.timestamp = std::string(instant);
  base.predates_recorded_history = false;
  return base;
}

}  // namespace korvane::temporal
