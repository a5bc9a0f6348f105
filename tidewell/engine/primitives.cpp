#include "primitives.h"

// The low-level SHA-256 context is a plain struct that can be copied per
// packet; OpenSSL 3 marks it deprecated in favour of EVP, whose contexts are
// allocated per copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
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

namespace {

// Up to this many bytes libsodium's ChaCha20 is the faster one; beyond it
// libcrypto's, whose vector code is quickest on whole 256-byte stretches:
// the input is run through a padded scratch buffer (the key stream of the
// padding is thrown away). bench_envelope measures both.
constexpr std::size_t kSodiumUpTo = 64;
constexpr std::size_t kStretch = 256;
constexpr std::size_t kScratch = 2048;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A context per thread, set up once with the cipher; key and nonce are given
// per call, which costs no allocation.
EVP_CIPHER_CTX* threadCipher() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx = [] {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (c && EVP_EncryptInit_ex(c.get(), EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
      c.reset();
    return c;
  }();
  return ctx.get();
}

// libcrypto's ChaCha20 takes the 32-bit block counter (little-endian) and
// the 96-bit nonce as one 16-byte IV.
bool libcryptoXor(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::uint8_t* nonce,
                  const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv + 4, nonce, 12);
  int written = 0;
  return size <= std::size_t(INT_MAX) && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
         std::size_t(written) == size;
}

} // namespace

void chacha20Xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                 std::span<const std::uint8_t> in, std::uint8_t* out) {
  static_assert(crypto_stream_chacha20_ietf_KEYBYTES == 32 && crypto_stream_chacha20_ietf_NONCEBYTES == 12);
  ensureInitialised();
  if (in.empty())
    return;
  if (in.size() > kSodiumUpTo) {
    if (EVP_CIPHER_CTX* ctx = threadCipher()) {
      const std::size_t padded = (in.size() + kStretch - 1) / kStretch * kStretch;
      if (padded > kScratch) {
        if (libcryptoXor(ctx, key.data(), nonce.data(), in.data(), in.size(), out))
          return;
      } else {
        thread_local std::array<std::uint8_t, kScratch> scratch;
        std::memcpy(scratch.data(), in.data(), in.size());
        if (libcryptoXor(ctx, key.data(), nonce.data(), scratch.data(), padded, scratch.data())) {
          std::memcpy(out, scratch.data(), in.size());
          return;
        }
      }
    }
  }
  crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), nonce.data(), 0, key.data());
}

} // namespace tw::primitives
