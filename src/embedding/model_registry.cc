// The model registry: reading a declared dimension, and the registration turn.
#include "embedding/model_registry.h"

#include <cstdint>
#include <utility>

#include "embedding/embedding_sql.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "util/utf8.h"

namespace korvane {
namespace {

// Parses the dimension out of the type text a model's `embedding` column declares, and uses it
// both to answer dimension questions and to decide whether a registration has work to do. A
// registration checks the range, then reads the schema, and opens a transaction only when no
// dimension was found. The table, its index and its version counter are then created in that order
// and take effect together at the commit. Nothing is cached between calls: the schema is the only
// record of a dimension.
constexpr std::string_view kTypeName = "f32_blob(";

// Only `text` is folded, so `lower` must already be lower case; a capital in it would never match.
bool equal_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An optional '+' and one or more ASCII digits, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> parse_f32_blob_dimension(std::string_view declared_type) {
  const std::string_view type = trim_unicode_white_space(declared_type);
  // The length test also keeps the subtraction below from wrapping. "F32_BLOB()" passes here with
  // an empty inside, which the number parser then refuses.
  if (type.size() < kTypeName.size() + 1 || !type.ends_with(')') ||
      !equal_ignoring_ascii_case(type.substr(0, kTypeName.size()), kTypeName)) {
    return std::nullopt;
  }
  // For "F32_BLOB( 384 )", 15 characters less the 9 of the prefix and the closing parenthesis
  // leave " 384 ", which is trimmed to 384.
  const std::string_view inside = type.substr(kTypeName.size(), type.size() - kTypeName.size() - 1);
  return parse_unsigned_decimal(trim_unicode_white_space(inside));
}

Result<std::optional<uint64_t>> read_declared_dimension(const sql::Connection& conn,
                                                        std::string_view model) {
  const std::string table = schema::embedding_table_name(model);
  auto type = embedding_column_type(conn, table);
  if (!type) return fail(std::move(type.error()));
  // No declared type is a successful answer holding no dimension, which register_model takes as
  // leave to create the table.
  if (!*type) return std::optional<uint64_t>();
  if (auto dimension = parse_f32_blob_dimension(**type)) return dimension;
  return fail(errors::ModelNotRegistered{
      std::string(model),
      table + " (column `embedding` is declared " + **type + ", not F32_BLOB(n))"});
}

Status check_embedding_dimension(std::string_view model, uint64_t dimension) {
  if (dimension < kMinEmbeddingDimension) {
    return fail(errors::DimMismatch{dimension, kMinEmbeddingDimension, std::string(model)});
  }
  if (dimension > kMaxEmbeddingDimension) {
    return fail(errors::DimMismatch{dimension, kMaxEmbeddingDimension, std::string(model)});
  }
  return {};
}

Status register_model(const sql::Connection& writer, std::string_view model, uint64_t dimension) {
  if (auto in_range = check_embedding_dimension(model, dimension); !in_range) return in_range;
  auto declared = read_declared_dimension(writer, model);
  if (!declared) return fail(std::move(declared.error()));
  // Tests presence, not value: a column declared F32_BLOB(0) counts as declared and ends in
  // DimMismatch, because the requested dimension is at least 1 by now.
  if (*declared) {
    if (**declared == dimension) return {};  // invariant (3)
    return fail(errors::DimMismatch{dimension, **declared, std::string(model)});
  }
  // Invariant (2): the guard rolls back whatever a failed statement left.
  auto transaction = sql::Transaction::begin(writer, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto table = writer.execute(schema::embedding_table_ddl(model, dimension)); !table) {
    return table;
  }
  if (auto index = writer.execute(schema::embedding_index_ddl(model)); !index) return index;
  // The counter the handles' vector caches follow, made with the table so that every
  // row ever written to it bumps it.
  if (auto versions = writer.execute_script(schema::embedding_version_ddl(model)); !versions) {
    return versions;
  }
  return transaction->commit();
}

}  // namespace korvane
