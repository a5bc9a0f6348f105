#pragma once
// The primitives the envelope is built from, called exactly as the envelope
// calls them: ChaCha20-IETF with block counter 0, SHA-256 and
// HMAC-SHA-256 (RFC 2104: keys of any length, those longer than 64 bytes
// hashed first). SHA-256 comes from OpenSSL's libcrypto, which uses the
// processor's SHA instructions where it has them: several times libsodium's
// portable code on this machine (bench_envelope compares both). ChaCha20
// comes from libsodium for short inputs and from libcrypto for longer ones,
// whichever is faster at that size.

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

// HMAC-SHA-256 keyed once: the key's padded blocks are hashed at set-up, and
// each MAC starts from copies of those two states.
class HmacSha256 {
public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  ~HmacSha256(); // wipes the keyed states
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  Digest mac(std::span<const std::uint8_t> data) const;

  // A SHA-256 state of the library, kept opaque here.
  struct alignas(8) State {
    std::array<std::uint8_t, 128> raw{};
  };

private:
  State m_inner, m_outer;
};

// out[i] = in[i] XOR ChaCha20(key, nonce, block counter 0) key stream; in and
// out may be the same buffer (not otherwise overlapping); out.size() >= in.size().
void chacha20Xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> in, std::uint8_t* out);

} // namespace tw::primitives
