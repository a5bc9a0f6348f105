/*
 * Turns relay host text into an IPv4 address. Literals return at once. Names go through a cache
 * guarded by m_mutex and checked against an expiry time. On a miss the injected lookup runs
 * outside the lock, then store_ records the answer, with kMaxEntries bounding the cache.
 */
#include "hostresolver.h"

#include "monoclock.h"

#include <QHostInfo>
#include <QMutexLocker>

namespace tw {

// An empty lookup or clock falls back to systemLookup and monoclock::nowMs, so tests can inject
// either one.
HostResolver::HostResolver(Lookup lookup, Clock clock)
    : m_lookup(lookup ? std::move(lookup) : Lookup(&HostResolver::systemLookup)),
      m_clock(clock ? std::move(clock) : Clock(&monoclock::nowMs)) {}

QHostAddress HostResolver::resolve(const QString& host) {
  QHostAddress literal;
  if (literal.setAddress(host))
    return literal;
  if (host.isEmpty())
    return {};

  const qint64 now = m_clock();
  {
    QMutexLocker lock(&m_mutex);
    const auto it = m_cache.constFind(host);
    // expiresAt -1 is a success kept for good. A failure stored at 1000 ms is served until 31000
    // ms (kFailureTtlMs 30000), then looked up again.
    if (it != m_cache.constEnd() && (it->expiresAt < 0 || now < it->expiresAt))
      return it->address;
  }
  // Two threads missing the same name at once both look it up; the answers
  // are equivalent and the later one simply replaces the earlier.
  const QHostAddress address = m_lookup(host);
  QMutexLocker lock(&m_mutex);
  store_(host, address, m_clock());
  return address;
}

void HostResolver::store_(const QString& host, const QHostAddress& address, qint64 now) {
  // Only a new name can grow the cache. When full, expired failures are swept first. If none had
  // expired, the answer is still returned but not stored.
  if (!m_cache.contains(host) && m_cache.size() >= kMaxEntries) {
    m_cache.removeIf(
        [now](QHash<QString, Entry>::iterator it) { return it->expiresAt >= 0 && now >= it->expiresAt; });
    if (m_cache.size() >= kMaxEntries)
      return;
  }
  m_cache.insert(host, Entry{address, address.isNull() ? now + kFailureTtlMs : -1});
}

qsizetype HostResolver::cachedCount() const {
  QMutexLocker lock(&m_mutex);
  return m_cache.size();
}

HostResolver& HostResolver::instance() {
  static HostResolver resolver;
  return resolver;
}

QHostAddress HostResolver::systemLookup(const QString& host) {
  const QHostInfo info = QHostInfo::fromName(host);
  for (const QHostAddress& a : info.addresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol)
      return a;
  return {};
}

QHostAddress resolveHost(const QString& host) {
  return HostResolver::instance().resolve(host);
}

} // namespace tw
