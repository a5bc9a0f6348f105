#pragma once
// Loss protection by forward error correction. The sender groups datagrams
// with consecutive numbers (at most kMaxData; the caller closes a group
// early at its deadline) and sends parityFor(k) repair datagrams after each
// group, computed with a systematic Reed-Solomon code (Cauchy matrix) over
// GF(2^8). The receiver rebuilds up to m missing datagrams of a group from
// the others and its repair datagrams; datagrams that arrive are used as
// they come, so protection delays only the ones that were lost.
//
// Repair payload (packet type FEC, sealed as every datagram), big-endian:
//   0  4  number of the group's first datagram (its UP or DOWN seq)
//   4  1  k: datagrams in the group, 1..kMaxData
//   5  1  m: repair datagrams of the group, 1..kMaxParity
//   6  1  index of this repair datagram, 0..m-1
//   7  n  the repair fragment
// A datagram enters the code as its length (16 bits), its bytes and zeros up
// to n: the longest of the group plus 2.
//
// Qt-free and allocation-free once warm: the relay's data path uses it too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::fec {

inline constexpr int kMaxData = 8;
inline constexpr int kMaxParity = 8;
inline constexpr std::size_t kHeaderSize = 7;
// Larger datagrams go unprotected: their repair would not fit one packet
// of a 1500-byte path.
inline constexpr std::size_t kMaxPayload = 1400;
// A group closes this long after its first datagram at the latest, so a
// rebuilt datagram is at most this late (plus the repair's transit).
inline constexpr double kGroupWindowSecs = 0.02;
// A receiver asks for a missing number (LOST) only after this long: the
// group's repairs normally rebuild it first.
inline constexpr double kRepairWaitSecs = kGroupWindowSecs + 0.01;
// Group size a protected flow asks for: 4 datagrams and 3 repairs fill one
// window at 200 datagrams/s for 1.75x the packets.
inline constexpr int kDefaultGroup = 4;

// Repair datagrams for a group of k: about three for every four, which
// keeps the traffic under twice the game's while any 5 % loss pattern of
// the group is rebuilt with high probability.
constexpr int parityFor(int k) {
  constexpr int table[kMaxData + 1] = {0, 1, 2, 2, 3, 4, 4, 5, 6};
  return k < 1 ? 0 : k > kMaxData ? table[kMaxData] : table[k];
}

constexpr bool protects(std::size_t payloadSize) {
  return payloadSize <= kMaxPayload;
}

class Encoder {
public:
  explicit Encoder(int maxData = kDefaultGroup);
  void setMaxData(int maxData); // 1..kMaxData; closes nothing, takes effect from the next group
  int maxData() const { return m_maxData; }

  bool empty() const { return m_count == 0; }
  bool full() const { return m_count >= m_maxData; }
  // The group's first datagram is the first added after the last close.
  std::uint32_t first() const { return m_first; }
  // True when seq continues the group (numbered right after its last).
  bool follows(std::uint32_t seq) const { return !empty() && seq == m_first + std::uint32_t(m_count); }

  // Requires !full(), protects(payload.size()) and empty() || follows(seq).
  void add(std::uint32_t seq, std::span<const std::uint8_t> payload);
  // Computes the group's repair payloads (header included) and empties the
  // group; returns how many. Each stays valid until the next add.
  int close();
  std::span<const std::uint8_t> repair(int index) const;
  void clear() { m_count = 0; }

private:
  int m_maxData;
  int m_count = 0;
  std::uint32_t m_first = 0;
  std::array<std::vector<std::uint8_t>, kMaxData> m_data;     // length-prefixed, padded at close
  std::array<std::vector<std::uint8_t>, kMaxParity> m_repair; // header + fragment
  int m_tableK = 0, m_tableM = 0;
  std::vector<std::uint8_t> m_tables; // ISA-L multiplication tables for (m_tableK, m_tableM)
};

// Receives a protected stream: every datagram that arrived (data) and every
// repair payload (repair); each call may rebuild missing datagrams, read
// with recoveredCount/recoveredSeq/recoveredPayload until the next call.
// Hostile input is dropped: a repair payload whose header is out of range
// or disagrees with the group's earlier repairs, a rebuilt datagram whose
// length or padding does not check out.
class Decoder {
public:
  Decoder();
  void data(std::uint32_t seq, std::span<const std::uint8_t> payload);
  bool repair(std::span<const std::uint8_t> payload); // false: malformed, dropped
  void clear();

  int recoveredCount() const { return m_recovered; }
  std::uint32_t recoveredSeq(int i) const { return m_out[std::size_t(i)].seq; }
  std::span<const std::uint8_t> recoveredPayload(int i) const;

  static constexpr int kKept = 64;  // datagrams remembered for rebuilding
  static constexpr int kGroups = 8; // groups whose repairs are held

private:
  struct Kept {
    std::uint32_t seq = 0;
    bool used = false;
    std::vector<std::uint8_t> frag; // length-prefixed, unpadded
  };
  struct Group {
    bool used = false, done = false;
    std::uint32_t first = 0;
    int k = 0, m = 0;
    std::size_t n = 0;
    std::uint64_t touched = 0;
    std::uint32_t have = 0; // bit per repair index held
    std::array<std::vector<std::uint8_t>, kMaxParity> parity;
  };
  struct Out {
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> frag;
  };
  const Kept* kept_(std::uint32_t seq) const;
  void keep_(std::uint32_t seq, std::span<const std::uint8_t> frag);
  void tryGroup_(Group& g);

  std::array<Kept, kKept> m_kept;
  std::array<Group, kGroups> m_groups;
  std::uint64_t m_clock = 0;
  int m_recovered = 0;
  std::array<Out, kMaxData> m_out;
  std::array<std::vector<std::uint8_t>, kMaxData> m_padded;
  std::vector<std::uint8_t> m_tables;
};

} // namespace tw::fec
