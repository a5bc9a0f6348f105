// The local protocol between the window and tidewell-engine: framing,
// the settings' encoding and the bounds the service holds every request to.
#include "tests/service/rawframes.h"
#include "tests/service/settingsdiff.h"
#include "tidewell/engine/serviceprotocol.h"

#include <QJsonDocument>
#include <QTest>
#include <QtEndian>

using namespace tw;
using namespace tw::service;
using Settings = PacketPath::Settings;

// QFETCH and the data columns need both types registered as metatypes: the round trip carries
// whole Settings values per row, and the framing rows carry the expected Take.
Q_DECLARE_METATYPE(tw::PacketPath::Settings)
Q_DECLARE_METATYPE(tw::service::Take)

namespace {

Relay relay(const char* host, quint16 port) {
  return Relay{QString::fromLatin1(host), port};
}

using test::framedText;
using test::lengthPrefix;

// The credential's key travels as base64 text, so rows that probe the key's length build it here
// from raw bytes.
QString base64Of(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64());
}

// Every field away from its default, with the edges each allows: a key with
// bytes that are not text, the largest uid, an IPv6 relay (its key has more
// than one colon), an unreachable link.
Settings everyField() {
  Settings s;
  // 18 bytes from the literal, with its NUL and high bytes kept by the explicit length, plus 46
  // bytes of 0x01 make a 64-byte key.
  const QByteArray key = QByteArray("\x00\xff per-user key \x80\x7f", 18) + QByteArray(46, '\x01');
  // A uid of 4294967295 is the largest quint32, so the encoding must carry all 32 bits without
  // loss.
  s.credential = RelayCredential(
      std::span(reinterpret_cast<const std::uint8_t*>(key.constData()), std::size_t(key.size())), 4294967295u,
      1900000000u, true);
  // b's port 65535 is the top of the port range; c's host holds colons of its own, so a decoder
  // must split the port off at the last colon.
  const Relay a = relay("127.0.0.1", 7000), b = relay("relay.example", 65535), c = relay("fd00::1", 443);
  s.relays = {a, b, c};
  s.multipath = true;
  // 8 is the highest loss protection accepted; the refused rows show 9 and -1 rejected.
  s.lossProtection = 8;
  s.alternateAddress = QStringLiteral("192.168.1.20");
  s.serverMatrix = QJsonObject{{"1", QJsonObject{{"2", QJsonObject{{"rtt", 31.5}, {"loss", 0.01}}}}}};
  s.serverIds = {{a.toString(), 1}, {b.toString(), 2}};
  s.measured.clientLinks[a] = LinkStats{12.25, 0.02, 1.5};
  // The round trip proves kInf survives encoding, although a client link whose rtt is the text
  // "Infinity" is refused.
  s.measured.clientLinks[b] = LinkStats{kInf, 1.0, 0};
  s.measured.clientLinks[c] = LinkStats{0, 0, 0};
  // Relay links are keyed by an ordered pair, so {a, b} and {b, a} are two separate entries that
  // must both come back.
  s.measured.relayLinks[{a, b}] = LinkStats{20.5, 0, 0.75};
  s.measured.relayLinks[{b, a}] = LinkStats{kInf, 1.0, 0};
  // tcpRelay is optional; setting it here makes its presence part of the round trip, while
  // settingsAtTheirLimits checks its absence.
  s.tcpRelay = b;
  return s;
}

// A valid settings message with one field changed; an undefined value
// removes it.
QJsonObject settingsWith(const QString& key, const QJsonValue& value) {
  // Starting from a full valid encoding means each refused row fails for the one field it changes
  // and nothing else.
  QJsonObject m = encodeSettings(everyField());
  if (value.isUndefined())
    m.remove(key);
  else
    m.insert(key, value);
  return m;
}

// toObject returns a copy, so the changed credential must be inserted back into the message for
// the change to count.
QJsonObject credentialWith(const QString& key, const QJsonValue& value) {
  QJsonObject m = encodeSettings(everyField());
  QJsonObject c = m.value("credential").toObject();
  if (value.isUndefined())
    c.remove(key);
  else
    c.insert(key, value);
  m.insert("credential", c);
  return m;
}

