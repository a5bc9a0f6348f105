// libFuzzer target for the loss protection's receiver: any sequence of
// datagrams and repair payloads (hostile ones included) must never crash
// it or make it report more than it can hold; and repairs made by the
// sender from fuzzed datagrams must rebuild exactly what was left out.
#include "tidewell/engine/fec.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace {
[[noreturn]] void fail(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > left)
      return false;
    out = {p, n};
    p += n;
    left -= n;
    return true;
  }
  bool byte(std::uint8_t& b) {
    std::span<const std::uint8_t> s;
    if (!take(1, s))
      return false;
    b = s[0];
    return true;
  }
};

void checkOutput(const tw::fec::Decoder& d) {
  if (d.recoveredCount() < 0 || d.recoveredCount() > tw::fec::kMaxData)
    fail("recovered count");
  for (int i = 0; i < d.recoveredCount(); ++i)
    if (d.recoveredPayload(i).size() > tw::fec::kMaxPayload)
      fail("recovered size");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  tw::fec::Decoder d;
  std::uint8_t op = 0, a = 0, b = 0;
  while (in.byte(op) && in.byte(a) && in.byte(b)) {
    std::span<const std::uint8_t> bytes;
    switch (op % 3) {
    case 0: // a datagram numbered a, b bytes long
      if (!in.take(b, bytes))
        return 0;
      d.data(a, bytes);
      checkOutput(d);
      break;
    case 1: // a repair payload of b bytes
      if (!in.take(b, bytes))
        return 0;
      d.repair(bytes);
      checkOutput(d);
      break;
    case 2: { // a real group from number a*4: b's low bits say which datagrams are lost
      tw::fec::Encoder e(tw::fec::kMaxData);
      std::uint8_t k = 0;
      if (!in.byte(k))
        return 0;
      k = std::uint8_t(1 + k % tw::fec::kMaxData);
      const std::uint32_t first = 100000u + std::uint32_t(a) * 16;
      std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
      for (int i = 0; i < k; ++i) {
        std::uint8_t len = 0;
        if (!in.byte(len) || !in.take(len, bytes))
          return 0;
        sent[first + std::uint32_t(i)].assign(bytes.begin(), bytes.end());
        e.add(first + std::uint32_t(i), bytes);
      }
      const int m = e.close();
      tw::fec::Decoder fresh;
      int lost = 0;
      std::map<std::uint32_t, std::vector<std::uint8_t>> got;
      for (int i = 0; i < k; ++i) {
        if ((b >> (i % 8)) & 1) {
          ++lost;
          continue;
        }
        fresh.data(first + std::uint32_t(i), sent[first + std::uint32_t(i)]);
      }
      for (int i = 0; i < m; ++i) {
        if (!fresh.repair(e.repair(i)))
          fail("own repair refused");
        checkOutput(fresh);
        for (int r = 0; r < fresh.recoveredCount(); ++r) {
          const auto p = fresh.recoveredPayload(r);
          got[fresh.recoveredSeq(r)].assign(p.begin(), p.end());
        }
      }
      for (const auto& [seq, payload] : got)
        if (!sent.count(seq) || sent[seq] != payload)
          fail("rebuilt datagram differs");
      if (lost <= m && int(got.size()) != lost)
        fail("recoverable group not rebuilt");
      break;
    }
    }
  }
  return 0;
}
