/*
 * Builds DNS A queries by hand, sends each on its own UDP socket and times the matching reply. It
 * then benchmarks resolvers by repeating fixed test names and ranking them by median time.
 * dnsQueryMessage feeds dnsQuery, whose times feed medianMs inside benchmarkResolvers, which
 * finishes with rankBenchmark. Every query blocks its caller for up to the time-out.
 */
#include "dnsbench.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStringList>
#include <QUdpSocket>
#include <QVariantMap>

#include <algorithm>
#include <stdexcept>

namespace tw::diag {

namespace {

constexpr int kMaxLabel = 63;
constexpr int kMaxName = 253;
constexpr int kRounds = 3;

const QStringList& testNames() {
  static const QStringList names{QStringLiteral("example.com"), QStringLiteral("wikipedia.org"),
                                 QStringLiteral("cloudflare.com")};
  return names;
}

// Writes the value big-endian, as DNS header fields require: 0x0100 becomes the bytes 0x01, 0x00.
void putU16(QByteArray& out, quint16 v) {
  out.append(char(v >> 8));
  out.append(char(v & 0xff));
}

QString displayName(const QString& name) {
  return name.isEmpty() ? name : name.left(1).toUpper() + name.mid(1);
}

} // namespace

std::vector<Resolver> defaultResolvers() {
  return {{QStringLiteral("cloudflare"), QStringLiteral("1.1.1.1")},
          {QStringLiteral("google"), QStringLiteral("8.8.8.8")},
          {QStringLiteral("opendns"), QStringLiteral("208.67.222.222")},
          {QStringLiteral("quad9"), QStringLiteral("9.9.9.9")}};
}

std::optional<QByteArray> dnsQueryMessage(const QString& name, quint16 id) {
  QString host = name;
  // Only one trailing dot is dropped: "a.com." and "a.com" give the same message, but "a.com.."
  // keeps a dot and then fails on its empty last label.
  if (host.endsWith(u'.'))
    host.chop(1);
  if (host.isEmpty() || host.size() > kMaxName)
    return std::nullopt;
  QByteArray out;
  // This is 12 header bytes, the name's characters plus one length byte before the first label and
  // a zero byte after the last, then 4 bytes of type and class. For "example.com" the name takes
  // 13 bytes: 7 example 3 com 0.
  out.reserve(12 + host.size() + 2 + 4);
  putU16(out, id);
  putU16(out, 0x0100); // recursion desired
  putU16(out, 1);      // one question
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  for (const QString& label : host.split(u'.')) {
    if (label.isEmpty() || label.size() > kMaxLabel)
      return std::nullopt;
    // Characters up to 0xff map to one Latin-1 byte each, so the character count checked above
    // equals the label's byte count on the wire.
    for (const QChar c : label)
      if (c.unicode() > 0xff)
        return std::nullopt;
    out.append(char(label.size()));
    out.append(label.toLatin1());
  }
  out.append('\0');
  putU16(out, 1); // A
  putU16(out, 1); // IN
  return out;
}

std::optional<double> dnsQuery(const Resolver& resolver, const QString& name, int timeoutMs) {
  // A fresh 16-bit id per query; only a datagram echoing it in its first two bytes is taken as the
  // answer.
  const quint16 id = quint16(QRandomGenerator::system()->generate() & 0xffff);
  const std::optional<QByteArray> query = dnsQueryMessage(name, id);
  if (!query)
    throw std::invalid_argument("nome DNS inválido");
  const QHostAddress target(resolver.ip);
  if (target.isNull() || resolver.port == 0)
    throw std::invalid_argument("endereço do servidor DNS inválido");

  QUdpSocket socket;
  const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
  // Port 0 lets the system choose a free local port; the socket's family follows the resolver's
  // address.
  if (!socket.bind(v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0))
    return std::nullopt;
  // Started before the send, so the result covers the whole round trip.
  QElapsedTimer clock;
  clock.start();
  if (socket.writeDatagram(*query, target, resolver.port) != query->size())
    return std::nullopt;

  // Only the first two bytes are examined, so a reply cut short by this buffer still counts.
  char buffer[1500];
  while (clock.elapsed() < timeoutMs) {
    if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(int(timeoutMs - clock.elapsed()))) {
      // A time-out ends the wait; any other socket error leaves nothing to read.
      if (socket.error() == QAbstractSocket::SocketTimeoutError || !socket.isValid())
        break;
      continue;
    }
    while (socket.hasPendingDatagrams()) {
      QHostAddress from;
      quint16 fromPort = 0;
      const qint64 n = socket.readDatagram(buffer, sizeof buffer, &from, &fromPort);
      // Only the resolver's reply to this query counts; what else arrives
      // on the port (strays, spoofs, truncated bytes) is dropped unread.
      if (n < 2 || fromPort != resolver.port || !from.isEqual(target, QHostAddress::TolerantConversion))
        continue;
      if (quint16((quint8(buffer[0]) << 8) | quint8(buffer[1])) == id)
        return double(clock.nsecsElapsed()) / 1e6;
    }
  }
  return std::nullopt;
}

std::optional<double> medianMs(std::vector<double> times) {
  if (times.empty())
    return std::nullopt;
  std::sort(times.begin(), times.end());
  // For an even count this is the upper middle: 10, 20, 30, 40 gives index 2, which is 30 ms.
  return times[times.size() / 2];
}

QVariantList benchmarkResolvers(const std::vector<Resolver>& resolvers, int timeoutMs) {
  QVariantList entries;
  for (const Resolver& resolver : resolvers) {
    int sent = 0;
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      for (const QString& name : testNames()) {
        // Three rounds of three names make 9 queries per resolver; 6 answers give a loss of 1 -
        // 6/9, about 0.33. A resolver with an unusable address makes dnsQuery throw, and that
        // exception leaves this function.
        ++sent;
        if (const std::optional<double> ms = dnsQuery(resolver, name, timeoutMs))
          times.push_back(*ms);
      }
    }
    const std::optional<double> median = medianMs(times);
    entries << QVariantMap{{"name", displayName(resolver.name)},
                           {"ip", resolver.ip},
                           {"median_ms", median ? QVariant(*median) : QVariant()},
                           {"loss", 1.0 - double(times.size()) / double(sent)}};
  }
  rankBenchmark(entries);
  return entries;
}

void rankBenchmark(QVariantList& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const QVariant& a, const QVariant& b) {
    const QVariant ma = a.toMap().value("median_ms"), mb = b.toMap().value("median_ms");
    // When a median is missing, a sorts first only if it has one and b does not. Two missing
    // medians compare equal, so stable_sort keeps their order.
    if (ma.isNull() || mb.isNull())
      return !ma.isNull() && mb.isNull();
    return ma.toDouble() < mb.toDouble();
  });
}

} // namespace tw::diag