// The measured field is an object with a "client" object keyed by relay and a "relay" array of
// entries.
QJsonObject measuredWith(const QJsonObject& client, const QJsonArray& relayLinks) {
  return settingsWith("measured", QJsonObject{{"client", client}, {"relay", relayLinks}});
}

// A client link is an array of exactly three numbers, rtt, loss and jitter in that order, as the
// refused rows show.
QJsonObject clientLink(const QJsonArray& link) {
  return measuredWith(QJsonObject{{"127.0.0.1:7000", link}}, {});
}

// A relay link entry holds two relay keys and then the same three numbers, five values in all.
QJsonObject relayLink(const QJsonArray& entry) {
  return measuredWith({}, QJsonArray{entry});
}

// Relays are written as "host:port" strings; this gives a list of one so each row tests a single
// malformed entry.
QJsonArray relaysNamed(const QString& host) {
  return QJsonArray{host};
}

// QCOMPARE against an empty QStringList then names exactly the fields that failed to round-trip.
QStringList differencesOf(const Settings& a, const Settings& b) {
  QStringList out;
  for (const char* name : test::settingsDifferences(a, b))
    out.append(QString::fromLatin1(name));
  return out;
}

} // namespace

class TstServiceProtocol : public QObject {
  Q_OBJECT

private slots:
  // --- framing -------------------------------------------------------------

  void frameRoundTrip() {
    // The non-ASCII game name checks that the body's UTF-8 bytes are counted by the prefix and
    // decoded back unchanged.
    const QJsonObject m{{"type", "start"}, {"games", QJsonArray{"Ção.exe", "cs2.exe"}}, {"tcp", true}};
    QByteArray buffer = frame(m);
    // The prefix is the body's length in big-endian order, excluding the four prefix bytes
    // themselves.
    QCOMPARE(qFromBigEndian<quint32>(buffer.constData()), quint32(buffer.size() - 4));
    QJsonObject out;
    QCOMPARE(takeFrame(buffer, out), Take::Message);
    QCOMPARE(out, m);
    QVERIFY(buffer.isEmpty());
    // An empty buffer is Incomplete, not Bad: zero bytes are simply a frame that has not started.
    QCOMPARE(takeFrame(buffer, out), Take::Incomplete);
  }

  // Messages arrive in pieces of any size, several at once: each is taken
  // whole exactly when its last byte is there, in order, and the rest stays.
  void framesArriveInPieces() {
    const QJsonObject first{{"type", "hello"}, {"version", kVersion}};
    const QJsonObject second{{"type", "drain"}, {"on", false}};
    const QByteArray stream = frame(first) + frame(second);
    // firstEnd is the byte count at which the first message becomes whole; i + 1 is the count
    // buffered so far.
    const qsizetype firstEnd = frame(first).size();

    QByteArray buffer;
    QList<QJsonObject> taken;
    for (qsizetype i = 0; i < stream.size(); ++i) {
      buffer += stream.at(i);
      QJsonObject m;
      const Take take = takeFrame(buffer, m);
      // With one byte fed per step, only the steps reaching firstEnd or the stream's end may yield
      // a Message.
      const bool complete = i + 1 == firstEnd || i + 1 == stream.size();
      QCOMPARE(take, complete ? Take::Message : Take::Incomplete);
      if (complete) {
        QVERIFY(buffer.isEmpty());
        taken.append(m);
      }
    }
    QCOMPARE(taken, (QList<QJsonObject>{first, second}));

    // Three bytes of a third frame are fewer than the four-byte prefix, so they must stay in the
    // buffer untouched.
    buffer = stream + stream.left(3);
    QJsonObject m;
    QCOMPARE(takeFrame(buffer, m), Take::Message);
    QCOMPARE(m, first);
    QCOMPARE(takeFrame(buffer, m), Take::Message);
    QCOMPARE(m, second);
    QCOMPARE(takeFrame(buffer, m), Take::Incomplete);
    QCOMPARE(buffer, stream.left(3));
  }

