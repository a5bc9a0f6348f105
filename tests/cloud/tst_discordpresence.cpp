// Rich presence against a fake Discord: a local socket server in a temporary
// folder that stands for $XDG_RUNTIME_DIR, which reads every frame strictly
// (header, length, compact JSON, the keys and types each opcode carries),
// records it, and answers like the desktop client (READY, an error, a ping,
// a close, a frame cut in pieces or one with an absurd length).
#include "tidewell/cloud/discordpresence.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

using namespace tw;

namespace {

// Opcodes of the IPC frame header. From the client, check_ accepts only handshake, frame and
// close, and skips pong; ping is sent only by the fake, so a ping from the client lands in the
// default case as a violation.
constexpr quint32 kHandshake = 0, kFrame = 1, kClose = 2, kPing = 3, kPong = 4;
// Recorded when the client hangs up.
constexpr quint32 kHangUp = 0xffffffff;

// A frame is an 8-byte header (opcode, then payload length, both little-endian 32-bit) followed by
// the payload; opcode 1 with a 10-byte payload gives 18 bytes. read_ takes frames apart by the
// same layout.
QByteArray encode(quint32 opcode, const QByteArray& payload) {
  QByteArray header(8, '\0');
  qToLittleEndian<quint32>(opcode, header.data());
  qToLittleEndian<quint32>(static_cast<quint32>(payload.size()), header.data() + 4);
  return header + payload;
}

// The READY dispatch the tests send to make the presence go live.
QByteArray readyPayload() {
  return R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.discordapp.com"},)"
         R"("user":{"id":"1","username":"jogador"}},"evt":"READY","nonce":null})";
}

// Outside strings, compact JSON has no whitespace at all.
bool isCompact(const QByteArray& json) {
  // escaped marks a backslash just seen inside a string, so an escaped quote does not end the
  // string; whitespace inside strings is allowed.
  bool inString = false, escaped = false;
  for (const char c : json) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // Any whitespace outside a string fails the check; {"a": 1} fails on the space after the
      // colon.
      return false;
    }
  }
  return true;
}

// Sorting lets a comparison with a sorted literal such as {"args", "cmd", "nonce"} check the exact
// key set whatever order the JSON had; the literals must be written sorted.
QStringList keysOf(const QJsonObject& o) {
  QStringList k = o.keys();
  k.sort();
  return k;
}

// JSON numbers are doubles here; the value counts as an integer only when converting it to an
// integer and back gives the same double, so 1 passes and 1.5 fails.
bool isInteger(const QJsonValue& v) {
  return v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger());
}

// One record per frame or hang-up, in the order they arrived.
struct Received {
  int connection = 0; // 1, 2, … in the order they were accepted
  quint32 opcode = 0;
  // The raw payload, as sent, so byte-exact echoes can be compared.
  QByteArray payload;
  // Filled by check_ only when the payload parsed as a JSON object; empty otherwise.
  QJsonObject json;
};

// The desktop client's side of the IPC. Every frame a client sends is checked
// against what Discord accepts; anything else lands in `violations`.
class FakeDiscord : public QObject {
public:
  // Frames from all connections in arrival order, with a kHangUp entry when a connection drops;
  // tests read both counts and order from it.
  QList<Received> received;
  // cleanup fails the test when this is not empty, whatever the test itself checked.
  QStringList violations;

  // Aborting here, after the sockets are disconnected from this object, records no hang-up while
  // the fake is being destroyed.
  ~FakeDiscord() override { stop(); }

  // removeServer clears a socket file left at the path, and closing first lets a stopped fake
  // listen again, as reconnectsWhenDiscordReturns does; UniqueConnection keeps the repeated listen
  // from connecting accept_ a second time.
  bool listen(const QString& path) {
    QLocalServer::removeServer(path);
    m_server.close();
    if (!m_server.listen(path))
      return false;
    connect(&m_server, &QLocalServer::newConnection, this, &FakeDiscord::accept_, Qt::UniqueConnection);
    return true;
  }

  // Discord quits: the socket goes and every connection with it.
  void stop() {
    // Disconnecting each socket from this object before aborting it means the stop adds no kHangUp
    // entry and no mid-frame violation.
    m_server.close();
    // m_connections is kept, so connections() still counts the aborted ones and the next accepted
    // connection gets the next id.
    for (auto& c : m_connections) {
      c->socket->disconnect(this);
      c->socket->abort();
    }
  }

