#pragma once
// Which key opens a packet. Relays need no user database: a packet either
// carries uid = exp = 0 and the shared secret, or a per-user key that both
// sides derive as HMAC-SHA-256(master, "tw-cred" || uid || exp) (big-endian),
// valid until exp (Unix seconds).
#include "tidewell/engine/envelope.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace twr {

class Keyring {
public:
  Keyring(std::optional<std::string> secret, std::optional<std::vector<std::uint8_t>> master);

  // The credential for a received header, or null when no key applies
  // (mode not configured, or the per-user credential has expired).
  const tw::RelayCredential* lookup(std::uint32_t uid, std::uint32_t exp, std::uint64_t nowUnix);

  static std::vector<std::uint8_t> deriveUserKey(std::span<const std::uint8_t> master, std::uint32_t uid,
                                                 std::uint32_t exp);

private:
  std::optional<tw::RelayCredential> m_shared;
  std::optional<std::vector<std::uint8_t>> m_master;
  std::unordered_map<std::uint64_t, tw::RelayCredential> m_derived; // bounded cache
};

} // namespace twr