  void frameLimits_data() {
    QTest::addColumn<QByteArray>("bytes");
    // The expected column uses Take directly, which the registration at the top of the file
    // allows.
    QTest::addColumn<Take>("expected");
    // {"type":"x","p":"aaa..."} is 19 bytes besides the a's.
    const QByteArray atLimit = "{\"type\":\"x\",\"p\":\"" + QByteArray(kMaxMessage - 19, 'a') + "\"}";
    // Checks the 19-byte count above, so the row below really sits at kMaxMessage and not beside
    // it.
    QCOMPARE(atLimit.size(), kMaxMessage);
    QTest::newRow("body at the limit") << framedText(atLimit) << Take::Message;
    // A prefix at the limit is acceptable, so the partial body is Incomplete and waits for the
    // rest.
    QTest::newRow("length at the limit, body still coming")
        << lengthPrefix(quint32(kMaxMessage)) + atLimit.left(100) << Take::Incomplete;
    // Refused from the prefix alone, before any body arrives.
    QTest::newRow("length one over the limit") << lengthPrefix(quint32(kMaxMessage + 1)) << Take::Bad;
    // Even with a body present, 0xffffffff is refused from the prefix.
    QTest::newRow("largest length") << lengthPrefix(0xffffffffu) + "{}" << Take::Bad;
    // Three zero bytes are one short of a prefix, so nothing can be judged yet.
    QTest::newRow("prefix alone") << QByteArray(3, '\0') << Take::Incomplete;
    // A zero-length body is Bad rather than Incomplete, since no bytes can follow to complete it.
    QTest::newRow("empty body") << lengthPrefix(0) << Take::Bad;
    QTest::newRow("not JSON") << framedText("{\"type\":\"hello\"") << Take::Bad;
    // Trailing bytes after the object inside the counted body are refused, not ignored.
    QTest::newRow("text after the object") << framedText("{\"type\":\"hello\"}x") << Take::Bad;
    QTest::newRow("an array") << framedText("[{\"type\":\"hello\"}]") << Take::Bad;
    QTest::newRow("a string") << framedText("\"hello\"") << Take::Bad;
    QTest::newRow("without a type") << framedText("{\"version\":1}") << Take::Bad;
    QTest::newRow("type a number") << framedText("{\"type\":1}") << Take::Bad;
    QTest::newRow("type null") << framedText("{\"type\":null}") << Take::Bad;
    QTest::newRow("type an object") << framedText("{\"type\":{\"name\":\"hello\"}}") << Take::Bad;
  }

  void frameLimits() {
    QFETCH(QByteArray, bytes);
    QFETCH(Take, expected);
    QJsonObject m;
    QCOMPARE(takeFrame(bytes, m), expected);
    // Confirms the body at the limit was decoded whole: the "p" string keeps all kMaxMessage - 19
    // characters.
    if (expected == Take::Message)
      QCOMPARE(m.value("p").toString().size(), kMaxMessage - 19);
  }

  // --- settings ------------------------------------------------------------

  void settingsRoundTrip_data() {
    QTest::addColumn<Settings>("settings");
    QTest::newRow("every field") << everyField();
    // Defaults have no relays, no credential key and no TCP relay, so the round trip covers every
    // field's empty case.
    QTest::newRow("defaults") << Settings();
  }

  // What the window sends is what the service's flows follow, field by
  // field, through the framing too.
  void settingsRoundTrip() {
    QFETCH(Settings, settings);
    QJsonObject message;
    QByteArray buffer = frame(encodeSettings(settings));
    QCOMPARE(takeFrame(buffer, message), Take::Message);
    QCOMPARE(message.value("type").toString(), QStringLiteral("settings"));
    // decodeSettings yields something testable for emptiness; an empty result means refusal, as
    // settingsRefused relies on.
    const auto decoded = decodeSettings(message);
    QVERIFY(decoded);
    QCOMPARE(differencesOf(*decoded, settings), QStringList());
  }

  // The fixture really sets every field, and the comparison sees each one.
  void everyFieldIsCompared() {
    // The order matches the checks in settingsDifferences, which follow the message's field order.
    QCOMPARE(differencesOf(everyField(), Settings()),
             (QStringList{"credential", "relays", "multipath", "loss_protection", "alternate_address",
                          "server_matrix", "server_ids", "measured.client", "measured.relay", "tcp_relay"}));
  }

