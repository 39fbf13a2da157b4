// The exact member reader and its registration.
#include "sql/json_member.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "sql/engine_error.h"
#include "util/json_tape.h"

namespace korvane::sql {
namespace {

constexpr int kPureJsonFunction = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

// Invariant (2): the last text parsed, and its tape, whose views point into `text`.
struct ParsedJson {
  std::string text;
  JsonTape tape;
  bool valid = false;
  std::string decoded;
};

std::string_view text_of(sqlite3_value* value) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return {bytes == nullptr ? "" : bytes, static_cast<size_t>(sqlite3_value_bytes(value))};
}

// A number member as json_extract returns it: INTEGER for an integer literal that fits,
// else REAL. from_chars rounds correctly, as json_extract does; the engine's CAST of the
// same text does not always, and a logged weight written with the fewest digits that
// json_extract reads back exactly would then come back a bit off.
void result_number(sqlite3_context* context, std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    int64_t integer = 0;
    const auto [end, error] = std::from_chars(first, last, integer);
    if (error == std::errc{} && end == last) {
      sqlite3_result_int64(context, integer);
      return;
    }
  }
  double real = 0;
  const auto [end, error] = std::from_chars(first, last, real);
  if (error != std::errc{} || end != last) {
    sqlite3_result_error(context, "korvane_json_member: a number out of range", -1);
    return;
  }
  sqlite3_result_double(context, real);
}

void json_member(sqlite3_context* context, int, sqlite3_value** argv) {
  auto& parsed = *static_cast<ParsedJson*>(sqlite3_user_data(context));
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_error(context, "korvane_json_member: the key must be text", -1);
    return;
  }
  try {
    const std::string_view json = text_of(argv[0]);
    if (!parsed.valid || json != parsed.text) {
      parsed.valid = false;
      parsed.text.assign(json);
      if (!parsed.tape.parse(parsed.text)) {
        sqlite3_result_error(context, "korvane_json_member: malformed JSON", -1);
        return;
      }
      parsed.valid = true;
    }
    JsonTape& tape = parsed.tape;
    if (tape[JsonTape::kRoot].kind != JsonKind::kObject) {
      sqlite3_result_null(context);
      return;
    }
    const std::optional<uint32_t> member = tape.find_member(JsonTape::kRoot, text_of(argv[1]));
    if (!member || tape[*member].kind == JsonKind::kNull) {
      sqlite3_result_null(context);
      return;
    }
    if (tape[*member].kind == JsonKind::kNumber) {
      result_number(context, tape[*member].text);
      return;
    }
    std::string_view out = tape[*member].text;
    if (tape[*member].kind == JsonKind::kString) out = tape.string_text(*member, parsed.decoded);
    // A null pointer would read as SQL NULL, not as the empty text.
    sqlite3_result_text64(context, out.empty() ? "" : out.data(), out.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    parsed.valid = false;
    sqlite3_result_error_nomem(context);
  }
}

void destroy(void* state) {
  std::unique_ptr<ParsedJson>(static_cast<ParsedJson*>(state));
}

}  // namespace

Status register_json_member(sqlite3* db) {
  auto state = std::make_unique<ParsedJson>();
  // The engine calls `destroy` when the registration fails too.
  const int rc =
      sqlite3_create_function_v2(db, kJsonMemberFunction.data(), 2, kPureJsonFunction,
                                 state.release(), json_member, nullptr, nullptr, destroy);
  if (rc != SQLITE_OK) return fail(engine_failure(db, rc));
  return {};
}

}  // namespace korvane::sql
