#pragma once
// H.264 in Annex B form (NAL units behind start codes), as Media
// Foundation's encoders emit it: what the replay buffer's encoder and clip
// writer need to find in it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::os::win {

// Walks the NAL units of an Annex B byte stream: fn(type, begin, end) with
// begin at the unit's start code.
template <typename Fn> void forEachNal(const std::vector<std::uint8_t>& s, Fn fn) {
  const std::size_t n = s.size();
  auto startCode = [&](std::size_t i) -> std::size_t { // length of a start code at i, or 0
    if (i + 3 <= n && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
      return 3;
    if (i + 4 <= n && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
      return 4;
    return 0;
  };
  std::size_t i = 0;
  while (i < n && !startCode(i))
    ++i;
  while (i < n) {
    const std::size_t sc = startCode(i);
    std::size_t j = i + sc;
    while (j < n && !startCode(j))
      ++j;
    if (i + sc < n)
      fn(s[i + sc] & 0x1f, i, j);
    i = j;
  }
}

// Whether the access unit holds an IDR picture (a key frame).
inline bool hasIdr(const std::vector<std::uint8_t>& data) {
  bool idr = false;
  forEachNal(data, [&](int type, std::size_t, std::size_t) { idr = idr || type == 5; });
  return idr;
}

// The SPS and PPS units of an access unit, with their start codes.
inline std::vector<std::uint8_t> parameterSets(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  forEachNal(data, [&](int type, std::size_t b, std::size_t e) {
    if (type == 7 || type == 8)
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(b),
                 data.begin() + static_cast<std::ptrdiff_t>(e));
  });
  return out;
}

} // namespace tw::os::win
