// libFuzzer targets for the relay message payload parsers; TW_FUZZ_PARSER
// selects the parser (one executable each). Parsers must never crash or read
// out of bounds, and what they accept must survive a round trip where the
// protocol has an encoder.
#include "tidewell/engine/protocol.h"

#include <algorithm>
#include <cstdlib>

namespace {
[[noreturn]] void fail(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}
} // namespace

using namespace tw::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArrayView in(data, qsizetype(size));
#if TW_FUZZ_PARSER == 1
  if (const auto r = parseOpen(in)) {
    const auto again = parseOpen(encodeOpen(*r));
    if (!again || !(*again == *r))
      fail("OPEN round trip");
  }
#elif TW_FUZZ_PARSER == 2
  if (const auto r = parsePeers(in)) {
    const auto again = parsePeers(encodePeers(*r));
    if (!again || !(*again == *r))
      fail("PEERS round trip");
  }
#elif TW_FUZZ_PARSER == 3
  if (const auto r = parsePeersReply(in)) {
    if (!parsePeersReply(encodePeersReply(*r)))
      fail("PEERS_REPLY re-encoding unreadable");
  }
#elif TW_FUZZ_PARSER == 4
  if (const auto r = parseStatus(in))
    (void)r->established();
#elif TW_FUZZ_PARSER == 5
  if (const auto r = parseLost(in)) {
    if (r->size() > kMaxLost)
      fail("LOST longer than the limit");
    // std::equal rather than QList's ==, which hands memcmp a null pointer
    // for two empty lists (undefined behaviour inside Qt 6.4's header).
    const auto again = parseLost(encodeLost(*r));
    if (!again || !std::equal(again->begin(), again->end(), r->begin(), r->end()))
      fail("LOST round trip");
  }
#elif TW_FUZZ_PARSER == 6
  if (const auto f = parseTcpFrame(in)) {
    if (size < 7 || f->connection == 0 || f->data.size() != qsizetype(size) - 7 ||
        f->data.data() != reinterpret_cast<const char*>(data) + 7)
      fail("TCP frame bounds");
    if (const auto t = parseTcpTarget(f->data))
      if (f->data.size() != 6 || t->address.protocol() != QAbstractSocket::IPv4Protocol)
        fail("TCP open target");
  }
#else
#error "TW_FUZZ_PARSER must select a parser"
#endif
  return 0;
}
