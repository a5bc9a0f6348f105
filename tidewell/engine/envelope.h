#pragma once
// The relay tunnel envelope: every datagram exchanged with a relay is sealed
// and opened here. Qt-free on purpose (std types only) so that the relay
// server shares the exact same code; Qt callers use envelopeqt.h on top.
//
//   offset  size  field
//   0       1     'T'
//   1       1     'W' plain, '2' encrypted
//   2       1     type
//   3       4     uid  (big-endian, as every integer below)
//   7       4     exp
//   11      4     id
//   15      4     seq
//   19      12    nonce (encrypted only)
//   19/31   n     payload or ciphertext
//   end-8   8     tag = HMAC-SHA-256(key, every byte before it)[0..8)
//
// Kenc  = HMAC-SHA-256(key, "tw-enc-v1")
// nonce = HMAC-SHA-256(Kenc, 'n' type id seq)[0..12)  (synthetic, recomputed on open)
// ciphertext = payload XOR ChaCha20-IETF(Kenc, nonce, counter 0)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tw {

// Thrown by Envelope::open; what() is one of "short", "bad magic", "bad tag",
// "bad nonce". Callers catch it per datagram and drop the datagram.
class BadPacket : public std::runtime_error {
public:
  explicit BadPacket(const char* reason) : std::runtime_error(reason) {}
};

// The sealing context: key bytes (any length, may be empty), uid and exp
// written into every header, and whether to seal encrypted packets.
//
// The key is immutable once set and shared between copies together with the
// HMAC states derived from it, so copying a credential (as every opened
// Packet does) never allocates and sealing never re-derives the keys. The
// shared state is read-only: copies may be used on different threads at once.
class RelayCredential {
public:
  RelayCredential(); // empty key, uid = exp = 0, plain
  RelayCredential(std::span<const std::uint8_t> key, std::uint32_t uid, std::uint32_t exp, bool encrypt);
  RelayCredential(std::string_view key, std::uint32_t uid, std::uint32_t exp, bool encrypt);

  std::span<const std::uint8_t> key() const;
  std::uint32_t uid() const { return m_uid; }
  std::uint32_t exp() const { return m_exp; }
  bool encrypt() const { return m_encrypt; }

  void setKey(std::span<const std::uint8_t> key);
  void setUid(std::uint32_t uid) { m_uid = uid; }
  void setExp(std::uint32_t exp) { m_exp = exp; }
  void setEncrypt(bool encrypt) { m_encrypt = encrypt; }

  friend bool operator==(const RelayCredential& a, const RelayCredential& b);

  struct Derived; // opaque: key bytes and the HMAC states derived from them

private:
  friend class Envelope;
  const Derived& derived_() const;

  std::shared_ptr<const Derived> m_derived; // null: the empty key
  std::uint32_t m_uid = 0;
  std::uint32_t m_exp = 0;
  bool m_encrypt = false;
};

// An opened packet. payload is the only buffer allocated by open().
struct Packet {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> payload;
  RelayCredential credential; // the opener's key, uid and exp
  bool encrypted = false;
};

// An opened packet whose payload points into the buffer given to openInPlace.
struct PacketView {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::span<std::uint8_t> payload;
  bool encrypted = false;
};

// The clear header as transmitted, before any authentication (lets a relay
// pick the key for a uid/exp before opening).
struct EnvelopeHeader {
  bool encrypted = false;
  std::uint8_t type = 0;
  std::uint32_t uid = 0;
  std::uint32_t exp = 0;
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
};

class Envelope {
public:
  static constexpr std::size_t kHeaderSize = 19;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 8;
  static constexpr std::size_t kMinSize = kHeaderSize + kTagSize; // 27
  static constexpr std::uint8_t kMagic = 'T';
  static constexpr std::uint8_t kPlain = 'W';
  static constexpr std::uint8_t kEncrypted = '2';

  static constexpr std::size_t payloadOffset(bool encrypt) {
    return encrypt ? kHeaderSize + kNonceSize : kHeaderSize;
  }
  static constexpr std::size_t sealedSize(std::size_t payloadSize, bool encrypt) {
    return payloadOffset(encrypt) + payloadSize + kTagSize;
  }

  // Seals payload with the credential (its encrypt flag picks the format).
  // One allocation: the returned buffer.
  static std::vector<std::uint8_t> seal(const RelayCredential& credential, std::uint8_t type,
                                        std::uint32_t id, std::uint32_t seq,
                                        std::span<const std::uint8_t> payload);

  // Seals into out (at least sealedSize(payload.size(), encrypt) bytes, not
  // overlapping payload) and returns the packet length. No allocation.
  // Throws std::length_error when out is too small.
  static std::size_t sealTo(const RelayCredential& credential, std::uint8_t type, std::uint32_t id,
                            std::uint32_t seq, std::span<const std::uint8_t> payload,
                            std::span<std::uint8_t> out);

  // Seals a payload the caller has already written into buffer at
  // payloadOffset(encrypt), payloadSize bytes long; writes header, nonce and
  // tag around it and encrypts it in place. Returns the packet length.
  // Throws std::length_error when buffer is too small.
  static std::size_t sealInPlace(const RelayCredential& credential, std::uint8_t type, std::uint32_t id,
                                 std::uint32_t seq, std::span<std::uint8_t> buffer, std::size_t payloadSize);

  // Opens a datagram; throws BadPacket. One allocation: the payload.
  static Packet open(const RelayCredential& credential, std::span<const std::uint8_t> datagram);

  // Opens a datagram, decrypting it in place; the returned payload points into
  // datagram. No allocation. Throws BadPacket, in which case datagram is left
  // untouched (it is only modified once every check has passed).
  static PacketView openInPlace(const RelayCredential& credential, std::span<std::uint8_t> datagram);

  // The unauthenticated clear header, or nullopt below 27 bytes or with a
  // wrong magic or format byte.
  static std::optional<EnvelopeHeader> peekHeader(std::span<const std::uint8_t> datagram);
};

} // namespace tw
