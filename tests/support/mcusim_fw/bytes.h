// Byte vectors and little-endian fields as the MCU lays them out.
#pragma once

#include <cstdint>
#include <vector>

namespace mcufwsim {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace mcufwsim