  // Every connection ever accepted, including ones that have since gone.
  int connections() const { return static_cast<int>(m_connections.size()); }

  QList<Received> ofOpcode(quint32 opcode) const {
    QList<Received> out;
    for (const auto& r : received)
      if (r.opcode == opcode)
        out << r;
    return out;
  }

  // To the newest connection.
  void sendRaw(const QByteArray& bytes) {
    // Needs at least one accepted connection; tests call it only after connectTo has seen a
    // handshake.
    QLocalSocket* s = m_connections.back()->socket;
    s->write(bytes);
    s->flush();
  }
  void send(quint32 opcode, const QByteArray& payload) { sendRaw(encode(opcode, payload)); }
  void ready() { send(kFrame, readyPayload()); }

private:
  // buffer holds bytes of a frame not yet complete; handshaken is set by the first handshake
  // frame.
  struct Connection {
    int id = 0;
    QLocalSocket* socket = nullptr;
    QByteArray buffer;
    bool handshaken = false;
  };

  // Ids follow the count before insertion, so they run 1, 2, 3; the shared pointer captured by
  // both lambdas keeps the Connection alive as long as its signals can fire.
  void accept_() {
    while (QLocalSocket* s = m_server.nextPendingConnection()) {
      auto c = std::make_shared<Connection>();
      c->id = connections() + 1;
      c->socket = s;
      m_connections.push_back(c);
      connect(s, &QLocalSocket::readyRead, this, [this, c] { read_(*c); });
      // Reading once more on disconnect records any frames that arrived just before the hang-up
      // ahead of the kHangUp entry; bytes still buffered after that are a partial frame.
      connect(s, &QLocalSocket::disconnected, this, [this, c] {
        read_(*c);
        if (!c->buffer.isEmpty())
          violations << QStringLiteral("connection %1 hung up in the middle of a frame").arg(c->id);
        received << Received{c->id, kHangUp, {}, {}};
      });
    }
  }

  // Extracts as many whole frames as the buffer holds and leaves a partial one for the next
  // readyRead.
  void read_(Connection& c) {
    c.buffer += c.socket->readAll();
    while (c.buffer.size() >= 8) {
      const auto opcode = qFromLittleEndian<quint32>(c.buffer.constData());
      const auto length = qFromLittleEndian<quint32>(c.buffer.constData() + 4);
      // A length above 1 MiB is a violation; the buffer is dropped so no later bytes are read as
      // part of it, but the connection stays open.
      if (length > 1024 * 1024) {
        violations << QStringLiteral("frame of %1 bytes").arg(length);
        c.buffer.clear();
        return;
      }
      // Waits for the rest: a header announcing 100 bytes with 50 of them here gives 58 buffered,
      // below 108.
      if (c.buffer.size() < 8 + qsizetype(length))
        return;
      Received r{c.id, opcode, c.buffer.mid(8, length), {}};
      c.buffer.remove(0, 8 + length);
      // check_ runs before the record is appended because it fills r.json.
      check_(c, r);
      received << r;
    }
  }

  void fail_(const Received& r, const QString& why) {
    violations << QStringLiteral("connection %1, opcode %2: %3 in %4")
                      .arg(r.connection)
                      .arg(r.opcode)
                      .arg(why, QString::fromUtf8(r.payload));
  }

  // Every opcode except pong must carry a compact JSON object; each violation is recorded once and
  // the frame is still kept in received.
  void check_(Connection& c, Received& r) {
    // The pong is compared byte for byte by the test that sent the ping, so it is not parsed here.
    if (r.opcode == kPong)
      return; // the ping's bytes, whatever they were
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
      return fail_(r, QStringLiteral("not a JSON object"));
    if (!isCompact(r.payload))
      return fail_(r, QStringLiteral("not compact"));
    r.json = doc.object();
    const QJsonObject& o = r.json;
    switch (r.opcode) {
    case kHandshake:
      if (c.handshaken)
        return fail_(r, QStringLiteral("second handshake"));
      // Set before the content check, so a malformed handshake is reported once and does not also
      // turn the commands after it into violations.
      c.handshaken = true;
      // Exactly the keys client_id and v, with v the integer 1 and a non-empty string id.
      if (keysOf(o) != QStringList{"client_id", "v"} || !isInteger(o["v"]) || o["v"].toInteger() != 1 ||
          !o["client_id"].isString() || o["client_id"].toString().isEmpty())
        return fail_(r, QStringLiteral("bad handshake"));
      return;
    case kFrame:
      if (!c.handshaken)
        return fail_(r, QStringLiteral("command before the handshake"));
      return checkCommand_(r);
    case kClose:
      // A close from the client must be the empty object {}.
      if (!o.isEmpty())
        return fail_(r, QStringLiteral("close is {}"));
      return;
    default: return fail_(r, QStringLiteral("unexpected opcode"));
    }
  }

