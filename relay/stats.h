#pragma once
// What a worker counts for the metrics endpoint. Every counter is written
// by its worker's thread alone and read, now and then, by the metrics
// endpoint on the main thread: a relaxed load and store on the writer's
// side (no locked instruction, no lock), a relaxed load on the reader's.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace twr {

class Counter {
public:
  // Only the owning thread writes, so a load and a store make an increment.
  void add(std::uint64_t n = 1) {
    m_value.store(m_value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(std::uint64_t v) { m_value.store(v, std::memory_order_relaxed); }
  std::uint64_t get() const { return m_value.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> m_value{0};
};

// The datagrams of one kind of socket: the relay's port (clients and other
// relays), or a worker's exit sockets towards game servers.
struct Traffic {
  Counter datagramsIn, bytesIn;   // read, oversized ones included
  Counter datagramsOut, bytesOut; // taken by the kernel
  Counter oversized;              // read but larger than a relay datagram: dropped
};

// Why a received datagram went no further (besides oversized ones, which
// Traffic counts).
enum class Drop : std::size_t {
  NotEnvelope,  // too short or not our magic
  NoCredential, // no key for its uid (mode not configured, or expired)
  NotAuthentic, // did not open with the key (wrong secret, altered)
  ReplayedOpen, // an OPEN seq seen before: not answered
  TestKnob,     // --drop, --drop-every
  Count
};

struct WorkerStats {
  static constexpr std::size_t kStatusCodes = 16; // STATUS codes counted (the protocol's are below)
  Traffic exit;                                   // the flows' sockets towards game servers
  Counter flows, tcpBridges;                      // held now
  Counter busyNanos;                              // time not spent waiting for events
  std::array<Counter, kStatusCodes> statusErrors; // STATUS answers other than "established", by code
  Counter tcpRefusals;                            // TCP opens answered with a refusal
  std::array<Counter, std::size_t(Drop::Count)> drops;

  void drop(Drop why) { drops[std::size_t(why)].add(); }
};

} // namespace twr
