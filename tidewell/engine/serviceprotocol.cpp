/*
 * Encodes and decodes the messages exchanged with the service: each is a compact JSON object
 * behind a four-byte big-endian length. The encode functions write settings and game tables; the
 * decode functions rebuild them from input they cannot rely on and reject the whole message on any
 * field of wrong type, out of range or above a k-limit, so a caller gets either a fully checked
 * value or nullopt. Relays travel as "host:port" strings, link figures as [rtt|null, loss, jitter]
 * arrays and sockets as five-number arrays.
 */
#include "serviceprotocol.h"

#include "fec.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace tw::service {

namespace {

// Byte count of the length prefix in front of each JSON body.
constexpr qsizetype kPrefix = 4;

// Accepts only ASCII letters and digits plus '.', '-' and ':', up to kMaxHostLength characters, so
// a host with '|', spaces or non-ASCII letters is refused.
bool plainHost(const QString& host) {
  if (host.isEmpty() || host.size() > kMaxHostLength)
    return false;
  for (const QChar c : host)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'-' && c != u':')
      return false;
  return true;
}

std::optional<Relay> relayOf(const QJsonValue& v) {
  if (!v.isString())
    return std::nullopt;
  const Relay r = Relay::fromKey(v.toString());
  if (!plainHost(r.host) || r.port == 0)
    return std::nullopt;
  return r;
}

QJsonArray linkJson(const LinkStats& l) {
  // An rtt that is infinite or NaN is written as null, which JSON can hold; linkOf reads null back
  // as kInf.
  return QJsonArray{std::isfinite(l.rtt) ? QJsonValue(l.rtt) : QJsonValue(), l.loss, l.jitter};
}

// [rtt|null, loss, jitter] from index `at` of the array.
std::optional<LinkStats> linkOf(const QJsonArray& a, qsizetype at) {
  // The array must end right after the three figures: client entries start at 0 (length 3), relay
  // entries at 2 after the two relays (length 5).
  if (a.size() != at + 3)
    return std::nullopt;
  LinkStats l;
  const QJsonValue rtt = a.at(at);
  if (rtt.isNull())
    l.rtt = kInf;
  else if (rtt.isDouble() && std::isfinite(rtt.toDouble()) && rtt.toDouble() >= 0)
    l.rtt = rtt.toDouble();
  else
    return std::nullopt;
  if (!a.at(at + 1).isDouble() || !a.at(at + 2).isDouble())
    return std::nullopt;
  l.loss = a.at(at + 1).toDouble();
  l.jitter = a.at(at + 2).toDouble();
  // The negated comparisons also refuse NaN; loss must lie in 0..1 and jitter be finite and
  // non-negative.
  if (!(l.loss >= 0 && l.loss <= 1) || !(l.jitter >= 0 && std::isfinite(l.jitter)))
    return std::nullopt;
  return l;
}

} // namespace

// Example: {"type":"x"} compacts to 12 bytes, so the prefix is 00 00 00 0C followed by those 12
// bytes.
QByteArray frame(const QJsonObject& message) {
  const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
  QByteArray out(kPrefix, Qt::Uninitialized);
  qToBigEndian(quint32(body.size()), out.data());
  return out + body;
}

// Takes at most one frame off the front of buffer. The length is checked before waiting for the
// body, so a bad prefix cannot make the reader collect up to 4 GiB.
Take takeFrame(QByteArray& buffer, QJsonObject& message) {
  if (buffer.size() < kPrefix)
    return Take::Incomplete;
  const quint32 length = qFromBigEndian<quint32>(buffer.constData());
  if (length > quint32(kMaxMessage))
    return Take::Bad;
  if (buffer.size() < kPrefix + qsizetype(length))
    return Take::Incomplete;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(buffer.mid(kPrefix, length), &error);
  // The body is removed even when it fails to parse; the caller stops reading on Bad anyway.
  buffer.remove(0, kPrefix + length);
  if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("type").isString())
    return Take::Bad;
  message = doc.object();
  return Take::Message;
}

// The key travels as base64, uid and exp as JSON numbers; decodeSettings accepts them only as
// whole values in 0..4294967295. Relay links are flattened to [from, to, rtt, loss, jitter].
QJsonObject encodeSettings(const PacketPath::Settings& s) {
  const auto key = s.credential.key();
  QJsonObject credential{
      {"key", QString::fromLatin1(
                  QByteArray(reinterpret_cast<const char*>(key.data()), qsizetype(key.size())).toBase64())},
      {"uid", double(s.credential.uid())},
      {"exp", double(s.credential.exp())},
      {"encrypt", s.credential.encrypt()},
  };
  QJsonArray relays;
  for (const Relay& r : s.relays)
    relays.append(r.toString());
  QJsonObject ids;
  for (auto it = s.serverIds.cbegin(); it != s.serverIds.cend(); ++it)
    ids.insert(it.key(), it.value());
  QJsonObject client;
  for (const auto& [relay, link] : s.measured.clientLinks)
    client.insert(relay.toString(), linkJson(link));
  QJsonArray relayLinks;
  for (const auto& [pair, link] : s.measured.relayLinks) {
    QJsonArray entry{pair.first.toString(), pair.second.toString()};
    for (const QJsonValue& v : linkJson(link))
      entry.append(v);
    relayLinks.append(entry);
  }
  QJsonObject m{
      {"type", "settings"},
      {"credential", credential},
      {"relays", relays},
      {"multipath", s.multipath},
      {"loss_protection", s.lossProtection},
      {"alternate_address", s.alternateAddress},
      {"server_matrix", s.serverMatrix},
      {"server_ids", ids},
      {"measured", QJsonObject{{"client", client}, {"relay", relayLinks}}},
  };
  // Left out when unset; decodeSettings treats absence as no TCP relay.
  if (s.tcpRelay)
    m.insert("tcp_relay", s.tcpRelay->toString());
  return m;
}

