// libFuzzer target: Envelope::open and openInPlace on arbitrary datagrams.
//
// The first input byte picks a credential and whether the tag is made valid
// before opening (so the fuzzer also reaches the checks after the tag); the
// rest is the datagram. Every accepted packet must re-seal to the same bytes.
#include "tidewell/engine/envelope.h"
#include "tidewell/engine/primitives.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const tw::RelayCredential& credential(unsigned pick) {
  static const tw::RelayCredential creds[] = {
      tw::RelayCredential(std::string_view(), 0, 0, false),
      tw::RelayCredential(std::string_view("fuzz-secret"), 1, 2, true),
      tw::RelayCredential(std::string_view(std::string(100, 'k')), 3, 4, false),
  };
  return creds[pick % 3];
}

[[noreturn]] void fail(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned mode = data[0];
  const tw::RelayCredential& c = credential(mode & 0x0f);
  std::vector<std::uint8_t> dg(data + 1, data + size);

  if ((mode & 0x10) && dg.size() >= tw::Envelope::kTagSize) {
    const std::size_t body = dg.size() - tw::Envelope::kTagSize;
    const auto mac = tw::primitives::hmacSha256(c.key(), std::span(dg.data(), body));
    std::memcpy(dg.data() + body, mac.data(), tw::Envelope::kTagSize);
  }

  bool accepted = false;
  tw::Packet packet;
  try {
    packet = tw::Envelope::open(c, dg);
    accepted = true;
  } catch (const tw::BadPacket&) {
  }

  std::vector<std::uint8_t> inPlace = dg;
  bool acceptedInPlace = false;
  try {
    const tw::PacketView v = tw::Envelope::openInPlace(c, inPlace);
    acceptedInPlace = true;
    if (accepted && (v.type != packet.type || v.id != packet.id || v.seq != packet.seq ||
                     v.payload.size() != packet.payload.size() ||
                     !std::equal(v.payload.begin(), v.payload.end(), packet.payload.begin())))
      fail("open and openInPlace disagree");
  } catch (const tw::BadPacket&) {
    if (inPlace != dg)
      fail("rejected datagram modified");
  }
  if (accepted != acceptedInPlace)
    fail("open and openInPlace disagree on acceptance");

  if (accepted) {
    const auto header = tw::Envelope::peekHeader(dg);
    if (!header)
      fail("accepted packet has no header");
    const tw::RelayCredential sender(c.key(), header->uid, header->exp, packet.encrypted);
    if (tw::Envelope::seal(sender, packet.type, packet.id, packet.seq, packet.payload) != dg)
      fail("accepted packet does not re-seal to the same bytes");
  }
  return 0;
}
