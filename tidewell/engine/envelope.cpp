/*
 * Seals and opens relay datagrams laid out as a fixed header (magic, mode, type, uid, exp, id,
 * seq), a nonce when encrypting, the payload (XORed with a ChaCha20 stream when encrypting) and a
 * trailing HMAC-SHA256 tag over everything before it. A RelayCredential keeps a Derived object
 * built once from its key, holding the stream key and two pre-keyed HMAC states. The three seal
 * entry points all end in sealImpl. Both open entry points first run check, which verifies length,
 * magic, tag and nonce before any byte is decrypted.
 */
#include "envelope.h"

#include "primitives.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tw {

// Everything derived from the key, computed once per key. The keyed HMAC
// states are copied per packet, which saves hashing the padded key blocks
// again for every datagram.
struct RelayCredential::Derived {
  // The raw key, kept so key() and operator== can compare bytes; zeroed on destruction.
  std::vector<std::uint8_t> key;
  // Stream key, derived from the key so that encryption and tagging never use the same key.
  std::array<std::uint8_t, 32> kenc{};
  primitives::HmacSha256 tagState;   // keyed with key
  primitives::HmacSha256 nonceState; // keyed with kenc

  explicit Derived(std::span<const std::uint8_t> k)
      : key(k.begin(), k.end()), kenc(encryptionKey(k)), tagState(k), nonceState(kenc) {
    // Called after the member initialisers have already run, so the initialisers' own primitives
    // calls come before it.
    primitives::ensureInitialised();
  }
  static std::array<std::uint8_t, 32> encryptionKey(std::span<const std::uint8_t> k) {
    static constexpr std::uint8_t kLabel[] = {'t', 'w', '-', 'e', 'n', 'c', '-', 'v', '1'};
    return primitives::hmacSha256(k, kLabel);
  }
  // Both secrets are wiped before the memory is freed; copying is deleted so no unwiped duplicate
  // exists.
  ~Derived() {
    if (!key.empty())
      sodium_memzero(key.data(), key.size());
    sodium_memzero(kenc.data(), kenc.size());
  }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;
};

