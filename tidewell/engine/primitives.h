#pragma once
// Thin wrappers over the libsodium primitives the envelope is built from,
// called exactly as the envelope calls them (ChaCha20-IETF with block
// counter 0; HMAC-SHA-256 through init/update/final, which takes keys of any
// length and hashes keys longer than 64 bytes first).

#include <array>
#include <cstdint>
#include <span>

namespace tw::primitives {

using Digest = std::array<std::uint8_t, 32>;

// Initialises libsodium once per process (picks the fastest implementations).
// Throws std::runtime_error when the library cannot be initialised.
void ensureInitialised();

// libsodium declares its pointer arguments non-null even for zero lengths,
// and an empty span's data() may be null: this gives a valid pointer always.
inline const std::uint8_t* bytesOrEmpty(std::span<const std::uint8_t> s) {
  static constexpr std::uint8_t kNone = 0;
  return s.data() ? s.data() : &kNone;
}

Digest sha256(std::span<const std::uint8_t> data);
Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// out[i] = in[i] XOR ChaCha20(key, nonce, block counter 0) key stream; in and
// out may be the same buffer (not otherwise overlapping); out.size() >= in.size().
void chacha20Xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> in, std::uint8_t* out);

} // namespace tw::primitives
