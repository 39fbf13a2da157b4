/*
 * Turns one logged row into the struct of its fields: the payload is parsed onto the caller's
 * tape, then each member is looked up from the root by key. A parse failure ends the call with the
 * row's seq_id, while missing or wrongly typed members fall back to defaults.
 */
#include "graph/logged_concept.h"

#include <array>
#include <string_view>

#include "util/json_tape.h"

namespace korvane::graph {

Result<LoggedConceptFields> read_logged_concept(const temporal::LoggedConcept& row,
                                                JsonTape& tape) {
  if (auto parsed = tape.parse(row.payload); !parsed) {
    return fail(
        errors::ReplayCorrupt{row.seq_id, "Failed to parse payload JSON: " + parsed.error()});
  }
  LoggedConceptFields fields;
  if (tape[JsonTape::kRoot].kind != JsonKind::kObject) return fields;  // invariant (2)
  std::string scratch;
  const auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    const std::optional<uint32_t> at = tape.find_member(JsonTape::kRoot, key);
    if (!at || tape[*at].kind != JsonKind::kString) return std::nullopt;
    return std::string(tape.string_text(*at, scratch));
  };
  for (auto [key, field] : std::array{std::pair{std::string_view("title"), &fields.title},
                                      std::pair{std::string_view("content"), &fields.content},
                                      std::pair{std::string_view("valid_from"), &fields.valid_from},
                                      std::pair{std::string_view("valid_to"), &fields.valid_to}}) {
    *field = string_member(key).value_or(std::string());
  }
  // Kept as an optional, so an empty text stays distinct from a missing member.
  fields.embedding_model = string_member("embedding_model");
  // The value's kind is not checked: a number or null under "extra" is written out too.
  if (const std::optional<uint32_t> extra = tape.find_member(JsonTape::kRoot, "extra")) {
    fields.extra.clear();
    tape.write_canonical(*extra, fields.extra);
  }
  return fields;
}

}  // namespace korvane::graph
