// The byte form of an embedding: float32 elements, little-endian, 4 bytes each (the
// layout of an F32_BLOB value). Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvane {

inline constexpr size_t kEmbeddingElementSize = 4;

// Failure: DimMismatch(got = vector length, expected = dimension, model).
[[nodiscard]] Result<std::vector<uint8_t>> embedding_blob(std::span<const float> vector,
                                                          uint64_t dimension,
                                                          std::string_view model);

}  // namespace korvane
