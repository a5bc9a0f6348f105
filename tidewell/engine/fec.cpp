/*
 * Protects a run of consecutively numbered datagrams with a systematic Reed-Solomon code built on
 * ISA-L. The Encoder collects length-prefixed datagrams, and close() pads them to a common length
 * n, reuses its multiplication tables while k and m stay the same, and writes m repair fragments
 * behind a 7-byte header. The Decoder remembers recent datagrams in a 64-slot ring indexed by seq
 * % kKept and holds the repairs of up to 8 groups, evicting the one touched longest ago. Every
 * data or repair call resets the recovered results and may run tryGroup_, which inverts the matrix
 * of the rows it holds and writes rebuilt datagrams to m_out, readable until the next call.
 */
#include "fec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tw::fec {
namespace {

// Rows 0..k-1 are the identity (the datagrams themselves), rows k..k+m-1
// the Cauchy coefficients of the repairs; any k rows are independent.
using Matrix = std::array<unsigned char, (kMaxData + kMaxParity) * kMaxData>;

// Fills a (k+m)×k row-major matrix whose top k×k block is the identity. The encoder uses only the
// rows from offset k*k (the repair rows); sender and receiver build it from the same k and m, so
// their rows agree.
void codeMatrix(Matrix& a, int k, int m) {
  gf_gen_cauchy1_matrix(a.data(), k + m, k);
}

// Reads the group's first number back in the big-endian order that close() writes into r[0..3].
std::uint32_t readBe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A 2-byte big-endian length comes first: every protected payload is at most kMaxPayload, so it
// fits 16 bits. An empty payload gives a fragment of just the two zero length bytes.
void lengthPrefixed(std::vector<std::uint8_t>& frag, std::span<const std::uint8_t> payload) {
  frag.resize(2 + payload.size());
  frag[0] = std::uint8_t(payload.size() >> 8);
  frag[1] = std::uint8_t(payload.size());
  if (!payload.empty())
    std::memcpy(frag.data() + 2, payload.data(), payload.size());
}

} // namespace

Encoder::Encoder(int maxData) {
  setMaxData(maxData);
}

void Encoder::setMaxData(int maxData) {
  // Out-of-range sizes are pulled into 1..kMaxData; for example 0 becomes 1 and 20 becomes 8.
  m_maxData = std::clamp(maxData, 1, kMaxData);
}

void Encoder::add(std::uint32_t seq, std::span<const std::uint8_t> payload) {
  // A call that breaks a precondition is dropped without effect. For example, with a group
  // starting at 100 that holds 2 datagrams, only seq 102 follows; seq 103 is ignored.
  if (full() || !protects(payload.size()) || (!empty() && !follows(seq)))
    return;
  if (empty())
    m_first = seq;
  // The slot vectors are reused from group to group, so once they have grown, adding a datagram no
  // longer allocates.
  lengthPrefixed(m_data[std::size_t(m_count++)], payload);
}

int Encoder::close() {
  const int k = m_count;
  // The count is reset before encoding, but m_data and m_repair keep their contents, so the repair
  // spans stay readable until the next add overwrites a slot.
  m_count = 0;
  if (k == 0)
    return 0;
  // For example k = 4 gives m = 3, while k = 1 gives one repair that is a copy of the lone
  // fragment.
  const int m = parityFor(k);
  std::size_t n = 0;
  // n is the longest fragment, which is the longest payload plus its 2-byte prefix.
  for (int i = 0; i < k; ++i)
    n = std::max(n, m_data[std::size_t(i)].size());
  // ec_init_tables needs 32 bytes for each of the k*m coefficients. They are rebuilt only when the
  // group shape changes, which keeps a steady flow free of allocation.
  if (k != m_tableK || m != m_tableM) {
    Matrix a{};
    codeMatrix(a, k, m);
    m_tables.resize(std::size_t(32 * k * m));
    ec_init_tables(k, m, a.data() + k * k, m_tables.data());
    m_tableK = k;
    m_tableM = m;
  }
  unsigned char* data[kMaxData];
  unsigned char* coding[kMaxParity];
  for (int i = 0; i < k; ++i) {
    // Shorter fragments are padded with zeros to n. The decoder checks these zeros to reject a
    // rebuild that does not fit.
    m_data[std::size_t(i)].resize(n, 0); // zero padding
    data[i] = m_data[std::size_t(i)].data();
  }
  for (int j = 0; j < m; ++j) {
    std::vector<std::uint8_t>& r = m_repair[std::size_t(j)];
    // Each repair carries the 7-byte header (first number, k, m, index j) and then n coded bytes
    // written by ec_encode_data.
    r.resize(kHeaderSize + n);
    r[0] = std::uint8_t(m_first >> 24);
    r[1] = std::uint8_t(m_first >> 16);
    r[2] = std::uint8_t(m_first >> 8);
    r[3] = std::uint8_t(m_first);
    r[4] = std::uint8_t(k);
    r[5] = std::uint8_t(m);
    r[6] = std::uint8_t(j);
    coding[j] = r.data() + kHeaderSize;
  }
  ec_encode_data(int(n), k, m, m_tables.data(), data, coding);
  return m;
}