namespace {

// An empty key yields no Derived; derived_ then supplies one static instance built from an empty
// span.
std::shared_ptr<const RelayCredential::Derived> makeDerived(std::span<const std::uint8_t> key) {
  if (key.empty())
    return nullptr; // shared empty-key state, see derived_()
  return std::make_shared<const RelayCredential::Derived>(key);
}

// Big-endian: 0x01020304 is written as the bytes 01 02 03 04, and get32 reads them back in the
// same order.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

using Nonce = std::array<std::uint8_t, Envelope::kNonceSize>;
using Mac = std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES>;

// The nonce is the leading bytes of HMAC(kenc, 'n' | type | id | seq), so it is fixed by those
// three fields. The receiver recomputes it and compares, instead of taking it from the wire.
Nonce computeNonce(const primitives::HmacSha256& keyed, std::uint8_t type, std::uint32_t id,
                   std::uint32_t seq) {
  std::uint8_t n[10];
  n[0] = 'n';
  n[1] = type;
  put32(n + 2, id);
  put32(n + 6, seq);
  const Mac mac = keyed.mac(n);
  Nonce nonce;
  std::copy_n(mac.begin(), nonce.size(), nonce.begin());
  return nonce;
}

Mac computeTag(const primitives::HmacSha256& keyed, const std::uint8_t* data, std::size_t size) {
  return keyed.mac({data, size});
}

void xorStream(const std::array<std::uint8_t, 32>& kenc, const Nonce& nonce, const std::uint8_t* in,
               std::size_t size, std::uint8_t* out) {
  primitives::chacha20Xor(kenc, nonce, {in, size}, out);
}

// Writes the whole packet into out. src holds the payload; it may be exactly
// out + payloadOffset (sealing in place) but must not overlap out otherwise.
std::size_t sealImpl(const RelayCredential& c, const RelayCredential::Derived& d, std::uint8_t type,
                     std::uint32_t id, std::uint32_t seq, const std::uint8_t* src, std::size_t size,
                     std::uint8_t* out) {
  // Header bytes: 0 magic, 1 mode, 2 type, 3–6 uid, 7–10 exp, 11–14 id, 15–18 seq.
  const bool encrypt = c.encrypt();
  out[0] = Envelope::kMagic;
  out[1] = encrypt ? Envelope::kEncrypted : Envelope::kPlain;
  out[2] = type;
  put32(out + 3, c.uid());
  put32(out + 7, c.exp());
  put32(out + 11, id);
  put32(out + 15, seq);
  const std::size_t offset = Envelope::payloadOffset(encrypt);
  std::uint8_t* body = out + offset;
  // When encrypting, the nonce goes right after the header and the ciphertext is written at the
  // body offset. With src equal to body this XORs in place.
  if (encrypt) {
    const Nonce nonce = computeNonce(d.nonceState, type, id, seq);
    std::memcpy(out + Envelope::kHeaderSize, nonce.data(), nonce.size());
    xorStream(d.kenc, nonce, src, size, body);
  } else if (src != body && size > 0) {
    std::memcpy(body, src, size);
  }
  // The tag covers the header, the nonce and the ciphertext, so a receiver can reject a datagram
  // before decrypting it.
  const Mac tag = computeTag(d.tagState, out, offset + size);
  std::memcpy(body + size, tag.data(), Envelope::kTagSize);
  return offset + size + Envelope::kTagSize;
}

struct Checked {
  std::uint8_t type;
  std::uint32_t id;
  std::uint32_t seq;
  bool encrypted;
  std::size_t offset; // of the payload or ciphertext
  std::size_t size;   // of the payload
  Nonce nonce;        // encrypted only
};

// Every check of open, in order; nothing is modified.
Checked check(const RelayCredential::Derived& d, std::span<const std::uint8_t> dg) {
  const std::size_t len = dg.size();
  // Rejects anything too short to hold a header and a tag, before any index into the buffer is
  // used.
  if (len < Envelope::kMinSize)
    throw BadPacket("short");
  const std::uint8_t* p = dg.data();
  if (p[0] != Envelope::kMagic || (p[1] != Envelope::kPlain && p[1] != Envelope::kEncrypted))
    throw BadPacket("bad magic");
  const std::size_t tagAt = len - Envelope::kTagSize;
  const Mac tag = computeTag(d.tagState, p, tagAt);
  // sodium_memcmp compares in constant time. On a mismatch nothing beyond the header fields is
  // read.
  if (sodium_memcmp(tag.data(), p + tagAt, Envelope::kTagSize) != 0)
    throw BadPacket("bad tag");

  Checked c{};
  c.type = p[2];
  c.id = get32(p + 11);
  c.seq = get32(p + 15);
  c.encrypted = p[1] == Envelope::kEncrypted;
  if (!c.encrypted) {
    c.offset = Envelope::kHeaderSize;
    c.size = tagAt - c.offset;
    return c;
  }
  // Only the encrypted mode needs room beyond the minimum size for the nonce. This check comes
  // after the tag check, so only authenticated datagrams reach it.
  if (len - Envelope::kMinSize < Envelope::kNonceSize)
    throw BadPacket("short");
  // The stored nonce must equal the one recomputed from type, id and seq.
  c.nonce = computeNonce(d.nonceState, c.type, c.id, c.seq);
  if (sodium_memcmp(c.nonce.data(), p + Envelope::kHeaderSize, Envelope::kNonceSize) != 0)
    throw BadPacket("bad nonce");
  c.offset = Envelope::kHeaderSize + Envelope::kNonceSize;
  c.size = tagAt - c.offset;
  return c;
}

} // namespace

RelayCredential::RelayCredential() = default;

RelayCredential::RelayCredential(std::span<const std::uint8_t> key, std::uint32_t uid, std::uint32_t exp,
                                 bool encrypt)
    : m_derived(makeDerived(key)), m_uid(uid), m_exp(exp), m_encrypt(encrypt) {}

RelayCredential::RelayCredential(std::string_view key, std::uint32_t uid, std::uint32_t exp, bool encrypt)
    : RelayCredential(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), uid, exp,
                      encrypt) {}

std::span<const std::uint8_t> RelayCredential::key() const {
  return derived_().key;
}

void RelayCredential::setKey(std::span<const std::uint8_t> key) {
  m_derived = makeDerived(key);
}

