#pragma once
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

#include <functional>

namespace tw {

// Relay host text -> IPv4 address, through a cache. A text that parses as an
// address is returned as is. A name is looked up synchronously on a miss;
// the first IPv4 address of the answer is cached for the life of the
// process, a failed lookup (no IPv4 address) for kFailureTtlMs only, so a
// relay named while the network was down comes back once it is up again.
//
// Thread-safe; the lookup itself runs without the lock held.
class HostResolver {
public:
  using Lookup = std::function<QHostAddress(const QString& host)>; // null address: none
  using Clock = std::function<qint64()>;                           // monotonic milliseconds

  static constexpr qint64 kFailureTtlMs = 30'000;
  // More distinct names than this are still resolved but no longer cached
  // (once expired failures have been dropped), so the cache stays bounded.
  static constexpr qsizetype kMaxEntries = 1024;

  // Empty functions select the system resolver and a steady clock.
  explicit HostResolver(Lookup lookup = {}, Clock clock = {});

  QHostAddress resolve(const QString& host);
  qsizetype cachedCount() const;

  // The process-wide instance behind resolveHost.
  static HostResolver& instance();

  // The system resolver: first IPv4 address of QHostInfo::fromName, or null.
  static QHostAddress systemLookup(const QString& host);

private:
  struct Entry {
    QHostAddress address;
    qint64 expiresAt = -1; // -1: never
  };
  void store_(const QString& host, const QHostAddress& address, qint64 now);

  Lookup m_lookup;
  Clock m_clock;
  mutable QMutex m_mutex;
  QHash<QString, Entry> m_cache;
};

// HostResolver::instance().resolve(host). Senders call it per datagram and
// skip the send when the result is null.
QHostAddress resolveHost(const QString& host);

} // namespace tw