std::span<const std::uint8_t> Encoder::repair(int index) const {
  return m_repair[std::size_t(index)];
}

// Reserves the largest table tryGroup_ can need (k and the missing count are each at most 8), so
// its later resize never allocates.
Decoder::Decoder() {
  m_tables.reserve(32 * kMaxData * kMaxParity);
}

// Only the used flags are reset; the vectors keep their capacity for reuse.
void Decoder::clear() {
  for (Kept& k : m_kept)
    k.used = false;
  for (Group& g : m_groups)
    g.used = false;
  m_recovered = 0;
}

std::span<const std::uint8_t> Decoder::recoveredPayload(int i) const {
  const std::vector<std::uint8_t>& frag = m_out[std::size_t(i)].frag;
  // The length prefix is trusted here because tryGroup_ counts a result only after checking that
  // len + 2 fits n.
  const std::size_t len = std::size_t(frag[0]) << 8 | frag[1];
  return {frag.data() + 2, len};
}

const Decoder::Kept* Decoder::kept_(std::uint32_t seq) const {
  // Numbers 64 apart share a slot (5 and 69, say), so the stored seq must match exactly; the later
  // number overwrites the earlier.
  const Kept& k = m_kept[seq % kKept];
  return k.used && k.seq == seq ? &k : nullptr;
}

void Decoder::keep_(std::uint32_t seq, std::span<const std::uint8_t> frag) {
  Kept& k = m_kept[seq % kKept];
  k.used = true;
  k.seq = seq;
  k.frag.assign(frag.begin(), frag.end());
}

// Clearing m_recovered first means the results of the previous call are no longer reported.
// Payloads too large to protect are not kept.
void Decoder::data(std::uint32_t seq, std::span<const std::uint8_t> payload) {
  m_recovered = 0;
  if (!protects(payload.size()))
    return;
  Kept& k = m_kept[seq % kKept];
  k.used = true;
  k.seq = seq;
  lengthPrefixed(k.frag, payload);
  // The unsigned difference keeps this test correct across the wrap: with first = 0xFFFFFFFE and k
  // = 4, seq 1 gives 3 and belongs to the group, while any seq below first gives a huge value and
  // does not.
  for (Group& g : m_groups)
    if (g.used && !g.done && seq - g.first < std::uint32_t(g.k))
      tryGroup_(g);
}

bool Decoder::repair(std::span<const std::uint8_t> payload) {
  m_recovered = 0;
  // The smallest valid payload is the header plus a fragment holding just a length prefix; the
  // largest is the header plus the fragment of a kMaxPayload datagram.
  if (payload.size() < kHeaderSize + 2 || payload.size() > kHeaderSize + 2 + kMaxPayload)
    return false;
  const std::uint32_t first = readBe32(payload.data());
  const int k = payload[4], m = payload[5], index = payload[6];
  const std::size_t n = payload.size() - kHeaderSize;
  // Because index < m ≤ 8, the bit for index always fits the 32-bit have mask.
  if (k < 1 || k > kMaxData || m < 1 || m > kMaxParity || index >= m)
    return false;

  Group* g = nullptr;
  for (Group& c : m_groups) {
    if (c.used && c.first == first) {
      // A group is identified by its first number alone. Rejecting any mismatch keeps every parity
      // buffer of a group exactly n bytes long and matching one matrix.
      if (c.k != k || c.m != m || c.n != n)
        return false; // disagrees with the group's earlier repairs
      g = &c;
      break;
    }
  }
  if (!g) {
    // A free slot, else the one touched longest ago.
    g = &m_groups[0];
    // The loop takes the first free slot. If none is free, it takes the slot with the smallest
    // touched, starting from slot 0.
    for (Group& c : m_groups) {
      if (!c.used) {
        g = &c;
        break;
      }
      if (c.touched < g->touched)
        g = &c;
    }
    g->used = true;
    g->done = false;
    g->first = first;
    g->k = k;
    g->m = m;
    g->n = n;
    g->have = 0;
  }
  // Each accepted repair refreshes the group's age, duplicates included, so a group still
  // receiving repairs is not evicted.
  g->touched = ++m_clock;
  // Late or repeated repairs count as well-formed (true) but add nothing.
  if (g->done || (g->have & (1u << index)))
    return true;
  g->parity[std::size_t(index)].assign(payload.begin() + kHeaderSize, payload.end());
  g->have |= 1u << index;
  tryGroup_(*g);
  return true;
}

