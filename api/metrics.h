#pragma once
// What the API server counts for its operators, in Prometheus' text format:
// requests by route and status, their latency, login outcomes, and the
// gauges the caller reads at the time of a scrape (connections, event
// streams, the worker pools).
//
// Threads: request() from any thread; render() from any thread.
#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>

#include <array>
#include <mutex>

namespace twa {

class ApiMetrics {
public:
  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

  // The route a path counts under: a fixed set of names (an avatar's or a
  // download's id is not a label of its own), "other" for the rest.
  static QString routeOf(const QString& path);

  void request(const QString& route, int status, double seconds);

  struct Pool {
    QString name;
    int threads = 0;
    int busy = 0;
    int queued = 0;
  };
  struct Gauges {
    int connections = 0;
    int streams = 0;
    QList<Pool> pools;
  };
  QByteArray render(const Gauges& gauges) const;

private:
  mutable std::mutex m_lock;
  QMap<QPair<QString, int>, quint64> m_requests;
  std::array<quint64, kBuckets.size()> m_buckets{};
  quint64 m_count = 0;
  double m_sum = 0;
  quint64 m_loginsOk = 0, m_loginsFailed = 0, m_loginsLimited = 0;
};

} // namespace twa
