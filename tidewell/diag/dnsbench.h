#pragma once
// The DNS optimiser's measurement: its own minimal DNS client (one A query
// over UDP to port 53, answered when a datagram with the query's id comes
// back) and the benchmark of the public resolvers, ranked by median answer
// time. Blocking: call it on a worker.
#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

namespace tw::diag {

struct Resolver {
  QString name; // lower case: "cloudflare"
  QString ip;
  quint16 port = 53;
};

// cloudflare 1.1.1.1, google 8.8.8.8, opendns 208.67.222.222, quad9 9.9.9.9.
std::vector<Resolver> defaultResolvers();

// The query as sent: header (id big-endian, flags 0x0100, one question),
// the name as labels of its Latin-1 bytes, QTYPE A, QCLASS IN. Nothing for
// a name that is not a host name on the wire: empty, an empty label, a
// label over 63 bytes, over 253 characters, or a character outside Latin-1
// (one trailing dot is allowed).
std::optional<QByteArray> dnsQueryMessage(const QString& name, quint16 id);

// Milliseconds until the answer, nothing on time-out. Throws
// std::invalid_argument for a name dnsQueryMessage refuses or a resolver
// whose address or port cannot be used.
std::optional<double> dnsQuery(const Resolver& resolver, const QString& name, int timeoutMs);

// Three rounds of "example.com", "wikipedia.org", "cloudflare.com" per
// resolver; entries {name (first letter upper-cased), ip, median_ms (null
// without answers), loss (0..1)}, fastest first, unanswered last.
QVariantList benchmarkResolvers(const std::vector<Resolver>& resolvers = defaultResolvers(),
                                int timeoutMs = 1500);

// The ranking rules alone (exposed for tests): the median is the element at
// index count / 2 of the sorted times; entries with a median come first, by
// ascending median, the others after them in their order.
std::optional<double> medianMs(std::vector<double> times);
void rankBenchmark(QVariantList& entries);

} // namespace tw::diag
