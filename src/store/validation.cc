// The acceptance rules for identifiers, edge types, branch names, embedding model
// names, extra documents, edge payloads, intervals and index paths.
#include "store/validation.h"

#include <cmath>
#include <cstdint>

#include "sql/engine_error.h"
#include "util/format.h"
#include "util/json_check.h"
#include "util/quote.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace korvane {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view json_kind_phrase(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBoolean:
      return "a boolean";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kObject:
      return "an object";
  }
  return "?";
}

// The canonical form of `text` checked as a date, so a record never holds an instant
// that later reads cannot parse (month 13, hour 99).
Result<std::string> dated_instant(std::string_view text) {
  auto canonical = canonicalize_timestamp(text);
  if (!canonical) return canonical;
  if (auto parsed = parse_timestamp(text); !parsed) return fail(std::move(parsed.error()));
  return canonical;
}

// What a record's instants must obey: to exist (kDates), or to be written (kWritable).
enum class InstantRule : uint8_t { kDates, kWritable };

// Replaces `instant` by its canonical form under `rule`; errors name it as passed.
Status canonicalize_in_place(std::string& instant, InstantRule rule) {
  auto canonical =
      rule == InstantRule::kWritable ? writable_instant(instant) : dated_instant(instant);
  if (!canonical) return fail(std::move(canonical.error()));
  instant = std::move(*canonical);
  return {};
}