const RelayCredential::Derived& RelayCredential::derived_() const {
  if (m_derived)
    return *m_derived;
  // Built on first use and shared by every credential without a key.
  static const Derived empty{std::span<const std::uint8_t>{}};
  return empty;
}

// Compares key bytes rather than Derived pointers, so two credentials built separately from the
// same key are equal.
bool operator==(const RelayCredential& a, const RelayCredential& b) {
  const auto ka = a.key();
  const auto kb = b.key();
  return a.m_uid == b.m_uid && a.m_exp == b.m_exp && a.m_encrypt == b.m_encrypt &&
         std::equal(ka.begin(), ka.end(), kb.begin(), kb.end());
}

std::vector<std::uint8_t> Envelope::seal(const RelayCredential& credential, std::uint8_t type,
                                         std::uint32_t id, std::uint32_t seq,
                                         std::span<const std::uint8_t> payload) {
  // The vector is sized exactly to sealedSize, which sealImpl fills completely.
  std::vector<std::uint8_t> out(sealedSize(payload.size(), credential.encrypt()));
  sealImpl(credential, credential.derived_(), type, id, seq, payload.data(), payload.size(), out.data());
  return out;
}

std::size_t Envelope::sealTo(const RelayCredential& credential, std::uint8_t type, std::uint32_t id,
                             std::uint32_t seq, std::span<const std::uint8_t> payload,
                             std::span<std::uint8_t> out) {
  // Throws before writing anything if the buffer cannot hold the sealed packet.
  if (payload.size() > out.size() || out.size() < sealedSize(payload.size(), credential.encrypt()))
    throw std::length_error("envelope: output buffer too small");
  return sealImpl(credential, credential.derived_(), type, id, seq, payload.data(), payload.size(),
                  out.data());
}

// The caller places the payload at payloadOffset(encrypt) in the buffer; the header, nonce and tag
// are written around it.
std::size_t Envelope::sealInPlace(const RelayCredential& credential, std::uint8_t type, std::uint32_t id,
                                  std::uint32_t seq, std::span<std::uint8_t> buffer,
                                  std::size_t payloadSize) {
  const bool encrypt = credential.encrypt();
  if (payloadSize > buffer.size() || buffer.size() < sealedSize(payloadSize, encrypt))
    throw std::length_error("envelope: buffer too small");
  std::uint8_t* body = buffer.data() + payloadOffset(encrypt);
  return sealImpl(credential, credential.derived_(), type, id, seq, body, payloadSize, buffer.data());
}

Packet Envelope::open(const RelayCredential& credential, std::span<const std::uint8_t> datagram) {
  const RelayCredential::Derived& d = credential.derived_();
  const Checked c = check(d, datagram);
  Packet packet;
  packet.type = c.type;
  packet.id = c.id;
  packet.seq = c.seq;
  packet.encrypted = c.encrypted;
  const std::uint8_t* body = datagram.data() + c.offset;
  // open copies the payload into a new Packet and leaves the datagram untouched.
  if (c.encrypted) {
    packet.payload.resize(c.size);
    xorStream(d.kenc, c.nonce, body, c.size, packet.payload.data());
  } else {
    packet.payload.assign(body, body + c.size);
  }
  packet.credential = credential;
  return packet;
}

// Decrypts inside the datagram and returns a view into it, valid only while that buffer lives. If
// check throws, the buffer is unchanged.
PacketView Envelope::openInPlace(const RelayCredential& credential, std::span<std::uint8_t> datagram) {
  const RelayCredential::Derived& d = credential.derived_();
  const Checked c = check(d, datagram);
  std::uint8_t* body = datagram.data() + c.offset;
  if (c.encrypted)
    xorStream(d.kenc, c.nonce, body, c.size, body);
  return PacketView{c.type, c.id, c.seq, std::span(body, c.size), c.encrypted};
}

// Reads the header without checking the tag, so its fields stay unauthenticated until open
// succeeds.
std::optional<EnvelopeHeader> Envelope::peekHeader(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMinSize)
    return std::nullopt;
  const std::uint8_t* p = datagram.data();
  if (p[0] != kMagic || (p[1] != kPlain && p[1] != kEncrypted))
    return std::nullopt;
  return EnvelopeHeader{p[1] == kEncrypted, p[2], get32(p + 3), get32(p + 7), get32(p + 11), get32(p + 15)};
}

} // namespace tw