  // Frames must be SET_ACTIVITY commands with exactly args, cmd and nonce; the nonce must be a
  // lowercase hyphenated UUID without braces, and pid a positive integer.
  void checkCommand_(const Received& r) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QJsonObject& o = r.json;
    if (keysOf(o) != QStringList{"args", "cmd", "nonce"} || o["cmd"] != QStringLiteral("SET_ACTIVITY"))
      return fail_(r, QStringLiteral("not a SET_ACTIVITY command"));
    if (!uuid.match(o["nonce"].toString()).hasMatch())
      return fail_(r, QStringLiteral("nonce is not a bare UUID"));
    const QJsonObject args = o["args"].toObject();
    if (keysOf(args) != QStringList{"activity", "pid"} || !isInteger(args["pid"]) ||
        args["pid"].toInteger() <= 0)
      return fail_(r, QStringLiteral("bad args"));
    const QJsonValue activity = args["activity"];
    // A null activity is a clear and needs nothing more.
    if (activity.isNull())
      return;
    const QJsonObject a = activity.toObject();
    const QStringList allowed{"assets", "buttons", "details", "instance", "state", "timestamps"};
    for (const QString& k : a.keys())
      if (!allowed.contains(k))
        return fail_(r, QStringLiteral("unknown activity key ") + k);
    // details is required and states are limited to 1..128 characters, counted in UTF-16 units by
    // QString::size.
    if (!a["details"].isString() || a["details"].toString().isEmpty() || a["details"].toString().size() > 128)
      return fail_(r, QStringLiteral("bad details"));
    if (a.contains("state") &&
        (!a["state"].isString() || a["state"].toString().isEmpty() || a["state"].toString().size() > 128))
      return fail_(r, QStringLiteral("bad state"));
    if (a.contains("timestamps")) {
      const QJsonObject t = a["timestamps"].toObject();
      // timestamps may only hold start, a positive integer.
      if (keysOf(t) != QStringList{"start"} || !isInteger(t["start"]) || t["start"].toInteger() <= 0)
        return fail_(r, QStringLiteral("bad timestamps"));
    }
    // instance, assets with both string fields, and one or two buttons with an https url are
    // required on every activity.
    if (!a["instance"].isBool())
      return fail_(r, QStringLiteral("instance is a boolean"));
    const QJsonObject assets = a["assets"].toObject();
    if (keysOf(assets) != QStringList{"large_image", "large_text"} || !assets["large_image"].isString() ||
        !assets["large_text"].isString())
      return fail_(r, QStringLiteral("bad assets"));
    const QJsonArray buttons = a["buttons"].toArray();
    if (buttons.isEmpty() || buttons.size() > 2)
      return fail_(r, QStringLiteral("one or two buttons"));
    for (const auto& b : buttons) {
      const QJsonObject button = b.toObject();
      if (keysOf(button) != QStringList{"label", "url"} || !button["label"].isString() ||
          !button["url"].toString().startsWith(QStringLiteral("https://")))
        return fail_(r, QStringLiteral("bad button"));
    }
  }

  QLocalServer m_server;
  std::vector<std::shared_ptr<Connection>> m_connections;
};

// What the presence logs, "level area: message", next to Qt Test's own
// handling of it.
QStringList g_logged;
// captureLog passes every message on to it, so Qt Test keeps its own handling.
QtMessageHandler g_previousHandler = nullptr;

// Keeps only the discord category, prefixed with WRN, INF or OTHER and a space, the form loggedAt
// strips.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (context.category && qstrcmp(context.category, "discord") == 0)
    g_logged << QStringLiteral("%1 discord: %2")
                    .arg(type == QtWarningMsg ? QStringLiteral("WRN")
                         : type == QtInfoMsg  ? QStringLiteral("INF")
                                              : QStringLiteral("OTHER"),
                         message);
  if (g_previousHandler)
    g_previousHandler(type, context, message);
}

