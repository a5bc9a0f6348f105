#pragma once
// Test support: which fields of two packet-path settings differ, compared by
// value (the key bytes, not the credential's shared state). Used by the
// service protocol's tests and its fuzz target to check that what is decoded
// survives being encoded again.
#include "tidewell/engine/packetpath.h"

#include <vector>

namespace tw::test {

// The JSON names of the fields that differ, in the message's order.
inline std::vector<const char*> settingsDifferences(const PacketPath::Settings& a,
                                                    const PacketPath::Settings& b) {
  std::vector<const char*> out;
  if (!(a.credential == b.credential))
    out.push_back("credential");
  if (a.relays != b.relays)
    out.push_back("relays");
  if (a.multipath != b.multipath)
    out.push_back("multipath");
  if (a.lossProtection != b.lossProtection)
    out.push_back("loss_protection");
  if (a.alternateAddress != b.alternateAddress)
    out.push_back("alternate_address");
  if (a.serverMatrix != b.serverMatrix)
    out.push_back("server_matrix");
  if (a.serverIds != b.serverIds)
    out.push_back("server_ids");
  if (a.measured.clientLinks != b.measured.clientLinks)
    out.push_back("measured.client");
  if (a.measured.relayLinks != b.measured.relayLinks)
    out.push_back("measured.relay");
  if (a.tcpRelay != b.tcpRelay)
    out.push_back("tcp_relay");
  return out;
}

} // namespace tw::test
