#pragma once
// Sequence numbers for the message types whose seq field carries no ordering
// of its own (OPEN, LOST, TCP, and a relay's PONG, PEERS_REPLY and STATUS).
//
// The encrypted envelope derives its nonce from (key, type, id, seq) only, so
// two different payloads sent with the same type, id and seq would share a
// ChaCha20 key stream. Every sender therefore draws seq from its own counter.
// Clients and relays count in disjoint halves of the 32-bit space (relays
// with the top bit set), so the two directions of one session never meet;
// 0 is never produced.
//
// Thread-safe and lock-free. After 2^31 - 1 values a counter wraps within its
// half.

#include <atomic>
#include <cstdint>

namespace tw {

class MessageCounter {
public:
  enum class Side : std::uint8_t { Client, Relay };

  explicit MessageCounter(Side side = Side::Client) : m_base(side == Side::Relay ? 0x80000000u : 0u) {}

  std::uint32_t next() {
    // 1 .. 0x7fffffff, then again from 1.
    const std::uint32_t n = m_count.fetch_add(1, std::memory_order_relaxed);
    return m_base | (n % 0x7fffffffu + 1u);
  }

private:
  const std::uint32_t m_base;
  std::atomic<std::uint32_t> m_count{0};
};

} // namespace tw