void Decoder::tryGroup_(Group& g) {
  int missing[kMaxData];
  int missingCount = 0;
  const Kept* present[kMaxData];
  // A kept fragment longer than n cannot have been an input of this group (for example a slot
  // reused 64 numbers later), so the group is given up.
  for (int i = 0; i < g.k; ++i) {
    present[i] = kept_(g.first + std::uint32_t(i));
    if (!present[i])
      missing[missingCount++] = i;
    else if (present[i]->frag.size() > g.n) {
      g.done = true; // a datagram longer than the group's fragments: not this code
      return;
    }
  }
  // Every datagram is present, so nothing remains to rebuild and later repairs for the group are
  // ignored.
  if (missingCount == 0) {
    g.done = true;
    return;
  }
  const int held = std::popcount(g.have);
  // Rebuilding needs at least one repair per missing datagram, and the results must fit m_out
  // beside those already rebuilt in this call. Otherwise the group stays open and a later data or
  // repair call tries again.
  if (missingCount > held || m_recovered + missingCount > kMaxData)
    return; // wait for more of the group

  // The k rows used: every datagram present, then as many repairs as needed.
  const int k = g.k;
  Matrix a{};
  codeMatrix(a, k, g.m);
  std::array<unsigned char, kMaxData * kMaxData> b{}, inv{};
  unsigned char* sources[kMaxData];
  int row = 0;
  // Builds the k×k system in two steps: first the identity rows of the present datagrams, then the
  // rows of the held repairs. For example, with k = 4, datagram 2 missing and repair 0 held, b is
  // identity rows 0, 1 and 3 followed by matrix row 4.
  for (int i = 0; i < k; ++i) {
    if (!present[i])
      continue;
    std::vector<std::uint8_t>& pad = m_padded[std::size_t(row)];
    pad.assign(present[i]->frag.begin(), present[i]->frag.end());
    pad.resize(g.n, 0);
    sources[row] = pad.data();
    std::memcpy(b.data() + row * k, a.data() + i * k, std::size_t(k));
    ++row;
  }
  // The loop stops once k rows are filled, so extra repairs beyond the missing count are not used.
  for (int j = 0; j < g.m && row < k; ++j) {
    if (!(g.have & (1u << j)))
      continue;
    sources[row] = g.parity[std::size_t(j)].data();
    std::memcpy(b.data() + row * k, a.data() + (k + j) * k, std::size_t(k));
    ++row;
  }
  // The group is marked done before inverting, so a matrix that fails to invert is not tried
  // again.
  g.done = true;
  if (gf_invert_matrix(b.data(), inv.data(), k) != 0)
    return;
  // The rows of the inverse that give the missing datagrams.
  std::array<unsigned char, kMaxData * kMaxData> rows{};
  // Multiplying the inverse by the source fragments gives back all k original fragments. Only the
  // rows of the missing indices are kept, so only the lost datagrams are computed.
  for (int e = 0; e < missingCount; ++e)
    std::memcpy(rows.data() + e * k, inv.data() + missing[e] * k, std::size_t(k));
  m_tables.resize(std::size_t(32 * k * missingCount));
  ec_init_tables(k, missingCount, rows.data(), m_tables.data());
  unsigned char* outputs[kMaxData];
  for (int e = 0; e < missingCount; ++e) {
    m_out[std::size_t(e)].frag.resize(g.n);
    outputs[e] = m_out[std::size_t(e)].frag.data();
  }
  ec_encode_data(int(g.n), k, missingCount, m_tables.data(), sources, outputs);

  for (int e = 0; e < missingCount; ++e) {
    // Moves result e into the next free recovered slot, so accepted results stay packed from index
    // 0 after anything rebuilt earlier in the same call.
    Out& out = m_out[std::size_t(m_recovered)];
    if (&out != &m_out[std::size_t(e)])
      std::swap(out.frag, m_out[std::size_t(e)].frag);
    const std::size_t len = std::size_t(out.frag[0]) << 8 | out.frag[1];
    // The rebuilt fragment must decode to a length that fits and to all-zero padding. For example,
    // with n = 102 and len = 60, bytes 62..101 must be zero.
    if (len + 2 > g.n || std::any_of(out.frag.begin() + std::ptrdiff_t(2 + len), out.frag.end(),
                                     [](std::uint8_t c) { return c; }))
      continue; // length or padding wrong: the repairs were not of these datagrams
    out.seq = g.first + std::uint32_t(missing[e]);
    // Kept unpadded like an arrived datagram. It can then serve as a present row for another
    // group, and the group is not rebuilt again.
    keep_(out.seq, {out.frag.data(), 2 + len});
    ++m_recovered;
  }
}

} // namespace tw::fec
