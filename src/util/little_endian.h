// Fixed-width little-endian integers in byte buffers (the snapshot format's encoding).
// Pure; safe on any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvane {

template <class T>
void store_le(uint8_t* out, T value) {
  if constexpr (std::endian::native != std::endian::little) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

template <class T>
T load_le(const uint8_t* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native != std::endian::little) value = std::byteswap(value);
  return value;
}

}  // namespace korvane
