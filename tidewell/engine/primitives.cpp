#include "primitives.h"

// The low-level SHA-256 context is a plain struct that can be copied per
// packet; OpenSSL 3 marks it deprecated in favour of EVP, whose contexts are
// allocated per copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tw::primitives {
namespace {

static_assert(sizeof(SHA256_CTX) <= sizeof(HmacSha256::State::raw));
static_assert(alignof(SHA256_CTX) <= alignof(HmacSha256::State));

SHA256_CTX& ctx(HmacSha256::State& s) {
  return *reinterpret_cast<SHA256_CTX*>(s.raw.data());
}
const SHA256_CTX& ctx(const HmacSha256::State& s) {
  return *reinterpret_cast<const SHA256_CTX*>(s.raw.data());
}

} // namespace

void ensureInitialised() {
  static const bool ok = sodium_init() >= 0;
  if (!ok)
    throw std::runtime_error("libsodium could not be initialised");
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out;
  SHA256(bytesOrEmpty(data), data.size(), out.data());
  return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256(key).mac(data);
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  std::uint8_t block[64] = {};
  if (key.size() > sizeof block) {
    const Digest d = sha256(key);
    std::memcpy(block, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[64];
  for (std::size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x36;
  SHA256_Init(&ctx(m_inner));
  SHA256_Update(&ctx(m_inner), pad, sizeof pad);
  for (std::size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx(m_outer));
  SHA256_Update(&ctx(m_outer), pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(m_inner.raw.data(), m_inner.raw.size());
  OPENSSL_cleanse(m_outer.raw.data(), m_outer.raw.size());
}

Digest HmacSha256::mac(std::span<const std::uint8_t> data) const {
  SHA256_CTX c = ctx(m_inner);
  SHA256_Update(&c, bytesOrEmpty(data), data.size());
  Digest inner;
  SHA256_Final(inner.data(), &c);
  c = ctx(m_outer);
  SHA256_Update(&c, inner.data(), inner.size());
  Digest out;
  SHA256_Final(out.data(), &c);
  OPENSSL_cleanse(&c, sizeof c);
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
