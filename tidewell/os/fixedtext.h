#pragma once
// Text built in a fixed buffer with no allocation, no locale and no lock:
// what a crashed process can still afford. What does not fit is dropped.
#include <cstddef>
#include <cstdint>

namespace tw::os {

struct FixedText {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;

  void byte(unsigned v) {
    if (len < cap)
      buf[len++] = static_cast<char>(v);
  }
  void put(const char* s) {
    while (*s && len < cap)
      buf[len++] = *s++;
  }
  // Lower-case hexadecimal, no prefix.
  void hex(std::uint64_t v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len < cap)
      buf[len++] = digits[--n];
  }
  void dec(long long v) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative)
      byte('-');
    while (n > 0 && len < cap)
      buf[len++] = digits[--n];
  }
};

} // namespace tw::os
