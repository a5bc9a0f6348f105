#pragma once
// Host names in PEERS and in an OPEN's "via" are looked up off the event
// loop: a literal IPv4 address or a cached answer is returned at once, any
// other name is queued for a small pool of lookup threads and reported back
// through an eventfd that the loop watches. The queue, the set of names in
// flight and the cache are bounded, so a client naming many hosts costs the
// relay a fixed amount of memory and never blocks it.
#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace twr {

class Resolver {
public:
  enum class State { Ready, Failed, Pending };
  struct Answer {
    State state = State::Failed;
    in_addr_t address = 0; // network order, when Ready
  };

  static constexpr std::size_t kMaxQueued = 64;    // names waiting for a thread
  static constexpr std::size_t kMaxCached = 1024;  // answers kept
  static constexpr double kSuccessTtlSecs = 300.0; // a name's address is re-checked after this
  static constexpr double kFailureTtlSecs = 30.0;  // a failed name is retried after this
  static constexpr int kThreads = 2;

  // testDelayMs: every lookup first waits this long (a resolver that does not
  // answer, for tests).
  explicit Resolver(int testDelayMs = 0);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Readable while finished lookups wait for drain(); -1 when it could not be
  // created (then every name fails).
  int fd() const;

  // Loop thread only. A literal address or a cached answer; otherwise the
  // name is queued (Pending) unless the queue is full (Failed, not cached).
  Answer lookup(const std::string& host, double now);

  // Loop thread only: takes the finished lookups into the cache and reports
  // each (host, answer) to done.
  void drain(double now, const std::function<void(const std::string&, const Answer&)>& done);

private:
  struct Shared;
  void store_(const std::string& host, const Answer& a, double now);

  std::shared_ptr<Shared> m_shared; // also held by the threads
  std::vector<std::thread> m_threads;
  struct Cached {
    Answer answer;
    double expires = 0;
  };
  std::unordered_map<std::string, Cached> m_cache;
  std::unordered_set<std::string> m_inFlight;
};

} // namespace twr
