/*
 * Resolves host names to IPv4 addresses for the event loop without blocking it. lookup answers
 * literals and unexpired cache entries at once; otherwise it queues the name in Shared. A lookup
 * thread pops the name, calls getaddrinfo with the mutex released, appends the answer to done and
 * adds one to the eventfd. The loop watches fd() and then calls drain, which resets the eventfd,
 * swaps out done, caches each answer and reports it. Shared is owned jointly by the Resolver and
 * every thread, so a thread still inside getaddrinfo after destruction keeps valid state.
 */
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <system_error>

namespace twr {
namespace {
constexpr std::size_t kMaxHostLength = 253;

// Takes the first IPv4 address in the list; a getaddrinfo error or a list with no AF_INET entry
// leaves the default Failed answer. SOCK_DGRAM keeps each address from being listed once per
// socket type.
Resolver::Answer systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  Resolver::Answer a;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    for (const addrinfo* r = res; r; r = r->ai_next) {
      if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
        a.state = Resolver::State::Ready;
        a.address = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
        break;
      }
    }
  }
  if (res)
    ::freeaddrinfo(res);
  return a;
}
} // namespace

struct Resolver::Shared {
  std::mutex mutex;
  std::condition_variable work;    // a name was queued, or stop
  std::condition_variable stopped; // stop (ends a test delay early)
  std::condition_variable exited;  // a thread finished
  std::deque<std::string> queue;
  std::vector<std::pair<std::string, Answer>> done;
  bool stop = false;
  // Threads started and not yet finished; the destructor waits for this to reach zero.
  int running = 0;
  // Counter that each finished lookup adds one to; it is closed only when the last owner of
  // Shared, the Resolver or a detached thread, lets go.
  int efd = -1;
  int delayMs = 0;

  ~Shared() {
    if (efd >= 0)
      ::close(efd);
  }

  // Takes the shared_ptr by copy-holding lambda, so Shared outlives the Resolver while this thread
  // runs.
  static void run(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    while (!s->stop) {
      if (s->queue.empty()) {
        // After waking, the loop re-checks stop and the queue, which also covers spurious wakeups.
        s->work.wait(lock);
        continue;
      }
      std::string host = std::move(s->queue.front());
      s->queue.pop_front();
      // The test delay waits with the mutex released; a true result means stop was set meanwhile,
      // so the thread exits without looking the name up.
      if (s->delayMs > 0 &&
          s->stopped.wait_for(lock, std::chrono::milliseconds(s->delayMs), [&] { return s->stop; }))
        break;
      // Unlocked around getaddrinfo so the other thread, lookup and drain are not held up by a
      // slow answer.
      lock.unlock();
      const Answer a = systemLookup(host);
      lock.lock();
      s->done.emplace_back(std::move(host), a);
      const std::uint64_t one = 1;
      // A failed write is ignored; the answer stays in done until some later drain takes it.
      [[maybe_unused]] const ssize_t n = ::write(s->efd, &one, sizeof one);
    }
    // The lock is still held here after the loop, so the decrement and the destructor's predicate
    // see the same value.
    --s->running;
    s->exited.notify_all();
  }
};

Resolver::Resolver(int testDelayMs) : m_shared(std::make_shared<Shared>()) {
  m_shared->delayMs = testDelayMs;
  m_shared->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without an eventfd no thread is started, so m_threads stays empty and lookup fails every name
  // that is not a literal.
  if (m_shared->efd < 0)
    return;
  // The lookup threads take no signals: SIGTERM must reach the event loop.
  sigset_t all, old;
  sigfillset(&all);
  // New threads inherit the caller's signal mask, so blocking everything around their creation
  // gives them a full mask; the caller's mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < kThreads; ++i) {
    {
      std::lock_guard lock(m_shared->mutex);
      // Counted before the thread exists, so the destructor cannot see zero while a thread is
      // still starting; undone if creation throws.
      ++m_shared->running;
    }
    try {
      m_threads.emplace_back([s = m_shared] { Shared::run(s); });
    } catch (const std::system_error&) {
      std::lock_guard lock(m_shared->mutex);
      --m_shared->running;
      break; // fewer threads; with none every name fails
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Resolver::~Resolver() {
  std::unique_lock lock(m_shared->mutex);
  m_shared->stop = true;
  m_shared->work.notify_all();
  m_shared->stopped.notify_all();
  // A thread inside the system resolver cannot be interrupted; one that does
  // not come back soon is left to finish on its own (it keeps the shared
  // state alive).
  const bool allExited =
      m_shared->exited.wait_for(lock, std::chrono::seconds(1), [this] { return m_shared->running <= 0; });
  // Released before joining because an exiting thread needs the mutex to decrement running.
  lock.unlock();
  for (std::thread& t : m_threads) {
    // Joins only if every thread exited within the second; otherwise all of them are detached,
    // finished ones included.
    if (allExited)
      t.join();
    else
      t.detach();
  }
}

int Resolver::fd() const {
  return m_shared->efd;
}

Resolver::Answer Resolver::lookup(const std::string& host, double now) {
  Answer a;
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    a.state = State::Ready;
    a.address = literal.s_addr;
    return a;
  }
  // Empty names, names over 253 characters and a Resolver with no threads fail at once and nothing
  // is cached.
  if (host.empty() || host.size() > kMaxHostLength || m_threads.empty())
    return a;
  if (auto it = m_cache.find(host); it != m_cache.end()) {
    // An expired entry is erased and the name is looked up again.
    if (now < it->second.expires)
      return it->second.answer;
    m_cache.erase(it);
  }
  a.state = State::Pending;
  // A name already queued or being resolved is not queued twice; the caller gets Pending and
  // learns the answer from drain.
  if (m_inFlight.count(host))
    return a;
  {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->queue.size() >= kMaxQueued)
      return Answer{}; // busy: failed for now, not remembered
    m_shared->queue.push_back(host);
  }
  m_shared->work.notify_one();
  m_inFlight.insert(host);
  return a;
}

void Resolver::drain(double now, const std::function<void(const std::string&, const Answer&)>& done) {
  std::uint64_t count = 0;
  // Reading resets the eventfd counter to zero; the descriptor is non-blocking, so a read with
  // nothing pending just fails.
  [[maybe_unused]] const ssize_t n = ::read(m_shared->efd, &count, sizeof count);
  std::vector<std::pair<std::string, Answer>> finished;
  {
    std::lock_guard lock(m_shared->mutex);
    // Swapped under the lock; the callbacks then run without the mutex, so done may call lookup
    // again.
    finished.swap(m_shared->done);
  }
  for (const auto& [host, answer] : finished) {
    m_inFlight.erase(host);
    store_(host, answer, now);
    done(host, answer);
  }
}

void Resolver::store_(const std::string& host, const Answer& a, double now) {
  // When full, expired entries go first; if every entry is still live, the whole cache is dropped,
  // keeping its size under kMaxCached.
  if (m_cache.size() >= kMaxCached) {
    std::erase_if(m_cache, [now](const auto& e) { return now >= e.second.expires; });
    if (m_cache.size() >= kMaxCached)
      m_cache.clear();
  }
  // For example, at now 100 a Ready answer expires at 400 and a Failed one at 130.
  m_cache[host] = Cached{a, now + (a.state == State::Ready ? kSuccessTtlSecs : kFailureTtlSecs)};
}

} // namespace twr