  void settingsRefused_data() {
    QTest::addColumn<QJsonObject>("message");
    // An Undefined value makes settingsWith and credentialWith remove the key instead of inserting
    // it.
    const QJsonValue gone(QJsonValue::Undefined);

    QTest::newRow("credential not an object") << settingsWith("credential", "secret");
    QTest::newRow("credential without a key") << credentialWith("key", gone);
    QTest::newRow("key a number") << credentialWith("key", 5);
    QTest::newRow("key not base64") << credentialWith("key", "not base64!");
    // "YQ=" has one padding character where base64 needs two, so a strict decoder refuses it.
    QTest::newRow("key with a stray padding") << credentialWith("key", "YQ=");
    QTest::newRow("key of 65 bytes") << credentialWith("key", base64Of(QByteArray(kMaxKeyBytes + 1, 'k')));
    // The euro sign lies outside Latin-1, so the text cannot be read as base64 bytes at all.
    QTest::newRow("key not Latin-1") << credentialWith("key", "YWJj€");
    QTest::newRow("uid a fraction") << credentialWith("uid", 1.5);
    QTest::newRow("uid negative") << credentialWith("uid", -1);
    // 4294967296 is 2^32, one past the largest quint32.
    QTest::newRow("uid over 32 bits") << credentialWith("uid", 4294967296.0);
    QTest::newRow("uid as text") << credentialWith("uid", "7");
    QTest::newRow("credential without a uid") << credentialWith("uid", gone);
    QTest::newRow("exp a fraction") << credentialWith("exp", 1900000000.5);
    QTest::newRow("exp over 32 bits") << credentialWith("exp", 1e10);
    QTest::newRow("encrypt a number") << credentialWith("encrypt", 1);

    QTest::newRow("relays not a list") << settingsWith("relays", "127.0.0.1:7000");
    QTest::newRow("relays missing") << settingsWith("relays", gone);
    QJsonArray tooMany;
    // The loop runs kMaxRelays + 1 times, one entry over the limit.
    for (int i = 0; i <= kMaxRelays; ++i)
      tooMany.append(QStringLiteral("10.0.0.%1:7000").arg(i));
    QTest::newRow("one relay too many") << settingsWith("relays", tooMany);
    QTest::newRow("relay a number") << settingsWith("relays", QJsonArray{7000});
    QTest::newRow("relay host with a space") << settingsWith("relays", relaysNamed("relay one:7000"));
    QTest::newRow("relay host with a slash") << settingsWith("relays", relaysNamed("relay/one:7000"));
    QTest::newRow("relay host not ASCII") << settingsWith("relays", relaysNamed("relé.example:7000"));
    QTest::newRow("relay host empty") << settingsWith("relays", relaysNamed(":7000"));
    QTest::newRow("relay host too long")
        << settingsWith("relays", relaysNamed(QString(kMaxHostLength + 1, u'a') + ":7000"));
    QTest::newRow("relay without a port") << settingsWith("relays", relaysNamed("127.0.0.1"));
    QTest::newRow("relay port 0") << settingsWith("relays", relaysNamed("127.0.0.1:0"));
    QTest::newRow("relay port over 65535") << settingsWith("relays", relaysNamed("127.0.0.1:65536"));
    // A sign before the port is refused even though the number it gives would be in range.
    QTest::newRow("relay port signed") << settingsWith("relays", relaysNamed("127.0.0.1:+7000"));

    QTest::newRow("multipath a number") << settingsWith("multipath", 1);
    QTest::newRow("loss protection negative") << settingsWith("loss_protection", -1);
    QTest::newRow("loss protection over 8") << settingsWith("loss_protection", 9);
    QTest::newRow("loss protection a fraction") << settingsWith("loss_protection", 2.5);
    QTest::newRow("loss protection as text") << settingsWith("loss_protection", "2");
    // A missing alternate address is refused, while an empty string is accepted, as
    // settingsAtTheirLimits shows.
    QTest::newRow("alternate address missing") << settingsWith("alternate_address", gone);
    QTest::newRow("alternate address a host name") << settingsWith("alternate_address", "router.lan");
    QTest::newRow("alternate address IPv6") << settingsWith("alternate_address", "fe80::1");
    QTest::newRow("alternate address IPv4 in IPv6") << settingsWith("alternate_address", "::ffff:10.0.0.2");
    QTest::newRow("alternate address with a prefix") << settingsWith("alternate_address", "192.168.1.20/24");
    // At 16 characters this is one longer than any dotted quad written without leading zeros.
    QTest::newRow("alternate address too long") << settingsWith("alternate_address", "192.168.001.0020");
    // Forms the address parser also takes, naming another address than they seem to.
    QTest::newRow("alternate address shortened") << settingsWith("alternate_address", "127.1");
    // A leading zero read as octal makes 010 the value 8, not 10.
    QTest::newRow("alternate address in octal") << settingsWith("alternate_address", "010.0.0.1");
    // 0x7f in hexadecimal is 127.
    QTest::newRow("alternate address in hex") << settingsWith("alternate_address", "0x7f.0.0.1");
    // A leading space is refused rather than trimmed.
    QTest::newRow("alternate address with a space") << settingsWith("alternate_address", " 1.2.3.4");

    QTest::newRow("server matrix a list") << settingsWith("server_matrix", QJsonArray{});
    QTest::newRow("server ids a list") << settingsWith("server_ids", QJsonArray{});
    QTest::newRow("server id as text") << settingsWith("server_ids", QJsonObject{{"127.0.0.1:7000", "1"}});
    QTest::newRow("server id a fraction") << settingsWith("server_ids", QJsonObject{{"127.0.0.1:7000", 1.5}});
    // 3e9 exceeds the largest int, 2147483647.
    QTest::newRow("server id over int") << settingsWith("server_ids", QJsonObject{{"127.0.0.1:7000", 3e9}});

    QTest::newRow("measured a list") << settingsWith("measured", QJsonArray{});
    QTest::newRow("measured client links a list")
        << settingsWith("measured", QJsonObject{{"client", QJsonArray{}}, {"relay", QJsonArray{}}});
    QTest::newRow("measured relay links an object")
        << settingsWith("measured", QJsonObject{{"client", QJsonObject{}}, {"relay", QJsonObject{}}});
    // A client link's key must itself be a valid relay, so a host with a space fails.
    QTest::newRow("client link of a bad relay")
        << measuredWith({{"relay one:7000", QJsonArray{1, 0, 0}}}, {});
    QTest::newRow("client link without a port") << measuredWith({{"127.0.0.1", QJsonArray{1, 0, 0}}}, {});
    QTest::newRow("client link short") << clientLink({1, 0});
    QTest::newRow("client link long") << clientLink({1, 0, 0, 0});
    QTest::newRow("client link an object") << measuredWith({{"127.0.0.1:7000", QJsonObject{{"rtt", 1}}}}, {});
    QTest::newRow("rtt negative") << clientLink({-1, 0, 0});
    QTest::newRow("rtt NaN as text") << clientLink({"NaN", 0, 0});
    QTest::newRow("rtt infinite as text") << clientLink({"Infinity", 0, 0});
    QTest::newRow("loss over 1") << clientLink({1, 1.5, 0});
    QTest::newRow("loss negative") << clientLink({1, -0.1, 0});
    QTest::newRow("loss null") << clientLink({1, QJsonValue(), 0});
    QTest::newRow("jitter negative") << clientLink({1, 0, -1});
    QTest::newRow("jitter as text") << clientLink({1, 0, "1"});
    QJsonObject tooManyLinks;
    for (int i = 0; i <= kMaxRelays; ++i)
      tooManyLinks.insert(QStringLiteral("10.0.0.%1:7000").arg(i), QJsonArray{1, 0, 0});
    QTest::newRow("one client link too many") << measuredWith(tooManyLinks, {});
    // A relay link with only one relay key has four values, not the five required.
    QTest::newRow("relay link of one relay") << relayLink({"10.0.0.1:7000", 1, 0, 0});
    QTest::newRow("relay link to a bad relay") << relayLink({"10.0.0.1:7000", "10.0.0.2:0", 1, 0, 0});
    QTest::newRow("relay link rtt negative") << relayLink({"10.0.0.1:7000", "10.0.0.2:7000", -5, 0, 0});
    QTest::newRow("relay link loss over 1") << relayLink({"10.0.0.1:7000", "10.0.0.2:7000", 5, 2, 0});
    QTest::newRow("relay link a string") << measuredWith({}, QJsonArray{"10.0.0.1:7000"});

    QTest::newRow("tcp relay port 0") << settingsWith("tcp_relay", "127.0.0.1:0");
    // A null tcp_relay is refused, while leaving the key out is accepted with no TCP relay.
    QTest::newRow("tcp relay null") << settingsWith("tcp_relay", QJsonValue());
    QTest::newRow("tcp relay a number") << settingsWith("tcp_relay", 7000);
    QTest::newRow("tcp relay host with a slash") << settingsWith("tcp_relay", "a/b:7000");
  }

