/*
 * Maps a received header's uid and exp to the credential that opens it: uid = exp = 0 selects the
 * single shared credential, and any other pair selects a per-user key derived from the master key
 * and cached by that pair. deriveUserKey is static and needs no Keyring. A pointer returned by
 * lookup stays valid until a later lookup empties the cache.
 */
#include "keyring.h"

#include <sodium.h>

namespace twr {
namespace {
constexpr std::size_t kMaxCachedKeys = 4096;

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
} // namespace

Keyring::Keyring(std::optional<std::string> secret, std::optional<std::vector<std::uint8_t>> master)
    : m_master(std::move(master)) {
  if (secret)
    m_shared.emplace(std::string_view(*secret), 0, 0, false);
}

std::vector<std::uint8_t> Keyring::deriveUserKey(std::span<const std::uint8_t> master, std::uint32_t uid,
                                                 std::uint32_t exp) {
  // Fifteen bytes: the seven label characters with no terminator, then uid and exp, each
  // big-endian.
  std::uint8_t msg[7 + 8] = {'t', 'w', '-', 'c', 'r', 'e', 'd'};
  putBe32(msg + 7, uid);
  putBe32(msg + 11, exp);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, master.data(), master.size());
  crypto_auth_hmacsha256_update(&st, msg, sizeof msg);
  std::vector<std::uint8_t> key(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, key.data());
  return key;
}

const tw::RelayCredential* Keyring::lookup(std::uint32_t uid, std::uint32_t exp, std::uint64_t nowUnix) {
  // Only a pair that is all zero selects the shared credential; uid 0 with a non-zero exp takes
  // the per-user path.
  if (uid == 0 && exp == 0)
    return m_shared ? &*m_shared : nullptr;
  if (!m_master || exp < nowUnix)
    return nullptr;
  // uid 5 and exp 100 give the key 0x0000000500000064.
  const std::uint64_t k = (std::uint64_t(uid) << 32) | exp;
  if (auto it = m_derived.find(k); it != m_derived.end())
    return &it->second;
  // At the cap the whole cache is dropped rather than one entry.
  if (m_derived.size() >= kMaxCachedKeys)
    m_derived.clear();
  const auto key = deriveUserKey(*m_master, uid, exp);
  auto [it, _] =
      m_derived.emplace(k, tw::RelayCredential(std::span<const std::uint8_t>(key), uid, exp, false));
  return &it->second;
}

} // namespace twr
