#include "apibase.h"

#include <array>
#include <cstddef>

namespace tw {
namespace {

constexpr std::size_t kLen = 24;
constexpr unsigned char kSeed = 0xA7;
constexpr unsigned char kStep = 31;

// Rolling single-byte XOR: byte i is XORed with kSeed + i * kStep.
constexpr std::array<unsigned char, kLen> scramble(const char (&plain)[kLen + 1]) {
  std::array<unsigned char, kLen> out{};
  unsigned char key = kSeed;
  for (std::size_t i = 0; i < kLen; ++i) {
    out[i] = static_cast<unsigned char>(plain[i]) ^ key;
    key = static_cast<unsigned char>(key + kStep);
  }
  return out;
}

// Evaluated at compile time: only the scrambled bytes reach the binary.
constexpr auto kScrambled = scramble("https://api.tidewell.app");

} // namespace

QString builtInApiBase() {
  char plain[kLen];
  unsigned char key = kSeed;
  for (std::size_t i = 0; i < kLen; ++i) {
    plain[i] = static_cast<char>(kScrambled[i] ^ key);
    key = static_cast<unsigned char>(key + kStep);
  }
  return QString::fromLatin1(plain, kLen);
}

QString apiBase() {
  const QString env = qEnvironmentVariable("TIDEWELL_API");
  return env.isEmpty() ? builtInApiBase() : env;
}

} // namespace tw