  void settingsRefused() {
    QFETCH(QJsonObject, message);
    // Each row differs from a valid message in one place only, so an empty result comes from that
    // change.
    QVERIFY(!decodeSettings(message));
  }

  // The edges that are still in bounds.
  void settingsAtTheirLimits() {
    QJsonArray relays;
    for (int i = 0; i < kMaxRelays; ++i)
      relays.append(QStringLiteral("10.0.0.%1:7000").arg(i));
    QJsonObject m = settingsWith("relays", relays);
    // uid 0 and an exp of 4294967295 test the low and high ends of the 32-bit range; the key is
    // exactly kMaxKeyBytes.
    m.insert("credential", QJsonObject{{"key", base64Of(QByteArray(kMaxKeyBytes, 'k'))},
                                       {"uid", 0},
                                       {"exp", 4294967295.0},
                                       {"encrypt", false}});
    m.insert("loss_protection", 0);
    m.insert("alternate_address", "");
    // Removing tcp_relay must decode to an empty optional, checked below.
    m.remove("tcp_relay");
    const auto s = decodeSettings(m);
    QVERIFY(s);
    QCOMPARE(s->relays.size(), kMaxRelays);
    QCOMPARE(s->credential.key().size(), std::size_t(kMaxKeyBytes));
    QCOMPARE(s->credential.exp(), 4294967295u);
    QCOMPARE(s->lossProtection, 0);
    QVERIFY(s->alternateAddress.isEmpty());
    QVERIFY(!s->tcpRelay);

    // A host of exactly kMaxHostLength with port 1, the lowest allowed, sits at both edges at
    // once.
    const auto host =
        decodeSettings(settingsWith("relays", relaysNamed(QString(kMaxHostLength, u'a') + ":1")));
    QVERIFY(host);
    QCOMPARE(host->relays.first().host.size(), kMaxHostLength);
  }

