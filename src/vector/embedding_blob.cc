// Encoding of embedding vectors.
#include "vector/embedding_blob.h"

#include <bit>
#include <cstring>

namespace korvane {

// Checks the length before allocating, then writes each float low byte first, so the blob is the
// same whatever the machine's byte order.
Result<std::vector<uint8_t>> embedding_blob(std::span<const float> vector, uint64_t dimension,
                                            std::string_view model) {
  if (vector.size() != dimension) {
    return fail(errors::DimMismatch{vector.size(), dimension, std::string(model)});
  }
  std::vector<uint8_t> bytes(vector.size() * kEmbeddingElementSize);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data(), which memcpy must not receive even for zero bytes.
    if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  } else {
    for (size_t i = 0; i < vector.size(); ++i) {
      auto bits = std::bit_cast<uint32_t>(vector[i]);
      for (size_t b = 0; b < kEmbeddingElementSize; ++b) {
        // 1.0f has bits 0x3F800000 and becomes 00 00 80 3F.
        bytes[i * kEmbeddingElementSize + b] = static_cast<uint8_t>(bits >> (8 * b));
      }
    }
  }
  return bytes;
}

}  // namespace korvane
