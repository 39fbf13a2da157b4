// view_of: a borrowed view of an optional owned string, for the request fields that
// hold text while the reads they feed take std::string_view.
// The view borrows: it is valid while the optional it was taken from is unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace korvane
