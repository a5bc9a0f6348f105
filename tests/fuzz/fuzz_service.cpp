// libFuzzer target for the engine service's local protocol: what any local
// user may send the privileged service. The bytes are taken as frames until
// one is incomplete or bad (as they come, and once more as the body of one
// frame so every input reaches the JSON decoders); each message goes to the
// settings and games decoders. Framing consumes exactly one frame per
// message and nothing of an incomplete one; what the decoders accept is in
// bounds, and accepted settings survive being encoded, framed and decoded
// again with every field equal.
#include "tests/service/settingsdiff.h"
#include "tidewell/engine/fec.h"
#include "tidewell/engine/serviceprotocol.h"

#include <QtEndian>

#include <algorithm>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace tw;
using namespace tw::service;

[[noreturn]] void fail(const char* what) {
  // stderr: unbuffered, so the line is in the log before the abort.
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkGames(const QJsonObject& message) {
  const auto games = decodeGames(message.value("games").toArray());
  if (!games)
    return;
  if (games->isEmpty() || games->size() > kMaxGames)
    fail("games: count out of bounds");
  for (const QString& name : *games)
    if (name.isEmpty() || name.size() > kMaxNameLength || name.contains(u'/') || name != name.toLower())
      fail("games: a name out of bounds or not lower-case");
}

void checkSettings(const QJsonObject& message) {
  const auto settings = decodeSettings(message);
  if (!settings)
    return;
  if (settings->relays.size() > kMaxRelays || settings->credential.key().size() > std::size_t(kMaxKeyBytes) ||
      settings->lossProtection < 0 || settings->lossProtection > fec::kMaxData ||
      settings->measured.clientLinks.size() > std::size_t(kMaxRelays))
    fail("settings: a field out of bounds");
  for (const Relay& r : settings->relays)
    if (r.port == 0 || r.host.isEmpty() || r.host.size() > kMaxHostLength)
      fail("settings: a relay out of bounds");

  QByteArray again = frame(encodeSettings(*settings));
  // Numbers may come back longer than they were written (1e9): only what
  // still fits a frame can go round.
  if (again.size() - 4 > kMaxMessage)
    return;
  QJsonObject reread;
  if (takeFrame(again, reread) != Take::Message || !again.isEmpty())
    fail("settings: the encoded settings do not frame");
  const auto back = decodeSettings(reread);
  if (!back)
    fail("settings: the encoded settings are refused");
  const auto differences = test::settingsDifferences(*back, *settings);
  if (!differences.empty())
    fail(differences.front());
}

bool sameSockets(const std::vector<os::SocketEntry>& a, const std::vector<os::SocketEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const os::SocketEntry& x, const os::SocketEntry& y) {
                      return x.local == y.local && x.remote == y.remote && x.pid == y.pid;
                    });
}

void checkTables(const QJsonObject& message) {
  const auto tables = decodeTables(message);
  if (!tables)
    return;
  if (tables->processes.size() > std::size_t(kMaxTableEntries) ||
      tables->udp.size() > std::size_t(kMaxTableEntries) ||
      tables->tcp.size() > std::size_t(kMaxTableEntries))
    fail("tables: too many entries");
  for (const os::ProcessInfo& p : tables->processes)
    if (p.pid == 0)
      fail("tables: a process without an id");
  QByteArray again = frame(encodeTables(*tables));
  if (again.size() - 4 > kMaxMessage)
    return;
  QJsonObject reread;
  if (takeFrame(again, reread) != Take::Message)
    fail("tables: the encoded tables do not frame");
  const auto back = decodeTables(reread);
  if (!back || back->processes.size() != tables->processes.size() || !sameSockets(back->udp, tables->udp) ||
      !sameSockets(back->tcp, tables->tcp))
    fail("tables: round trip");
  for (std::size_t i = 0; i < back->processes.size(); ++i)
    if (back->processes[i].pid != tables->processes[i].pid ||
        back->processes[i].name != tables->processes[i].name)
      fail("tables: round trip of a process");
}

void takeAll(QByteArray buffer) {
  for (;;) {
    const qsizetype before = buffer.size();
    const quint32 length = before >= 4 ? qFromBigEndian<quint32>(buffer.constData()) : 0;
    QJsonObject message;
    const Take take = takeFrame(buffer, message);
    if (take == Take::Bad)
      return;
    if (take == Take::Incomplete) {
      if (buffer.size() != before)
        fail("framing: an incomplete frame was consumed");
      return;
    }
    if (length > quint32(kMaxMessage) || before - buffer.size() != qsizetype(length) + 4)
      fail("framing: a message did not consume exactly its frame");
    if (!message.value("type").isString())
      fail("framing: a message without a string type");
    checkGames(message);
    checkSettings(message);
    checkTables(message);
    checkTables(message.value("tables").toObject());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > std::size_t(kMaxMessage))
    return 0;
  const QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
  takeAll(in);
  QByteArray framed(4, Qt::Uninitialized);
  qToBigEndian(quint32(size), framed.data());
  takeAll(framed + in);
  return 0;
}
