#include "primitives.h"

#include <sodium.h>

#include <stdexcept>

namespace tw::primitives {

void ensureInitialised() {
  static const bool ok = sodium_init() >= 0;
  if (!ok)
    throw std::runtime_error("libsodium could not be initialised");
}

Digest sha256(std::span<const std::uint8_t> data) {
  ensureInitialised();
  Digest out;
  crypto_hash_sha256(out.data(), bytesOrEmpty(data), data.size());
  return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensureInitialised();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytesOrEmpty(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytesOrEmpty(data), data.size());
  Digest out;
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

void chacha20Xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> in, std::uint8_t* out) {
  static_assert(crypto_stream_chacha20_ietf_KEYBYTES == 32 && crypto_stream_chacha20_ietf_NONCEBYTES == 12);
  ensureInitialised();
  if (in.empty())
    return;
  crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), nonce.data(), 0, key.data());
}

} // namespace tw::primitives
