#pragma once
// Serial number arithmetic for 32-bit sequence numbers: "a after b" holds
// across the wrap from 2^32 - 1 to 0.
#include <cstdint>

namespace tw {

inline bool seqAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

} // namespace tw