// The rules a concept upsert and an edge assertion share between building and writing.
Result<ConceptUpsert> concept_fields(ConceptUpsert upsert, InstantRule rule) {
  if (auto ok = validate_id(upsert.id); !ok) return fail(std::move(ok.error()));
  if (upsert.extra) {
    if (auto ok = validate_extra(upsert.id, *upsert.extra); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  if (auto ok = canonicalize_in_place(upsert.valid_from, rule); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = canonicalize_in_place(upsert.valid_to, rule); !ok) {
    return fail(std::move(ok.error()));
  }
  return upsert;
}

Result<EdgeAssertion> edge_fields(EdgeAssertion edge, InstantRule rule) {
  if (auto ok = validate_id(edge.source_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_id(edge.target_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_edge_type(edge.edge_type); !ok) return fail(std::move(ok.error()));
  if (auto ok = canonicalize_in_place(edge.valid_from, rule); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = canonicalize_in_place(edge.valid_to, rule); !ok) {
    return fail(std::move(ok.error()));
  }
  return edge;
}

// A malformed edge argument. No variant of the catalogue names one, so it travels as
// Engine with a text that names the edge by its key and the rule it breaks.
DbError malformed_edge(const EdgeAssertion& edge, std::string_view rule) {
  std::string message = "edge " + quote_text(edge.source_id) + " -> " + quote_text(edge.target_id) +
                        " (" + quote_text(edge.edge_type) + "): " + std::string(rule);
  return sql::engine_other(std::move(message));
}

}  // namespace

Status validate_id(std::string_view id) {
  if (id.empty()) return fail(errors::InvalidId{"", "identifier is empty"});
  if (id.find(kReservedIdCharacter) != std::string_view::npos) {
    return fail(errors::InvalidId{
        std::string(id),
        "identifier contains the reserved character '|'; ['|'] delimits the transaction-log "
        "entity key, so an id carrying one is ambiguous"});
  }
  return {};
}

Status validate_edge_type(std::string_view edge_type) {
  bool upper = false, lower = false,
       valid = !edge_type.empty() && edge_type.size() <= kMaxEdgeTypeLength;
  for (char c : edge_type) {
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lower = true;
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') valid = false;
  }
  if (!valid || (upper && lower)) return fail(errors::InvalidEdgeType{std::string(edge_type)});
  return {};
}

Result<BranchId> BranchId::parse(std::string_view text) {
  auto refuse = [&] { return fail(errors::InvalidBranchId{std::string(text)}); };
  if (text.empty() || text.size() > kMaxBranchIdBytes) return refuse();
  size_t pos = 0;
  const char32_t first = next_code_point(text, pos);
  char32_t last = first;
  if (first < 0x20 || (first >= 0x7F && first <= 0x9F)) return refuse();
  while (pos < text.size()) {
    last = next_code_point(text, pos);
    if (last < 0x20 || (last >= 0x7F && last <= 0x9F)) return refuse();
  }
  if (is_unicode_white_space(first) || is_unicode_white_space(last)) return refuse();
  return BranchId(std::string(text));
}

Status validate_extra(std::string_view id, std::string_view extra) {
  if (extra.size() > kMaxExtraBytes) {
    return fail(errors::InvalidExtra{
        std::string(id),
        std::to_string(extra.size()) + " bytes is over the " + std::to_string(kMaxExtraBytes) +
            "-byte cap; bulk bytes belong in a blob, not in an attribute that is rewritten "
            "into the log on every concept write"});
  }
  auto kind = check_json(extra);
  if (!kind) return fail(errors::InvalidExtra{std::string(id), "not JSON: " + kind.error()});
  if (*kind != JsonKind::kObject) {
    return fail(errors::InvalidExtra{
        std::string(id),
        "expected a JSON object, got " + std::string(json_kind_phrase(*kind)) +
            ". `json_extract(extra, '$.key')` cannot match a path inside anything else, so "
            "an index over it would answer every query with silence"});
  }
  return {};
}

Result<std::string> writable_instant(std::string_view text) {
  auto canonical = dated_instant(text);
  if (!canonical) return canonical;
  // Canonical texts order as instants (invariant 1 of timestamp.h).
  if (*canonical < kEarliestWritable) {
    return fail(errors::InvalidTimestamp{
        std::string(text),
        "before " + std::string(kEarliestWritable) +
            ": Python's datetime starts at year 1, so a row holding this instant could never "
            "be read back there"});
  }
  return canonical;
}

Status validate_interval_order(std::string_view valid_from, std::string_view valid_to,
                               std::string_view valid_from_as_passed,
                               std::string_view valid_to_as_passed) {
  if (valid_to == kOpen && valid_from == kOpen) {
    return fail(errors::InvalidTimestamp{
        std::string(valid_from_as_passed),
        "valid_from is the open end, which lies after every instant, so no interval starts "
        "there; give the instant it starts at",
        errors::InvalidTimestamp::Rule::kIntervalStart,
    });
  }
  if (valid_to <= valid_from) {
    return fail(errors::InvalidTimestamp{
        std::string(valid_to_as_passed),
        "valid_to must lie after valid_from " + std::string(valid_from),
        errors::InvalidTimestamp::Rule::kInterval,
    });
  }
  return {};
}

Status validate_edge_payload(const EdgeAssertion& edge) {
  // NaN fails every comparison, so the test lets only good weights through.
  if (!(std::isfinite(edge.weight) && edge.weight >= 0)) {
    return fail(malformed_edge(
        edge, "weight must be finite and not negative, got " + format_float_shortest(edge.weight)));
  }
  auto kind = check_json(edge.properties);
  if (!kind) return fail(malformed_edge(edge, "properties is not JSON: " + kind.error()));
  if (*kind != JsonKind::kObject) {
    return fail(malformed_edge(edge, "properties must be a JSON object, got " +
                                         std::string(json_kind_phrase(*kind)) +
                                         "; the log and the lineage reads take it apart as one"));
  }
  return {};
}

Result<ConceptUpsert> normalize_concept_upsert(ConceptUpsert upsert) {
  return concept_fields(std::move(upsert), InstantRule::kDates);
}

Result<ConceptUpsert> validate_concept_upsert(ConceptUpsert upsert) {
  // The order refusal names the instant as the caller spelled it.
  std::string from_as_passed = upsert.valid_from, to_as_passed = upsert.valid_to;
  auto valid = concept_fields(std::move(upsert), InstantRule::kWritable);
  if (!valid) return valid;
  // An empty interval holds no instant: every read at a valid instant would pass the
  // concept over, while the row still stood as if it were live.
  if (auto ok =
          validate_interval_order(valid->valid_from, valid->valid_to, from_as_passed, to_as_passed);
      !ok) {
    return fail(std::move(ok.error()));
  }
  return valid;
}

Result<EdgeAssertion> normalize_edge_assertion(EdgeAssertion edge) {
  return edge_fields(std::move(edge), InstantRule::kDates);
}

Result<EdgeAssertion> validate_edge_assertion(EdgeAssertion edge) {
  // The order refusal names the instant as the caller spelled it.
  std::string from_as_passed = edge.valid_from, to_as_passed = edge.valid_to;
  auto valid = edge_fields(std::move(edge), InstantRule::kWritable);
  if (!valid) return valid;
  // An empty interval would hold the key's one open slot for ever ([OPEN, OPEN)) or
  // describe no instant at all.
  if (auto ok =
          validate_interval_order(valid->valid_from, valid->valid_to, from_as_passed, to_as_passed);
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = validate_edge_payload(*valid); !ok) return fail(std::move(ok.error()));
  return valid;
}

Result<std::vector<EdgeAssertion>> collect_validated_edges(std::vector<EdgeAssertion> edges) {
  for (EdgeAssertion& edge : edges) {
    auto valid = validate_edge_assertion(std::move(edge));
    if (!valid) return fail(std::move(valid.error()));
    edge = std::move(*valid);
  }
  return edges;
}

Status validate_extra_path(std::string_view path) {
  auto refuse = [&] { return fail(errors::InvalidExtraPath{std::string(path)}); };
  if (!path.starts_with("$.")) return refuse();
  std::string_view rest = path.substr(2);
  if (rest.empty()) return refuse();
  bool segment_empty = true;
  for (char c : rest) {
    if (c == '.') {
      if (segment_empty) return refuse();
      segment_empty = true;
    } else if (is_ascii_alnum(c) || c == '_') {
      segment_empty = false;
    } else {
      return refuse();
    }
  }
  if (segment_empty) return refuse();
  return {};
}

Status validate_model_name(std::string_view model) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto valid = [&] {
    if (model.empty() || model.size() > kMaxModelNameBytes || !lower(model.front())) return false;
    for (char c : model.substr(1)) {
      if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
  };
  if (!valid()) return fail(errors::InvalidModelName{std::string(model)});
  return {};
}

bool holds_sql_statement(std::string_view sql) {
  sql = sql.substr(0, sql.find('\0'));  // the engine's end of text
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++i;
    } else if (sql.substr(i).starts_with("--")) {
      const size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(i).starts_with("/*")) {
      const size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace korvane
