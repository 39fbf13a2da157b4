// index_of: the number an enum class names, for the int-indexed calls of the statement
// wrapper.
//
// Each statement family names its placeholders and result columns with an enum class
// next to the text (`enum class ConceptUpsertParam : int { id = 1, ... }`), so that a
// call site reads `bind_text(index_of(ConceptUpsertParam::title), ...)` instead of a
// bare number. The conversion is resolved at compile time and costs nothing.
// Threading: a pure constexpr function.
#pragma once

#include <type_traits>
#include <utility>

namespace korvane {

template <class E>
requires std::is_enum_v<E>
constexpr int index_of(E value) {
  return static_cast<int>(std::to_underlying(value));
}

}  // namespace korvane