  // --- games ---------------------------------------------------------------

  void gamesLowerCased() {
    // "CS2.exe" and "cs2.EXE" both lower-case to "cs2.exe", so four names yield a set of three;
    // backslash paths are kept as names.
    const auto games = decodeGames({"CS2.exe", "cs2.EXE", "Ção.EXE", "C:\\Games\\RL.exe"});
    QVERIFY(games);
    QCOMPARE(*games, (QSet<QString>{"cs2.exe", "ção.exe", "c:\\games\\rl.exe"}));

    QJsonArray many;
    for (int i = 0; i < kMaxGames; ++i)
      many.append(QStringLiteral("game%1.exe").arg(i));
    // After this append the list has kMaxGames + 1 names; removing the first leaves exactly
    // kMaxGames, one of them kMaxNameLength long.
    many.append(QString(kMaxNameLength, u'g'));
    many.removeFirst();
    const auto full = decodeGames(many);
    QVERIFY(full);
    QCOMPARE(full->size(), kMaxGames);
  }

  void gamesRefused_data() {
    QTest::addColumn<QJsonArray>("games");
    QJsonArray tooMany;
    for (int i = 0; i <= kMaxGames; ++i)
      tooMany.append(QStringLiteral("game%1.exe").arg(i));
    QTest::newRow("none") << QJsonArray{};
    QTest::newRow("one too many") << tooMany;
    QTest::newRow("name too long") << QJsonArray{QString(kMaxNameLength + 1, u'g')};
    // One path anywhere in the list refuses the whole list, even beside a valid name.
    QTest::newRow("a path") << QJsonArray{"cs2.exe", "/usr/bin/cs2"};
    QTest::newRow("empty name") << QJsonArray{""};
    // The NUL sits inside the name, so the name is refused even though its text begins like a
    // valid one.
    QTest::newRow("a NUL in the name") << QJsonArray{QString("cs2.exe") + QChar(0) + "x"};
    QTest::newRow("a number") << QJsonArray{"cs2.exe", 2};
    QTest::newRow("null") << QJsonArray{QJsonValue()};
    QTest::newRow("a list") << QJsonArray{QJsonArray{"cs2.exe"}};
  }