// Warnings of failed rounds only: the 1st, 17th, 33rd … in a row.
bool onlyEverySixteenthFailure(const QStringList& warnings) {
  // The i-th warning must carry the count 16·i+1: the first says x1, the second x17, the third
  // x33; an empty list passes, so callers check for warnings separately.
  for (int i = 0; i < warnings.size(); ++i)
    if (warnings.at(i) !=
        QStringLiteral("discord: no ipc pipe answered (x%1) — Discord desktop running?").arg(16 * i + 1))
      return false;
  return true;
}

// Returns matching lines with the level and its space removed, leaving "discord: …".
QStringList loggedAt(const QString& level) {
  QStringList out;
  for (const auto& line : g_logged)
    if (line.startsWith(level + QLatin1Char(' ')))
      out << line.mid(level.size() + 1);
  return out;
}

// The activity the presence must send, built here from the documented shape.
QJsonValue expectedActivity(const QString& details, const QString& state, qint64 start) {
  // Empty details mean a null activity, the same form a clear takes; texts are cut to 128
  // characters, and state and timestamps appear only when given, so start 0 leaves timestamps out.
  if (details.isEmpty())
    return QJsonValue::Null;
  QJsonObject a{
      {"details", details.left(128)},
      {"instance", false},
      {"assets", QJsonObject{{"large_image", "logo"}, {"large_text", "Tidewell"}}},
      {"buttons", QJsonArray{QJsonObject{{"label", "Baixar Tidewell"}, {"url", "https://tidewell.gg"}}}},
  };
  if (!state.isEmpty())
    a["state"] = state.left(128);
  if (start > 0)
    a["timestamps"] = QJsonObject{{"start", start}};
  return a;
}

QJsonValue activityOf(const Received& r) {
  return r.json["args"].toObject()["activity"];
}

} // namespace

// Each test gets a new temporary folder as XDG_RUNTIME_DIR and a new fake; cleanup turns any
// protocol violation into a failure.
class TestDiscordPresence : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  std::unique_ptr<FakeDiscord> m_fake;

  QString runtimePath(const QString& relative) const { return m_dir->filePath(relative); }

  // Enabled with a client id; waits for its handshake on the fake.
  void connectTo(DiscordPresence& p, const QString& clientId = QStringLiteral("1234567890")) {
    // Waits for exactly one handshake on the fake.
    p.setClientId(clientId);
    p.setEnabled(true);
    QTRY_COMPARE(m_fake->ofOpcode(kHandshake).size(), 1);
  }

  // Connected, READY answered, the first activity received.
  void goLive(DiscordPresence& p) {
    connectTo(p);
    // A failed QTRY inside a helper returns only from the helper, so the check stops the rest of
    // it.
    if (QTest::currentTestFailed())
      return;
    m_fake->ready();
    QTRY_VERIFY(p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 1);
  }

  // Everything the presence sent before now has arrived: a ping's pong comes
  // after it on the same stream.
  void roundTrip(const QByteArray& tag) {
    // The pong follows every frame the presence sent before it on the same stream, so a count
    // taken after it is final; tests use this to show something was not sent.
    const auto before = m_fake->ofOpcode(kPong).size();
    m_fake->send(kPing, "{\"tag\":\"" + tag + "\"}");
    QTRY_COMPARE(m_fake->ofOpcode(kPong).size(), before + 1);
  }