// Every field is required except tcp_relay, and any failure rejects the whole message.
std::optional<PacketPath::Settings> decodeSettings(const QJsonObject& m) {
  PacketPath::Settings s;
  const QJsonObject c = m.value("credential").toObject();
  const QJsonValue uid = c.value("uid"), exp = c.value("exp");
  if (!c.value("key").isString() || !uid.isDouble() || !exp.isDouble() || !c.value("encrypt").isBool())
    return std::nullopt;
  // Strict base64: an invalid character aborts decoding instead of being skipped.
  const auto key = QByteArray::fromBase64Encoding(c.value("key").toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
  const double u = uid.toDouble(), e = exp.toDouble();
  // uid and exp must be whole numbers that fit 32 bits before the narrowing casts below.
  if (!key || key.decoded.size() > kMaxKeyBytes || !(u >= 0 && u <= 4294967295.0) ||
      !(e >= 0 && e <= 4294967295.0) || u != std::floor(u) || e != std::floor(e))
    return std::nullopt;
  s.credential = RelayCredential(std::span(reinterpret_cast<const std::uint8_t*>(key.decoded.constData()),
                                           std::size_t(key.decoded.size())),
                                 std::uint32_t(u), std::uint32_t(e), c.value("encrypt").toBool());

  const QJsonArray relays = m.value("relays").toArray();
  // The isArray check matters: toArray on a non-array gives an empty array, which would otherwise
  // pass as no relays.
  if (!m.value("relays").isArray() || relays.size() > kMaxRelays)
    return std::nullopt;
  for (const QJsonValue& v : relays) {
    const auto r = relayOf(v);
    if (!r)
      return std::nullopt;
    s.relays.append(*r);
  }
  const QJsonValue multipath = m.value("multipath"), loss = m.value("loss_protection"),
                   alt = m.value("alternate_address");
  if (!multipath.isBool() || !loss.isDouble() || !alt.isString())
    return std::nullopt;
  s.multipath = multipath.toBool();
  const double group = loss.toDouble();
  // The group size must be a whole number from 0 to fec::kMaxData.
  if (!(group >= 0 && group <= fec::kMaxData) || group != std::floor(group))
    return std::nullopt;
  s.lossProtection = int(group);
  // A local address to send from: an IPv4 address and nothing else.
  s.alternateAddress = alt.toString();
  if (!s.alternateAddress.isEmpty()) {
    QHostAddress a;
    // Dotted decimal as written, nothing the parser would also take ("127.1").
    if (s.alternateAddress.size() > 15 || !a.setAddress(s.alternateAddress) ||
        a.protocol() != QAbstractSocket::IPv4Protocol || a.toString() != s.alternateAddress)
      return std::nullopt;
  }
  // Same reason as for relays: a missing or wrong-typed value would otherwise turn into an empty
  // object.
  if (!m.value("server_matrix").isObject() || !m.value("server_ids").isObject())
    return std::nullopt;
  // Passed through as it stands, with no check beyond being an object.
  s.serverMatrix = m.value("server_matrix").toObject();
  const QJsonObject ids = m.value("server_ids").toObject();
  for (auto it = ids.constBegin(); it != ids.constEnd(); ++it) {
    // Each id must equal its int conversion: 3 passes, while 3.5 or a value beyond int range
    // converts to 0 and fails.
    if (!it.value().isDouble() || it.value().toDouble() != it.value().toInt())
      return std::nullopt;
    s.serverIds.insert(it.key(), it.value().toInt());
  }
  const QJsonObject measured = m.value("measured").toObject();
  const QJsonObject client = measured.value("client").toObject();
  const QJsonArray relayLinks = measured.value("relay").toArray();
  // At most one client link per relay slot, kMaxRelays, and kMaxRelays squared relay-pair links.
  if (!measured.value("client").isObject() || !measured.value("relay").isArray() ||
      client.size() > kMaxRelays || relayLinks.size() > kMaxRelays * kMaxRelays)
    return std::nullopt;
  for (auto it = client.constBegin(); it != client.constEnd(); ++it) {
    const auto r = relayOf(it.key());
    const auto link = linkOf(it.value().toArray(), 0);
    if (!r || !link)
      return std::nullopt;
    // Keys of a JSON object are unique, so each client relay is set once.
    s.measured.clientLinks[*r] = *link;
  }
  // A non-array entry becomes an empty array whose at() values are undefined, which relayOf
  // refuses.
  for (const QJsonValue& v : relayLinks) {
    const QJsonArray a = v.toArray();
    const auto from = relayOf(a.at(0)), to = relayOf(a.at(1));
    const auto link = linkOf(a, 2);
    if (!from || !to || !link)
      return std::nullopt;
    // A pair listed twice keeps the later entry.
    s.measured.relayLinks[{*from, *to}] = *link;
  }
  // Absent leaves tcpRelay unset; present but not a valid relay rejects the message.
  if (m.contains("tcp_relay")) {
    const auto r = relayOf(m.value("tcp_relay"));
    if (!r)
      return std::nullopt;
    s.tcpRelay = *r;
  }
  return s;
}

// One to kMaxGames names, each non-empty, within kMaxNameLength, without '/' or NUL. Names are
// stored lower-cased, so "Game.EXE" and "game.exe" collapse into one entry.
std::optional<QSet<QString>> decodeGames(const QJsonArray& games) {
  if (games.isEmpty() || games.size() > kMaxGames)
    return std::nullopt;
  QSet<QString> out;
  for (const QJsonValue& v : games) {
    const QString name = v.toString();
    if (!v.isString() || name.isEmpty() || name.size() > kMaxNameLength || name.contains(u'/') ||
        name.contains(QChar(0)))
      return std::nullopt;
    out.insert(name.toLower());
  }
  return out;
}

namespace {

QJsonArray socketsJson(const std::vector<os::SocketEntry>& sockets) {
  QJsonArray out;
  // Each socket as [local addr, local port, remote addr, remote port, pid]; 32-bit addresses and
  // pids fit exactly in a JSON double.
  for (const os::SocketEntry& s : sockets)
    out.append(
        QJsonArray{double(s.local.addr), s.local.port, double(s.remote.addr), s.remote.port, double(s.pid)});
  return out;
}

bool whole(const QJsonValue& v, double max) {
  const double d = v.toDouble(-1);
  return v.isDouble() && d >= 0 && d <= max && d == std::floor(d);
}

std::optional<std::vector<os::SocketEntry>> socketsOf(const QJsonValue& v) {
  if (!v.isArray() || v.toArray().size() > kMaxTableEntries)
    return std::nullopt;
  std::vector<os::SocketEntry> out;
  for (const QJsonValue& e : v.toArray()) {
    const QJsonArray a = e.toArray();
    // pid 0 is refused; collectGameTables never sends sockets with pid 0.
    if (a.size() != 5 || !whole(a[0], 4294967295.0) || !whole(a[1], 65535) || !whole(a[2], 4294967295.0) ||
        !whole(a[3], 65535) || !whole(a[4], 4294967295.0) || a[4].toDouble() == 0)
      return std::nullopt;
    os::SocketEntry s;
    s.local = {std::uint32_t(a[0].toDouble()), std::uint16_t(a[1].toInt())};
    s.remote = {std::uint32_t(a[2].toDouble()), std::uint16_t(a[3].toInt())};
    s.pid = std::uint32_t(a[4].toDouble());
    out.push_back(s);
  }
  return out;
}

} // namespace

QJsonObject encodeTables(const GameTables& t) {
  QJsonArray processes;
  for (const os::ProcessInfo& p : t.processes)
    processes.append(QJsonArray{double(p.pid), QString::fromStdString(p.name)});
  return {
      {"type", "tables"}, {"processes", processes}, {"udp", socketsJson(t.udp)}, {"tcp", socketsJson(t.tcp)}};
}

// Each process is [pid, name], with a whole, non-zero 32-bit pid and a string name within
// kMaxNameLength.
std::optional<GameTables> decodeTables(const QJsonObject& m) {
  GameTables t;
  const QJsonValue processes = m.value("processes");
  if (!processes.isArray() || processes.toArray().size() > kMaxTableEntries)
    return std::nullopt;
  for (const QJsonValue& e : processes.toArray()) {
    const QJsonArray a = e.toArray();
    // Read before the checks: on a short array at(1) is undefined and gives an empty name, and the
    // size check then refuses the entry.
    const QString name = a.at(1).toString();
    if (a.size() != 2 || !whole(a[0], 4294967295.0) || a[0].toDouble() == 0 || !a[1].isString() ||
        name.size() > kMaxNameLength)
      return std::nullopt;
    t.processes.push_back({std::uint32_t(a[0].toDouble()), name.toStdString()});
  }
  // Both socket lists are required arrays; either failing rejects the whole message.
  auto udp = socketsOf(m.value("udp")), tcp = socketsOf(m.value("tcp"));
  if (!udp || !tcp)
    return std::nullopt;
  t.udp = std::move(*udp);
  t.tcp = std::move(*tcp);
  return t;
}

} // namespace tw::service
