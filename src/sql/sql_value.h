// SQL values as a diagnostic query binds and returns them, and as the statement
// wrapper binds them.
//
// Invariant: a SqlValue is one of the engine's five storage classes and nothing else; a
// diagnostic row holds exactly what the file stores (a timestamp is its canonical text).
// Plain values; thread-compatible. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

// SQL NULL.
struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) = default;
};
using SqlBlob = std::vector<uint8_t>;
// NULL, 64-bit integer, 64-bit float, text, blob: the order of the alternatives is the
// order every conversion of them tests.
using SqlValue = std::variant<SqlNull, int64_t, double, std::string, SqlBlob>;
// One result row: one value per column of the statement, in column order.
using SqlRow = std::vector<SqlValue>;

}  // namespace korvane
