// Envelope seal/open cost per packet next to the bare library calls it
// makes, for typical game datagram sizes, and libsodium's and libcrypto's
// HMAC-SHA-256 and ChaCha20 side by side. Compare ratios within one run.
//
//   plain seal/open:     HMAC-SHA-256 over header + payload
//   encrypted seal/open: HMAC (nonce, 10 bytes under Kenc) + ChaCha20 over
//                        the payload + HMAC over header + nonce + ciphertext
#include "tidewell/engine/envelope.h"
#include "tidewell/engine/primitives.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace {

const std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

tw::RelayCredential credential(bool encrypt) {
  return tw::RelayCredential(kKey, 42, 1900000000, encrypt);
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "encrypted"});
  b->ArgsProduct({{64, 512, 1200}, {0, 1}});
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// --- the envelope -------------------------------------------------------------

void BM_Seal(benchmark::State& state) {
  const tw::RelayCredential c = credential(state.range(1) != 0);
  const std::vector<std::uint8_t> payload(std::size_t(state.range(0)), 0x5a);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto packet = tw::Envelope::seal(c, 4, 7, ++seq, payload);
    benchmark::DoNotOptimize(packet.data());
  }
  setBytes(state);
}
BENCHMARK(BM_Seal)->Apply(args);

void BM_SealTo(benchmark::State& state) {
  const tw::RelayCredential c = credential(state.range(1) != 0);
  const std::vector<std::uint8_t> payload(std::size_t(state.range(0)), 0x5a);
  std::vector<std::uint8_t> out(tw::Envelope::sealedSize(payload.size(), c.encrypt()));
  std::uint32_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::Envelope::sealTo(c, 4, 7, ++seq, payload, out));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_SealTo)->Apply(args);

void BM_Open(benchmark::State& state) {
  const tw::RelayCredential c = credential(state.range(1) != 0);
  const std::vector<std::uint8_t> payload(std::size_t(state.range(0)), 0x5a);
  const auto packet = tw::Envelope::seal(c, 5, 7, 1, payload);
  for (auto _ : state) {
    auto p = tw::Envelope::open(c, packet);
    benchmark::DoNotOptimize(p.payload.data());
  }
  setBytes(state);
}
BENCHMARK(BM_Open)->Apply(args);

void BM_OpenInPlace(benchmark::State& state) {
  const tw::RelayCredential c = credential(state.range(1) != 0);
  const std::vector<std::uint8_t> payload(std::size_t(state.range(0)), 0x5a);
  const auto packet = tw::Envelope::seal(c, 5, 7, 1, payload);
  std::vector<std::uint8_t> work(packet.size());
  for (auto _ : state) {
    std::copy(packet.begin(), packet.end(), work.begin()); // opening in place consumes the buffer
    auto v = tw::Envelope::openInPlace(c, work);
    benchmark::DoNotOptimize(v.payload.data());
  }
  setBytes(state);
}
BENCHMARK(BM_OpenInPlace)->Apply(args);

// --- the bare libsodium calls per packet ----------------------------------------

void hmac(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data, std::size_t len,
          std::uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, keyLen);
  crypto_auth_hmacsha256_update(&st, data, len);
  crypto_auth_hmacsha256_final(&st, out);
}

