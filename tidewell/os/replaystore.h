#pragma once
// The replay buffer's rolling store: the encoded packets of the last
// seconds, on disk. Each video key frame opens a new chunk file
// ("chunk-<n>.bin" in the store's folder: the packets' bytes back to back)
// whose index (times, flags, offsets) stays in memory. Whole chunks are
// dropped from the old end once the rest still covers the span kept, so the
// store always holds at least that span, plus less than two chunks. A snapshot
// reads a range of packets while recording goes on; the chunk files it uses
// stay until it is gone.
#include "clipfile.h"
#include "streamencoder.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tw::os {

class ReplayStore {
public:
  // `dir` must exist and be the store's own; `keep100ns` is the span kept.
  ReplayStore(std::string dir, std::int64_t keep100ns);
  ~ReplayStore(); // removes the chunk files no snapshot still reads
  ReplayStore(const ReplayStore&) = delete;
  ReplayStore& operator=(const ReplayStore&) = delete;

  // Stores a packet (one thread adds). Packets before the first video key
  // frame are dropped. Throws std::runtime_error with a Portuguese reason
  // when the chunk file cannot be written; the store keeps what it had.
  void add(const EncodedPacket& packet);

  bool empty() const;
  // Time from the oldest kept key frame to the newest picture, 100-ns units.
  std::int64_t span() const;
  std::uint64_t bytes() const; // on disk

  // The packets from the key frame at or just before (newest picture −
  // span100ns) to the newest packet, in the order they were added; from the
  // oldest key frame when less is kept. Empty source when nothing is.
  std::unique_ptr<PacketSource> snapshot(std::int64_t span100ns) const;

  // Removes what an earlier run left in `dir` (chunk files, older segments).
  static void removeLeftovers(const std::string& dir);

  struct Chunk;

private:
  std::string m_dir;
  std::int64_t m_keep;
  mutable std::mutex m_lock;
  std::deque<std::shared_ptr<Chunk>> m_chunks;
  std::uint64_t m_nextChunk = 0;
  std::int64_t m_newestVideo = 0;
  std::uint64_t m_bytes = 0;
};

} // namespace tw::os