private slots:
  void initTestCase() { g_previousHandler = qInstallMessageHandler(captureLog); }
  void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Set before any DiscordPresence in the test is created, so each one looks in this test's
    // folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path()));
    m_fake = std::make_unique<FakeDiscord>();
    g_logged.clear();
  }

  // Violations are copied before the fake is destroyed, and the fake goes before the folder so its
  // socket is closed before the folder is removed.
  void cleanup() {
    const QStringList violations = m_fake->violations;
    m_fake.reset();
    m_dir.reset();
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(QLatin1Char('\n'))));
  }

  void nothingConnectsWithoutClientIdOrWhileOff_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("clientId");
    QTest::newRow("switched on without a client id") << true << QString();
    QTest::newRow("client id but switched off") << false << QStringLiteral("555");
  }
  void nothingConnectsWithoutClientIdOrWhileOff() {
    QFETCH(bool, enabled);
    QFETCH(QString, clientId);
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    // A short interval means a connection would come quickly if one were going to.
    p.setReconnectIntervalMs(5);
    p.setClientId(clientId);
    p.setEnabled(enabled);
    p.setActivity(QStringLiteral("Jogando"), QStringLiteral("Rota"), 1700000000);
    QVERIFY(!p.isLive());

    // Supplying what was missing connects, and that is the first connection.
    if (enabled)
      p.setClientId(QStringLiteral("777"));
    else
      p.setEnabled(true);
    // Supplying the missing part gives a single connection whose first frame is the handshake.
    QTRY_COMPARE(m_fake->ofOpcode(kHandshake).size(), 1);
    QCOMPARE(m_fake->connections(), 1);
    QCOMPARE(m_fake->received.first().opcode, kHandshake);
    // With the presence on, 777 replaces the empty id; switched off, it keeps 555.
    QCOMPARE(m_fake->received.first().json["client_id"].toString(), enabled ? "777" : clientId);
  }

  void handshakeThenActivity_data() {
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("state");
    QTest::addColumn<qint64>("start");
    QTest::newRow("every field") << QStringLiteral("Jogando Counter-Strike 2")
                                 << QStringLiteral("Rota: São Paulo → Frankfurt") << qint64(1700000000);
    QTest::newRow("no details: no activity") << QString() << QStringLiteral("Rota") << qint64(1700000000);
    QTest::newRow("no state, no start") << QStringLiteral("No menu") << QString() << qint64(0);
    // 200 and 129 characters are both expected cut to 128; 1 is the smallest start that is kept.
    QTest::newRow("texts cut at 128")
        << QString(200, QLatin1Char('d')) << QString(129, QLatin1Char('s')) << qint64(1);
  }
  void handshakeThenActivity() {
    QFETCH(QString, details);
    QFETCH(QString, state);
    QFETCH(qint64, start);
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    QSignalSpy live(&p, &DiscordPresence::liveChanged);
    // Set before connecting; it has to go out only after READY.
    p.setActivity(details, state, start);
    connectTo(p, QStringLiteral("998877665544"));
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(m_fake->received.first().json,
             (QJsonObject{{"v", 1}, {"client_id", QStringLiteral("998877665544")}}));
    QVERIFY(!p.isLive()); // not before Discord answered
    QCOMPARE(live.count(), 0);

    m_fake->ready();
    QTRY_VERIFY(p.isLive());
    QCOMPARE(live.count(), 1);
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 1);
    const Received sent = m_fake->ofOpcode(kFrame).first();
    // The pid sent is this test process's own.
    QCOMPARE(sent.json["args"].toObject()["pid"].toInteger(), QCoreApplication::applicationPid());
    QCOMPARE(activityOf(sent), expectedActivity(details, state, start));

    // A clear goes out at once, with a nonce of its own.
    p.clearActivity();
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 2);
    const Received cleared = m_fake->ofOpcode(kFrame).at(1);
    QVERIFY(activityOf(cleared).isNull());
    // The clear is a second frame with a null activity.
    QVERIFY(cleared.json["nonce"] != sent.json["nonce"]);
  }

  void updatesAtMostEveryTwelveSeconds() {
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    // The fake clock in milliseconds; p is declared after it and so destroyed first.
    qint64 now = 1700000000000;
    DiscordPresence p;
    p.setClock([&now] { return now; });
    goLive(p); // sends the empty presence at `now`
    if (QTest::currentTestFailed())
      return;

    // 12000 ms after the first send, A goes out at once: exactly twelve seconds is allowed.
    now += 12000;
    p.setActivity(QStringLiteral("A"), QStringLiteral("a"), 100);
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 2);
    QCOMPARE(activityOf(m_fake->ofOpcode(kFrame).last()), expectedActivity("A", "a", 100));

    // B comes 11999 ms after A, so it is held; the round trip proves it was not sent.
    now += 11999;
    p.setActivity(QStringLiteral("B"), QStringLiteral("b"), 200);
    roundTrip("after B");
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(m_fake->ofOpcode(kFrame).size(), 2); // B waited

    // Now 12000 ms after A; C is sent and replaces B, which never appears.
    now += 1;
    p.setActivity(QStringLiteral("C"), QStringLiteral("c"), 300);
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 3);
    QCOMPARE(activityOf(m_fake->ofOpcode(kFrame).last()), expectedActivity("C", "c", 300));

    // Clearing is not held back.
    p.clearActivity();
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 4);
    QVERIFY(activityOf(m_fake->ofOpcode(kFrame).last()).isNull());
  }

  void pingAnsweredBeforeAnythingElse() {
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    p.setActivity(QStringLiteral("Jogando"), QString(), 0);
    connectTo(p);
    if (QTest::currentTestFailed())
      return;
    // Not JSON Qt would write back the same way: the pong must echo bytes.
    const QByteArray ping = "{\"b\": 2, \"a\":\"\xc3\xa7\xe2\x86\x92\"}";
    // Ping and READY come in one write; the pong must be sent before the activity, three records
    // in all after the handshake.
    m_fake->sendRaw(encode(kPing, ping) + encode(kFrame, readyPayload()));
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 1);
    QCOMPARE(m_fake->received.size(), 3);
    QCOMPARE(m_fake->received.at(0).opcode, kHandshake);
    QCOMPARE(m_fake->received.at(1).opcode, kPong);
    QCOMPARE(m_fake->received.at(1).payload, ping);
    QCOMPARE(m_fake->received.at(2).opcode, kFrame);
    QVERIFY(p.isLive());
  }

  void frameSplitAcrossWrites_data() {
    QTest::addColumn<QList<int>>("cuts");
    // Cut offsets into the frame: 3 falls inside the 8-byte header, 8 right after it, 20 inside
    // the payload, and {5, 40} makes three pieces.
    QTest::newRow("inside the header") << QList<int>{3};
    QTest::newRow("header alone first") << QList<int>{8};
    QTest::newRow("inside the payload") << QList<int>{20};
    QTest::newRow("three pieces") << QList<int>{5, 40};
  }
  void frameSplitAcrossWrites() {
    QFETCH(QList<int>, cuts);
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    connectTo(p);
    if (QTest::currentTestFailed())
      return;
    // The presence's socket is its child; each piece is waited for on its readyRead, so the
    // presence has handled it and is still not live.
    auto* socket = p.findChild<QLocalSocket*>();
    QVERIFY(socket);
    QSignalSpy arrived(socket, &QLocalSocket::readyRead);

    const QByteArray frame = encode(kFrame, readyPayload());
    int from = 0;
    for (const int cut : cuts) {
      const auto seen = arrived.count();
      m_fake->sendRaw(frame.mid(from, cut - from));
      from = cut;
      QTRY_VERIFY(arrived.count() > seen); // handled, and it was not enough
      QVERIFY(!p.isLive());
    }
    m_fake->sendRaw(frame.mid(from));
    QTRY_VERIFY(p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 1);
  }

  void switchingOffSaysGoodbyeFirst_data() {
    QTest::addColumn<bool>("destroy");
    QTest::newRow("switched off") << false;
    QTest::newRow("destroyed") << true;
  }
  void switchingOffSaysGoodbyeFirst() {
    QFETCH(bool, destroy);
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    auto p = std::make_unique<DiscordPresence>();
    QSignalSpy live(p.get(), &DiscordPresence::liveChanged);
    goLive(*p);
    if (QTest::currentTestFailed())
      return;
    if (destroy) {
      // Destroying the presence must also send the close before hanging up.
      p.reset();
    } else {
      p->setEnabled(false);
      QVERIFY(!p->isLive());
      QVERIFY(!p->isEnabled());
      // Two changes: on at READY and off now.
      QCOMPARE(live.count(), 2);
    }
    QTRY_COMPARE(m_fake->ofOpcode(kHangUp).size(), 1);
    const auto& r = m_fake->received;
    // After the close's {} the connection is hung up, and nothing else was sent.
    QCOMPARE(r.size(), 4); // handshake, activity, close, hang-up
    QCOMPARE(r.at(2).opcode, kClose);
    QCOMPARE(r.at(2).payload, QByteArray("{}"));
    QCOMPARE(r.at(3).opcode, kHangUp);
  }

  void newClientIdNewHandshake() {
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    QSignalSpy live(&p, &DiscordPresence::liveChanged);
    p.setActivity(QStringLiteral("Jogando"), QStringLiteral("Rota"), 5);
    goLive(p);
    if (QTest::currentTestFailed())
      return;

    // A new id drops the live state and reconnects with a handshake on a second connection, while
    // the first is hung up.
    p.setClientId(QStringLiteral("2222"));
    QVERIFY(!p.isLive());
    QCOMPARE(live.count(), 2);
    QTRY_COMPARE(m_fake->ofOpcode(kHandshake).size(), 2);
    QCOMPARE(m_fake->connections(), 2);
    const Received second = m_fake->ofOpcode(kHandshake).last();
    QCOMPARE(second.connection, 2);
    QCOMPARE(second.json["client_id"].toString(), QStringLiteral("2222"));
    QTRY_COMPARE(m_fake->ofOpcode(kHangUp).size(), 1);
    QCOMPARE(m_fake->ofOpcode(kHangUp).first().connection, 1);

    m_fake->ready();
    QTRY_VERIFY(p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 2);
    QCOMPARE(m_fake->ofOpcode(kFrame).last().connection, 2);
    // After READY on the new connection, the activity set earlier is sent again there.
    QCOMPARE(activityOf(m_fake->ofOpcode(kFrame).last()), expectedActivity("Jogando", "Rota", 5));

    // The same id again changes nothing.
    p.setClientId(QStringLiteral("2222"));
    QVERIFY(p.isLive());
    roundTrip("same id");
    QCOMPARE(m_fake->connections(), 2);
    QCOMPARE(m_fake->ofOpcode(kHangUp).size(), 1);
  }

  void reconnectsWhenDiscordReturns() {
    const QString path = runtimePath("discord-ipc-0");
    QVERIFY(m_fake->listen(path));
    DiscordPresence p;
    p.setReconnectIntervalMs(20);
    goLive(p);
    if (QTest::currentTestFailed())
      return;

    // Aborts the connection and removes the listening socket, so later rounds find nobody.
    m_fake->stop();
    QTRY_VERIFY(!p.isLive());
    // Kept while nobody listens, sent once someone does.
    p.setActivity(QStringLiteral("Jogando Valorant"), QStringLiteral("Rota: Miami"), 1700000123);
    QTRY_VERIFY(!loggedAt("WRN").isEmpty()); // a round found nobody

    QVERIFY(m_fake->listen(path));
    // Two includes the first, aborted connection.
    QTRY_COMPARE(m_fake->connections(), 2);
    QTRY_COMPARE(m_fake->ofOpcode(kHandshake).size(), 2);
    QVERIFY(!p.isLive());
    m_fake->ready();
    QTRY_VERIFY(p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 2);
    const Received sent = m_fake->ofOpcode(kFrame).last();
    QCOMPARE(sent.connection, 2);
    QCOMPARE(activityOf(sent), expectedActivity("Jogando Valorant", "Rota: Miami", 1700000123));
    // Warnings during the outage also follow the 1st, 17th, 33rd pattern.
    QVERIFY2(onlyEverySixteenthFailure(loggedAt("WRN")), qPrintable(g_logged.join('\n')));
  }

  void quietWithoutDiscord() {
    DiscordPresence p;
    // Two endpoints nobody listens on, retried every millisecond; two warnings mean at least 17
    // failed rounds, given up to 20 seconds.
    p.setEndpoints({runtimePath("discord-ipc-0"), runtimePath("discord-ipc-1")});
    p.setReconnectIntervalMs(1);
    p.setClientId(QStringLiteral("1234"));
    p.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(loggedAt("WRN").size() >= 2, 20000);
    p.setEnabled(false);
    QVERIFY(!p.isLive());

    // The 1st, 17th, 33rd … failed round in a row say so; no other line.
    QVERIFY2(onlyEverySixteenthFailure(loggedAt("WRN")), qPrintable(g_logged.join('\n')));
    // No other discord line of any level was logged, connection lines included.
    QCOMPARE(g_logged.size(), loggedAt("WRN").size());
  }

  void errorAnswerKeepsItOff() {
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    p.setActivity(QStringLiteral("Jogando"), QString(), 0);
    connectTo(p);
    if (QTest::currentTestFailed())
      return;
    // An ERROR dispatch is logged whole as a warning, keeps the presence off and gets no frame in
    // reply.
    const QByteArray error = R"({"cmd":"DISPATCH","data":{"code":4000,"message":"Invalid Client ID"},)"
                             R"("evt":"ERROR","nonce":null})";
    m_fake->send(kFrame, error);
    QTRY_COMPARE(loggedAt("WRN"), QStringList{"discord: IPC error: " + QString::fromUtf8(error)});
    QVERIFY(!p.isLive());

    // Still connected; the next good answer brings it live, and the error
    // sent nothing before it.
    m_fake->ready();
    QTRY_VERIFY(p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kFrame).size(), 1);
    // Handshake and the activity after READY only; the same connection stayed open.
    QCOMPARE(m_fake->received.size(), 2);
    QCOMPARE(m_fake->connections(), 1);
  }

  void discordsCloseEndsTheConnection() {
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    goLive(p);
    if (QTest::currentTestFailed())
      return;
    // Discord's close ends the connection from the presence's side, with no close or activity sent
    // back and one warning carrying the payload.
    m_fake->send(kClose, R"({"code":4000,"message":"Invalid Client ID"})");
    QTRY_VERIFY(!p.isLive());
    QTRY_COMPARE(m_fake->ofOpcode(kHangUp).size(), 1);
    QCOMPARE(m_fake->ofOpcode(kFrame).size(), 1); // nothing sent in reply
    QCOMPARE(loggedAt("WRN"),
             QStringList{R"(discord: closed by Discord: {"code":4000,"message":"Invalid Client ID"})"});
  }

  void absurdLengthDropsTheConnection_data() {
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("dropped");
    // 64 KiB is accepted and one byte more is refused, as is 2 GiB.
    QTest::newRow("64 KiB, the largest taken") << quint32(64 * 1024) << false;
    QTest::newRow("one byte more") << quint32(64 * 1024 + 1) << true;
    QTest::newRow("2 GiB") << quint32(0x80000000u) << true;
  }
  void absurdLengthDropsTheConnection() {
    QFETCH(quint32, length);
    QFETCH(bool, dropped);
    QVERIFY(m_fake->listen(runtimePath("discord-ipc-0")));
    DiscordPresence p;
    connectTo(p);
    if (QTest::currentTestFailed())
      return;
    // A READY padded to the length; only its beginning when the length is
    // one to refuse.
    const QByteArray head = "{\"cmd\":\"DISPATCH\",\"evt\":\"READY\",\"pad\":\"", tail = "\"}";
    // For an accepted length the padding makes the payload exactly that long: head is 39 bytes and
    // tail 2, so 65536 gives 65495. For a refused one only 100 bytes follow, so the drop must come
    // from the header alone.
    const qsizetype padding = dropped ? 100 : qsizetype(length) - head.size() - tail.size();
    QByteArray header(8, '\0');
    // Built by hand because encode would write the payload's real size, not the announced length.
    qToLittleEndian<quint32>(kFrame, header.data());
    qToLittleEndian<quint32>(length, header.data() + 4);
    m_fake->sendRaw(header + head + QByteArray(padding, 'x') + tail);

    if (dropped) {
      QTRY_COMPARE(m_fake->ofOpcode(kHangUp).size(), 1);
      QVERIFY(!p.isLive());
      QCOMPARE(
          loggedAt("WRN"),
          QStringList{
              QStringLiteral("discord: frame of %1 bytes announced, dropping the connection").arg(length)});
    } else {
      QTRY_VERIFY(p.isLive());
      QVERIFY(loggedAt("WRN").isEmpty());
    }
  }

  // Socket paths relative to the runtime folder; mkpath creates any subfolder first.
  void findsEachKindOfInstall_data() {
    QTest::addColumn<QString>("relative");
    QTest::newRow("desktop package") << QStringLiteral("discord-ipc-0");
    QTest::newRow("a later number") << QStringLiteral("discord-ipc-7");
    QTest::newRow("Flatpak") << QStringLiteral("app/com.discordapp.Discord/discord-ipc-0");
    QTest::newRow("Snap") << QStringLiteral("snap.discord/discord-ipc-2");
  }
  void findsEachKindOfInstall() {
    QFETCH(QString, relative);
    const QString path = runtimePath(relative);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(m_fake->listen(path));
    // No setEndpoints call here, unlike quietWithoutDiscord, so the default search has to reach
    // each of these layouts.
    DiscordPresence p; // the endpoints the platform lists
    connectTo(p);
    if (QTest::currentTestFailed())
      return;
    QCOMPARE(m_fake->connections(), 1);
    // The info line names the exact path that answered.
    QCOMPARE(loggedAt("INF"), QStringList{"discord: connected on " + path});
    QVERIFY(loggedAt("WRN").isEmpty());
  }
};

// A core application without a GUI, which is enough for local sockets and the event loop the QTRY
// macros run.
QTEST_GUILESS_MAIN(TestDiscordPresence)
#include "tst_discordpresence.moc"
