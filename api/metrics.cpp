/*
 * Counts each answered request under one mutex and writes the counts out as Prometheus text.
 * request() is called from whichever thread finishes a reply, once per answer, with a route label
 * from routeOf() so the number of label values stays bounded. render() takes the same lock, writes
 * the counters, the latency histogram and the login outcomes, then adds gauges that the caller
 * reads at scrape time and passes in. Nothing is ever reset, so every series grows for the life of
 * the process.
 */
#include "metrics.h"

#include <QStringList>

namespace twa {

// A trailing slash is dropped except on "/" itself, so "/v1/login/" counts as "/v1/login" and
// "/v1/avatars/42" counts as "/v1/avatars/:id". "/v1/avatars/" loses its slash, no longer matches
// the prefix and counts as "other". At most 22 labels exist: 18 exact routes, 3 prefixes and
// "other".
QString ApiMetrics::routeOf(const QString& path) {
  QString p = path;
  if (p.size() > 1 && p.endsWith(u'/'))
    p.chop(1);
  static const QStringList exact = {"/v1/register",       "/v1/login",       "/v1/refresh", "/v1/logout",
                                    "/v1/web/forgot",     "/v1/web/reset",   "/v1/me",      "/v1/me/verify",
                                    "/v1/me/send-verify", "/v1/name",        "/v1/avatar",  "/v1/session",
                                    "/v1/servers",        "/v1/events",      "/v1/latest",  "/v1/report",
                                    "/v1/speedtest/down", "/v1/speedtest/up"};
  if (exact.contains(p))
    return p;
  static const QStringList prefixes = {"/v1/avatars/", "/v1/gameart/", "/v1/download/"};
  for (const QString& prefix : prefixes)
    if (p.startsWith(prefix))
      return prefix + QStringLiteral(":id");
  return QStringLiteral("other");
}

void ApiMetrics::request(const QString& route, int status, double seconds) {
  std::lock_guard lock(m_lock);
  ++m_requests[{route, status}];
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i])
      ++m_buckets[i];
  ++m_count;
  m_sum += seconds;
  // Only 200, 429 and 401 from the login route are sorted into outcomes; any other status, such as
  // 400 or 503, is counted only in the per-route total.
  if (route == u"/v1/login") {
    if (status == 200)
      ++m_loginsOk;
    else if (status == 429)
      ++m_loginsLimited;
    else if (status == 401)
      ++m_loginsFailed;
  }
}

QByteArray ApiMetrics::render(const Gauges& g) const {
  std::lock_guard lock(m_lock);
  QByteArray out;
  out += "# HELP tidewell_api_requests_total Requests answered, by route and status.\n"
         "# TYPE tidewell_api_requests_total counter\n";
  // QMap iterates in key order, by route and then status, so a series keeps its place from one
  // scrape to the next.
  for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it)
    out += "tidewell_api_requests_total{route=\"" + it.key().first.toUtf8() + "\",status=\"" +
           QByteArray::number(it.key().second) + "\"} " + QByteArray::number(it.value()) + '\n';
  out += "# HELP tidewell_api_request_seconds Time from a request's last byte to its answer.\n"
         "# TYPE tidewell_api_request_seconds histogram\n";
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    out += "tidewell_api_request_seconds_bucket{le=\"" + QByteArray::number(kBuckets[i]) + "\"} " +
           QByteArray::number(m_buckets[i]) + '\n';
  out += "tidewell_api_request_seconds_bucket{le=\"+Inf\"} " + QByteArray::number(m_count) + '\n';
  out += "tidewell_api_request_seconds_sum " + QByteArray::number(m_sum, 'f', 6) + '\n';
  out += "tidewell_api_request_seconds_count " + QByteArray::number(m_count) + '\n';
  out += "# HELP tidewell_api_logins_total Logins by outcome.\n"
         "# TYPE tidewell_api_logins_total counter\n"
         "tidewell_api_logins_total{result=\"ok\"} " +
         QByteArray::number(m_loginsOk) +
         "\n"
         "tidewell_api_logins_total{result=\"failed\"} " +
         QByteArray::number(m_loginsFailed) +
         "\n"
         "tidewell_api_logins_total{result=\"limited\"} " +
         QByteArray::number(m_loginsLimited) + '\n';
  out += "# HELP tidewell_api_connections Open request connections.\n"
         "# TYPE tidewell_api_connections gauge\n"
         "tidewell_api_connections " +
         QByteArray::number(g.connections) + '\n';
  out += "# HELP tidewell_api_event_streams Open event streams.\n"
         "# TYPE tidewell_api_event_streams gauge\n"
         "tidewell_api_event_streams " +
         QByteArray::number(g.streams) + '\n';
  // The pointer to member picks which Pool field a gauge shows, so each call writes one HELP/TYPE
  // header and one line per pool.
  const auto gauge = [&out, &g](const char* name, const char* help, int Pool::*field) {
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + " gauge\n";
    for (const Pool& p : g.pools)
      out += QByteArray(name) + "{pool=\"" + p.name.toUtf8() + "\"} " + QByteArray::number(p.*field) + '\n';
  };
  gauge("tidewell_api_pool_threads", "Worker threads.", &Pool::threads);
  gauge("tidewell_api_pool_busy", "Workers running a request.", &Pool::busy);
  gauge("tidewell_api_pool_queued", "Requests waiting for a worker.", &Pool::queued);
  return out;
}

} // namespace twa
