#pragma once
// Fixed-size stores for a flow's sequence numbers, allocated once: the last
// numbers received (duplicate suppression) and the last payloads sent (for
// repairs). Neither allocates per datagram.
#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

namespace tw {

// The last `Kept` distinct numbers received, in arrival order: a number is a
// duplicate while it is among them. Membership is a table indexed by the
// number modulo twice the capacity: numbers less than that apart never share
// a slot (a relay numbers its replies one by one), and a number that takes
// the slot of a far older one makes the older one forgotten early.
template <std::size_t Kept> class RecentNumbers {
  static_assert((Kept & (Kept - 1)) == 0, "a power of two");
  static constexpr std::size_t kSlots = 2 * Kept;

public:
  RecentNumbers() : m_(std::make_unique<Storage>()) {}

  bool contains(std::uint32_t seq) const {
    const Slot& s = m_->table[seq % kSlots];
    return s.used && s.seq == seq;
  }
  // Adds seq (not already contained), forgetting the oldest past Kept.
  void insert(std::uint32_t seq) {
    if (m_->count == Kept) {
      const std::uint32_t oldest = m_->order[m_->head];
      Slot& gone = m_->table[oldest % kSlots];
      if (gone.used && gone.seq == oldest)
        gone.used = false;
      m_->head = (m_->head + 1) % Kept;
      --m_->count;
    }
    m_->order[(m_->head + m_->count) % Kept] = seq;
    ++m_->count;
    m_->table[seq % kSlots] = Slot{seq, true};
  }
  void clear() { *m_ = Storage{}; }

private:
  struct Slot {
    std::uint32_t seq = 0;
    bool used = false;
  };
  struct Storage {
    std::array<Slot, kSlots> table{};
    std::array<std::uint32_t, Kept> order{};
    std::size_t head = 0, count = 0;
  };
  std::unique_ptr<Storage> m_;
};

// The payloads of the last `Kept` consecutive numbers sent.
template <std::size_t Kept> class SentRing {
public:
  void put(std::uint32_t seq, const QByteArray& payload) { m_slots[seq % Kept] = Slot{seq, payload}; }
  // The payload sent under seq, or null when it is no longer kept.
  const QByteArray* find(std::uint32_t seq) const {
    const Slot& s = m_slots[seq % Kept];
    return s.seq == seq && !s.payload.isNull() ? &s.payload : nullptr;
  }

private:
  struct Slot {
    std::uint32_t seq = 0;
    QByteArray payload;
  };
  std::array<Slot, Kept> m_slots{};
};

} // namespace tw