// What one seal or open computes, as fresh one-shot calls (keys set up per
// call, no result buffer): the floor the envelope is measured against.
void BM_SodiumPerPacket(benchmark::State& state) {
  const bool encrypt = state.range(1) != 0;
  const std::size_t n = std::size_t(state.range(0));
  const std::size_t offset = tw::Envelope::payloadOffset(encrypt);
  std::vector<std::uint8_t> packet(offset + n + 8, 0x5a);
  std::array<std::uint8_t, 32> kenc{}, mac{};
  hmac(kKey.data(), kKey.size(), reinterpret_cast<const std::uint8_t*>("tw-enc-v1"), 9, kenc.data());
  const std::uint8_t label[10] = {'n', 4, 0, 0, 0, 7, 0, 0, 0, 1};
  for (auto _ : state) {
    if (encrypt) {
      hmac(kenc.data(), kenc.size(), label, sizeof label, mac.data());
      crypto_stream_chacha20_ietf_xor_ic(packet.data() + offset, packet.data() + offset, n, mac.data(), 0,
                                         kenc.data());
    }
    hmac(kKey.data(), kKey.size(), packet.data(), offset + n, mac.data());
    benchmark::DoNotOptimize(mac.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_SodiumPerPacket)->Apply(args);

// The same calls as the envelope makes them: HMAC states keyed once and
// copied per packet. The difference to BM_Seal/BM_Open is the envelope's own
// overhead (header, checks, result buffer).
void BM_SodiumPerPacketKeyed(benchmark::State& state) {
  const bool encrypt = state.range(1) != 0;
  const std::size_t n = std::size_t(state.range(0));
  const std::size_t offset = tw::Envelope::payloadOffset(encrypt);
  std::vector<std::uint8_t> packet(offset + n + 8, 0x5a);
  std::array<std::uint8_t, 32> kenc{}, mac{};
  hmac(kKey.data(), kKey.size(), reinterpret_cast<const std::uint8_t*>("tw-enc-v1"), 9, kenc.data());
  crypto_auth_hmacsha256_state keyed, nonceKeyed;
  crypto_auth_hmacsha256_init(&keyed, kKey.data(), kKey.size());
  crypto_auth_hmacsha256_init(&nonceKeyed, kenc.data(), kenc.size());
  const std::uint8_t label[10] = {'n', 4, 0, 0, 0, 7, 0, 0, 0, 1};
  for (auto _ : state) {
    if (encrypt) {
      crypto_auth_hmacsha256_state st = nonceKeyed;
      crypto_auth_hmacsha256_update(&st, label, sizeof label);
      crypto_auth_hmacsha256_final(&st, mac.data());
      crypto_stream_chacha20_ietf_xor_ic(packet.data() + offset, packet.data() + offset, n, mac.data(), 0,
                                         kenc.data());
    }
    crypto_auth_hmacsha256_state st = keyed;
    crypto_auth_hmacsha256_update(&st, packet.data(), offset + n);
    crypto_auth_hmacsha256_final(&st, mac.data());
    benchmark::DoNotOptimize(mac.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_SodiumPerPacketKeyed)->Apply(args);

void BM_SodiumHmacSha256(benchmark::State& state) {
  const std::vector<std::uint8_t> data(std::size_t(state.range(0)) + tw::Envelope::kHeaderSize, 0x5a);
  std::array<std::uint8_t, 32> mac{};
  for (auto _ : state) {
    hmac(kKey.data(), kKey.size(), data.data(), data.size(), mac.data());
    benchmark::DoNotOptimize(mac.data());
  }
  setBytes(state);
}
BENCHMARK(BM_SodiumHmacSha256)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200);

void BM_SodiumChaCha20(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t(state.range(0)), 0x5a);
  const std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce, 0, kKey.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_SodiumChaCha20)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200)->Arg(1400);

// --- libcrypto's side of the same primitives ------------------------------------

// HMAC-SHA-256 keyed once, as the envelope computes it (on libcrypto's
// SHA-256): next to BM_SodiumHmacSha256Keyed it shows what the choice of
// library is worth.
void BM_LibcryptoHmacSha256Keyed(benchmark::State& state) {
  const std::vector<std::uint8_t> data(std::size_t(state.range(0)) + tw::Envelope::kHeaderSize, 0x5a);
  const tw::primitives::HmacSha256 keyed(kKey);
  for (auto _ : state)
    benchmark::DoNotOptimize(keyed.mac(data));
  setBytes(state);
}
BENCHMARK(BM_LibcryptoHmacSha256Keyed)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200);

void BM_SodiumHmacSha256Keyed(benchmark::State& state) {
  const std::vector<std::uint8_t> data(std::size_t(state.range(0)) + tw::Envelope::kHeaderSize, 0x5a);
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, kKey.data(), kKey.size());
  for (auto _ : state) {
    crypto_auth_hmacsha256_state st = keyed;
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    crypto_auth_hmacsha256_final(&st, mac.data());
    benchmark::DoNotOptimize(mac.data());
  }
  setBytes(state);
}
BENCHMARK(BM_SodiumHmacSha256Keyed)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200);

// ChaCha20-IETF through EVP: the context is set up with the cipher once, the
// key and a fresh nonce are given per packet: next to BM_SodiumChaCha20.
void BM_LibcryptoChaCha20(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t(state.range(0)), 0x5a);
  std::uint8_t iv[16] = {}; // 32-bit block counter (little-endian) + 96-bit nonce
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, nullptr, nullptr);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), iv);
    EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), int(data.size()));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  setBytes(state);
}
BENCHMARK(BM_LibcryptoChaCha20)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200)->Arg(1400);

// What the envelope runs: libsodium for short inputs, libcrypto over a
// buffer padded to whole 256-byte stretches for longer ones.
void BM_EnvelopeChaCha20(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t(state.range(0)), 0x5a);
  const std::array<std::uint8_t, 12> nonce{};
  const std::span<const std::uint8_t, 32> key(kKey.data(), 32);
  for (auto _ : state) {
    tw::primitives::chacha20Xor(key, nonce, data, data.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_EnvelopeChaCha20)->ArgName("bytes")->Arg(64)->Arg(512)->Arg(1200)->Arg(1400);

} // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0)
    return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