  void gamesRefused() {
    QFETCH(QJsonArray, games);
    QVERIFY(!decodeGames(games));
  }

  // --- the games' processes and sockets, as the window reports them ----------

  void tablesRoundTrip() {
    GameTables t;
    // Sockets are {local {address, port}, remote {address, port}, pid}; in JSON each becomes five
    // numbers in that order.
    t.processes = {{4242, "cs2.exe"}, {4243, "ção.exe"}};
    // The first UDP entry's remote of zeros checks that zero addresses and ports round-trip rather
    // than being dropped.
    t.udp = {{{0x0a000002u, 27015}, {0, 0}, 4242}, {{0, 40000}, {0xcb00710au, 9000}, 4243}};
    t.tcp = {{{0x0a000002u, 51000}, {0xcb00710au, 443}, 4242}};
    QByteArray framed = frame(encodeTables(t));
    QJsonObject m;
    QCOMPARE(takeFrame(framed, m), Take::Message);
    const auto back = decodeTables(m);
    QVERIFY(back);
    QCOMPARE(back->processes.size(), t.processes.size());
    for (std::size_t i = 0; i < t.processes.size(); ++i) {
      QCOMPARE(back->processes[i].pid, t.processes[i].pid);
      QCOMPARE(back->processes[i].name, t.processes[i].name);
    }
    // The pairs hold copies, so both tables are compared entry by entry with the same loop.
    for (const auto& [got, want] : {std::pair{back->udp, t.udp}, std::pair{back->tcp, t.tcp}}) {
      QCOMPARE(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        QVERIFY(got[i].local == want[i].local);
        QVERIFY(got[i].remote == want[i].remote);
        QCOMPARE(got[i].pid, want[i].pid);
      }
    }
  }

  void tablesRefused_data() {
    QTest::addColumn<QJsonObject>("message");
    // Empty tables encode to a valid message, used as the base each row changes by one key.
    const QJsonObject good = encodeTables({});
    const auto with = [&good](const char* key, const QJsonValue& v) {
      QJsonObject m = good;
      m.insert(key, v);
      return m;
    };
    QJsonArray tooMany;
    // Pids start at 1 because pid 0 is refused on its own; there are kMaxTableEntries + 1 entries.
    for (int i = 0; i <= kMaxTableEntries; ++i)
      tooMany.append(QJsonArray{i + 1, "x.exe"});
    // The processes key is required even when the socket lists are present and empty.
    QTest::newRow("no processes") << QJsonObject{{"udp", QJsonArray{}}, {"tcp", QJsonArray{}}};
    QTest::newRow("pid 0") << with("processes", QJsonArray{QJsonArray{0, "cs2.exe"}});
    QTest::newRow("negative pid") << with("processes", QJsonArray{QJsonArray{-1, "cs2.exe"}});
    QTest::newRow("name not text") << with("processes", QJsonArray{QJsonArray{1, 2}});
    QTest::newRow("name too long") << with("processes",
                                           QJsonArray{QJsonArray{1, QString(kMaxNameLength + 1, u'g')}});
    QTest::newRow("too many processes") << with("processes", tooMany);
    QTest::newRow("socket of four fields") << with("udp", QJsonArray{QJsonArray{1, 2, 3, 4}});
    // The second of the five numbers is the local port, here past 65535.
    QTest::newRow("port over 65535") << with("udp", QJsonArray{QJsonArray{1, 70000, 0, 0, 5}});
    QTest::newRow("address over 32 bits") << with("tcp", QJsonArray{QJsonArray{4294967296.0, 1, 0, 0, 5}});
    QTest::newRow("fractional pid") << with("tcp", QJsonArray{QJsonArray{1, 1, 0, 0, 5.5}});
    // A pid of 0 in the fifth place marks a socket with no owning process, which is refused.
    QTest::newRow("socket without owner") << with("udp", QJsonArray{QJsonArray{1, 1, 0, 0, 0}});
    QTest::newRow("udp not a list") << with("udp", QJsonObject{});
  }

  void tablesRefused() {
    QFETCH(QJsonObject, message);
    QVERIFY(!decodeTables(message));
  }
};

// No GUI is needed: only JSON and byte buffers are exercised.
QTEST_GUILESS_MAIN(TstServiceProtocol)
#include "tst_serviceprotocol.moc"
