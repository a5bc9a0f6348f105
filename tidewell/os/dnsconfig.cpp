/*
 * Checks the inputs of a DNS change before they can reach an external command line.
 * isValidInterfaceName decodes the name one code point at a time with nextCodePoint. It rejects
 * malformed UTF-8, control and invisible characters, every kind of quote and names of more than 64
 * code points. isPlausibleDnsServer allows only the characters of an address literal, and
 * checkInterfaceName and checkDnsRequest turn a rejection into a std::runtime_error with the user
 * text.
 */
#include "dnsconfig.h"

#include <cstdint>
#include <stdexcept>

namespace tw::os {

namespace {

// The next code point of UTF-8 text, or -1 for a malformed sequence.
long nextCodePoint(const std::string& s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = byte(i);
  int extra = 0;
  long cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte gives the number of continuation bytes and its own payload bits; a stray
  // continuation byte or a byte of F8 and up falls through to -1.
  if ((b & 0xe0) == 0xc0) {
    extra = 1;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    extra = 2;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return -1;
  }
  // The last continuation byte must lie inside s: for "é" at i = 0 in a 2-byte string, 0 + 1 < 2
  // passes.
  if (i + static_cast<std::size_t>(extra) >= s.size())
    return -1;
  for (int k = 1; k <= extra; ++k) {
    const std::uint8_t c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xc0) != 0x80)
      return -1;
    // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3f);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  static constexpr long kMin[] = {0, 0x80, 0x800, 0x10000};
  // kMin is indexed by the continuation count, so C0 80 decodes to 0, below 0x80, and is rejected.
  if (cp < kMin[extra] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
    return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool printable(long cp) {
  // C0 controls, DEL and C1 controls.
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
    return false; // control characters
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) ||
      cp == 0xfeff)
    return false; // invisible: zero widths, line separators, direction overrides
  return true;
}

bool isQuote(long cp) {
  // The whole block U+2018..U+201F counts, along with the three ASCII quotes.
  return cp == '"' || cp == '\'' || cp == '`' || (cp >= 0x2018 && cp <= 0x201f);
}

} // namespace

bool isValidInterfaceName(const std::string& name) {
  // These byte checks run before decoding; a leading '-' would be read as an option by the tools.
  if (name.empty() || name.front() == '-' || name.front() == ' ' || name.back() == ' ')
    return false;
  std::size_t i = 0, count = 0;
  while (i < name.size()) {
    const long cp = nextCodePoint(name, i);
    // count grows only after the other tests pass, so it counts accepted code points, not bytes:
    // 64 "é" (128 bytes) pass, and a 65th code point fails.
    if (cp < 0 || !printable(cp) || isQuote(cp) || ++count > 64)
      return false;
  }
  return true;
}

bool isPlausibleDnsServer(const std::string& address) {
  if (address.size() < 2 || address.size() > 45)
    return false;
  for (const char c : address) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    if (!ok)
      return false;
  }
  return true;
}

void checkInterfaceName(const std::string& name) {
  if (!isValidInterfaceName(name))
    throw std::runtime_error("Nome de interface de rede inválido.");
}

void checkDnsRequest(const std::string& interfaceName, const std::vector<std::string>& servers) {
  checkInterfaceName(interfaceName);
  // The name is checked first, so a bad name is reported even when the list is also bad; an empty
  // list gets the same text as a bad server.
  if (servers.empty())
    throw std::runtime_error("Endereço de DNS inválido.");
  for (const std::string& s : servers)
    if (!isPlausibleDnsServer(s))
      throw std::runtime_error("Endereço de DNS inválido.");
}

} // namespace tw::os
