// The DNS client and the resolver benchmark against real DNS servers
// (dnsmasq on 127.0.0.1), a resolver that never answers, and small
// responders of the test's own that send what a real server would not
// (strays, wrong ids, a lost answer). As root the test runs in a network
// namespace of its own, where a second dnsmasq answers behind the NFQUEUE
// delay tool so the ranking has a slow resolver to put second.
#include "tidewell/diag/dnsbench.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QVariantMap>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using tw::diag::Resolver;

namespace {

constexpr int kSlowDelayMs = 80;

quint16 freeUdpPort() {
  QUdpSocket probe;
  if (!probe.bind(QHostAddress::LocalHost, 0))
    return 0;
  return probe.localPort();
}

// A UDP server of the test's own on 127.0.0.1, on a thread of its own: for
// every query it receives, `reply` sends what it likes from `socket` or from
// `other` (a second port).
class Responder {
public:
  using Reply = std::function<void(QUdpSocket& socket, QUdpSocket& other, const QByteArray& query,
                                   const QHostAddress& to, quint16 toPort, int index)>;
  explicit Responder(Reply reply) {
    std::promise<quint16> bound;
    std::future<quint16> port = bound.get_future();
    m_thread = std::thread([this, reply, bound = std::move(bound)]() mutable {
      QUdpSocket socket, other;
      const bool ok = socket.bind(QHostAddress::LocalHost, 0) && other.bind(QHostAddress::LocalHost, 0);
      bound.set_value(ok ? socket.localPort() : 0);
      int index = 0;
      while (!m_stop) {
        if (!socket.waitForReadyRead(50))
          continue;
        while (socket.hasPendingDatagrams()) {
          QByteArray query(2048, '\0');
          QHostAddress from;
          quint16 fromPort = 0;
          const qint64 n = socket.readDatagram(query.data(), query.size(), &from, &fromPort);
          if (n < 0)
            continue;
          query.resize(n);
          reply(socket, other, query, from, fromPort, index++);
        }
      }
    });
    m_port = port.get();
  }
  ~Responder() {
    m_stop = true;
    m_thread.join();
  }
  quint16 port() const { return m_port; }

private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  quint16 m_port = 0;
};

// The query with its header turned into a reply's.
QByteArray answerTo(const QByteArray& query) {
  QByteArray a = query;
  if (a.size() >= 4)
    a[2] = char(0x81), a[3] = char(0x80);
  return a;
}

QString hex(const std::optional<QByteArray>& bytes) {
  return bytes ? QString::fromLatin1(bytes->toHex()) : QStringLiteral("refused");
}

QVariantMap entry(const QString& name, const QVariant& median) {
  return {{"name", name}, {"ip", "192.0.2.1"}, {"median_ms", median}, {"loss", median.isNull() ? 1.0 : 0.0}};
}

QStringList namesOf(const QVariantList& entries) {
  QStringList out;
  for (const QVariant& e : entries)
    out << e.toMap().value("name").toString();
  return out;
}

} // namespace

class TstDnsBench : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  bool m_ownNetns = false;
  std::vector<std::unique_ptr<QProcess>> m_children;
  quint16 m_fastPort = 0;
  quint16 m_slowPort = 0; // 0 without a network namespace of the test's own

  QProcess* spawn(const QString& program, const QStringList& args, const QString& tag) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardOutputFile(m_dir.filePath(tag + ".log"));
    p->start(program, args);
    QProcess* raw = p.get();
    m_children.push_back(std::move(p));
    return raw;
  }

  QString log(const QString& tag) {
    QFile f(m_dir.filePath(tag + ".log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // A real dnsmasq answering the benchmark's names from its own table and
  // nothing else: no upstream, no hosts file, no configuration file.
  quint16 startDnsmasq(const QString& tag) {
    QString dnsmasq = QStandardPaths::findExecutable("dnsmasq");
    if (dnsmasq.isEmpty())
      dnsmasq = QStandardPaths::findExecutable("dnsmasq", {"/usr/sbin", "/sbin"});
    if (dnsmasq.isEmpty())
      return 0;
    const quint16 port = freeUdpPort();
    QStringList args{"--keep-in-foreground",
                     "--conf-file=/dev/null",
                     "--no-resolv",
                     "--no-hosts",
                     "--bind-interfaces",
                     "--listen-address=127.0.0.1",
                     "--port=" + QString::number(port),
                     "--pid-file=" + m_dir.filePath(tag + ".pid"),
                     "--log-facility=-",
                     "--address=/example.com/192.0.2.10",
                     "--address=/wikipedia.org/192.0.2.11",
                     "--address=/cloudflare.com/192.0.2.12"};
    if (::geteuid() == 0)
      args << "--user=root"; // the pid file sits in this test's private folder
    QProcess* p = spawn(dnsmasq, args, tag);
    if (!p->waitForStarted(5000))
      return 0;
    const Resolver r{tag, "127.0.0.1", port};
    for (int i = 0; i < 50 && p->state() == QProcess::Running; ++i)
      if (tw::diag::dnsQuery(r, "example.com", 200))
        return port;
    return 0;
  }

  bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  // The second server's replies held back by the delay tool, inside this
  // test's own namespace only.
  bool startSlowServer() {
    m_slowPort = startDnsmasq("slow");
    if (!m_slowPort)
      return false;
    const QString iptables = QFile::exists("/usr/sbin/iptables-legacy") ? QStringLiteral("iptables-legacy")
                                                                        : QStringLiteral("iptables");
    if (!run(iptables, {"-A", "OUTPUT", "-o", "lo", "-p", "udp", "--sport", QString::number(m_slowPort), "-j",
                        "NFQUEUE", "--queue-num", "7"}))
      return false;
    QProcess* delay = spawn(QString::fromUtf8(TW_NFDELAY), {"7", QString::number(kSlowDelayMs)}, "nfdelay");
    if (!delay->waitForStarted(5000))
      return false;
    // Ready once its queue is bound: it says so on its first line.
    for (int i = 0; i < 100 && delay->state() == QProcess::Running; ++i) {
      if (log("nfdelay").contains("nfdelay: queue"))
        return true;
      QTest::qWait(50);
    }
    return false;
  }

private slots:
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    // Before any thread exists: everything started here shares the
    // namespace, and the machine's own network is never touched.
    m_ownNetns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    if (m_ownNetns)
      QVERIFY(run("ip", {"link", "set", "lo", "up"}));
    m_fastPort = startDnsmasq("fast");
    QVERIFY2(m_fastPort, qPrintable("dnsmasq (scripts/setup installs it) did not start: " + log("fast")));
    if (m_ownNetns)
      QVERIFY2(startSlowServer(), qPrintable(log("slow") + log("nfdelay")));
  }

  void cleanupTestCase() {
    for (auto& p : m_children) {
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
    m_children.clear();
  }

  void defaultResolversAreThePublicOnes() {
    QStringList listed;
    for (const Resolver& r : tw::diag::defaultResolvers())
      listed << r.name + "=" + r.ip + ":" + QString::number(r.port);
    QCOMPARE(listed, QStringList({"cloudflare=1.1.1.1:53", "google=8.8.8.8:53", "opendns=208.67.222.222:53",
                                  "quad9=9.9.9.9:53"}));
  }

  void queryMessage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("bytes");
    const QString header = "beef01000001000000000000";
    const QString label63(63, 'a');
    const QString name253 = label63 + "." + label63 + "." + label63 + "." + QString(61, 'b');
    QTest::newRow("example.com") << "example.com"
                                 << header + "076578616d706c65" + "03636f6d" + "00" + "0001" + "0001";
    QTest::newRow("one trailing dot")
        << "example.com." << header + "076578616d706c65" + "03636f6d" + "00" + "0001" + "0001";
    QTest::newRow("latin-1 bytes") << QString::fromUtf8("é.br")
                                   << header + "01e9" + "026272" + "00" + "0001" + "0001";
    QTest::newRow("63-byte label") << label63 + ".io"
                                   << header + "3f" + QString::fromLatin1(label63.toLatin1().toHex()) +
                                          "02696f" + "00" + "0001" + "0001";
    QTest::newRow("253 characters") << name253 << QString();
    QTest::newRow("64-byte label") << QString(64, 'a') + ".io"
                                   << "refused";
    QTest::newRow("254 characters") << name253 + "b"
                                    << "refused";
    QTest::newRow("empty") << ""
                           << "refused";
    QTest::newRow("only a dot") << "."
                                << "refused";
    QTest::newRow("empty label") << "a..b"
                                 << "refused";
    QTest::newRow("leading dot") << ".example.com"
                                 << "refused";
    QTest::newRow("two trailing dots") << "example.com.."
                                       << "refused";
    QTest::newRow("outside latin-1") << QString::fromUtf8("例え.jp") << "refused";
  }
  void queryMessage() {
    QFETCH(QString, name);
    QFETCH(QString, bytes);
    const std::optional<QByteArray> message = tw::diag::dnsQueryMessage(name, 0xbeef);
    if (!bytes.isEmpty()) {
      QCOMPARE(hex(message), bytes);
    } else {
      // Accepted at the limit: labels, zero byte and the two types.
      QVERIFY(message);
      QCOMPARE(message->size(), 12 + 1 + name.size() + 1 + 4);
    }
    if (!message) // refused before anything is sent
      QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                               tw::diag::dnsQuery({"fast", "127.0.0.1", m_fastPort}, name, 300));
  }

  void unusableResolversAreRefused_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::newRow("not an address") << "1.1.1.1; reboot" << 53;
    QTest::newRow("a host name") << "dns.google" << 53;
    QTest::newRow("empty") << "" << 53;
    QTest::newRow("port 0") << "127.0.0.1" << 0;
  }
  void unusableResolversAreRefused() {
    QFETCH(QString, ip);
    QFETCH(int, port);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             tw::diag::dnsQuery({"x", ip, quint16(port)}, "example.com", 300));
  }

  void medianMs_data() {
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QVariant>("median");
    QTest::newRow("12 15 30") << QList<double>{12, 15, 30} << QVariant(15.0);
    QTest::newRow("unsorted") << QList<double>{30, 12, 15} << QVariant(15.0);
    QTest::newRow("8 of 9 answered: index 4") << QList<double>{8, 1, 7, 2, 6, 3, 5, 4} << QVariant(5.0);
    QTest::newRow("even: upper middle") << QList<double>{20, 10} << QVariant(20.0);
    QTest::newRow("one") << QList<double>{7.5} << QVariant(7.5);
    QTest::newRow("none") << QList<double>{} << QVariant();
  }
  void medianMs() {
    QFETCH(QList<double>, times);
    QFETCH(QVariant, median);
    const std::optional<double> m = tw::diag::medianMs(std::vector<double>(times.begin(), times.end()));
    QCOMPARE(m ? QVariant(*m) : QVariant(), median);
  }

  void ranking_data() {
    QTest::addColumn<QVariantList>("entries");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("fastest first, unanswered last")
        << QVariantList{entry("Google", 20.0), entry("Cloudflare", 12.0), entry("Quad9", QVariant())}
        << QStringList{"Cloudflare", "Google", "Quad9"};
    QTest::newRow("unanswered before answered")
        << QVariantList{entry("Quad9", QVariant()), entry("Opendns", QVariant()), entry("Google", 31.5),
                        entry("Cloudflare", 0.4)}
        << QStringList{"Cloudflare", "Google", "Quad9", "Opendns"};
    QTest::newRow("none answered") << QVariantList{entry("Quad9", QVariant()), entry("Google", QVariant())}
                                   << QStringList{"Quad9", "Google"};
  }
  void ranking() {
    QFETCH(QVariantList, entries);
    QFETCH(QStringList, order);
    tw::diag::rankBenchmark(entries);
    QCOMPARE(namesOf(entries), order);
  }

  // dnsmasq answers its own names and refuses the rest; an error answer is
  // an answer all the same.
  void aRealServerAnswers_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("example.com") << "example.com";
    QTest::newRow("cloudflare.com") << "cloudflare.com";
    QTest::newRow("refused: no upstream") << "nowhere.invalid";
  }
  void aRealServerAnswers() {
    QFETCH(QString, name);
    const std::optional<double> ms = tw::diag::dnsQuery({"fast", "127.0.0.1", m_fastPort}, name, 1500);
    QVERIFY(ms);
    QVERIFY(*ms >= 0 && *ms < 1500);
  }

  void onlyTheResolversReplyWithTheIdCounts_data() {
    QTest::addColumn<QString>("sends");
    QTest::addColumn<bool>("answered");
    QTest::newRow("the answer") << "answer" << true;
    QTest::newRow("another id") << "wrong-id" << false;
    QTest::newRow("one byte") << "one-byte" << false;
    QTest::newRow("empty datagram") << "empty" << false;
    QTest::newRow("the answer from another port") << "other-port" << false;
    QTest::newRow("strays, then the answer") << "wrong-id one-byte empty other-port answer" << true;
  }
  void onlyTheResolversReplyWithTheIdCounts() {
    QFETCH(QString, sends);
    QFETCH(bool, answered);
    Responder responder([sends](QUdpSocket& socket, QUdpSocket& other, const QByteArray& query,
                                const QHostAddress& to, quint16 toPort, int) {
      for (const QString& what : sends.split(' ')) {
        QByteArray reply = answerTo(query);
        if (what == "wrong-id")
          reply[1] = char(reply[1] ^ 0x5a);
        else if (what == "one-byte")
          reply = reply.left(1);
        else if (what == "empty")
          reply.clear();
        (what == "other-port" ? other : socket).writeDatagram(reply, to, toPort);
      }
    });
    QVERIFY(responder.port());
    const std::optional<double> ms =
        tw::diag::dnsQuery({"responder", "127.0.0.1", responder.port()}, "example.com", 400);
    QCOMPARE(bool(ms), answered);
  }

  // The whole benchmark on real servers: the fast one first, the slow one
  // (behind the delay) after it, one that loses a query with its loss, and
  // one nobody listens on last with no median and everything lost.
  void benchmarkRanksRealResolvers() {
    Responder losesFirst([](QUdpSocket& socket, QUdpSocket&, const QByteArray& query, const QHostAddress& to,
                            quint16 toPort, int index) {
      if (index > 0)
        socket.writeDatagram(answerTo(query), to, toPort);
    });
    QVERIFY(losesFirst.port());
    std::vector<Resolver> resolvers{{"dead", "127.0.0.1", freeUdpPort()},
                                    {"lossy", "127.0.0.1", losesFirst.port()},
                                    {"fast", "127.0.0.1", m_fastPort}};
    if (m_slowPort)
      resolvers.insert(resolvers.begin() + 1, Resolver{"slow", "127.0.0.1", m_slowPort});

    const QVariantList entries = tw::diag::benchmarkResolvers(resolvers, 500);
    QCOMPARE(entries.size(), qsizetype(resolvers.size()));
    QVariantMap by;
    for (const QVariant& e : entries)
      by.insert(e.toMap().value("name").toString(), e);

    const QVariantMap dead = by.value("Dead").toMap();
    QCOMPARE(namesOf(entries).last(), QStringLiteral("Dead"));
    QVERIFY(dead.contains("median_ms") && dead.value("median_ms").isNull());
    QCOMPARE(dead.value("loss").toDouble(), 1.0);
    QCOMPARE(dead.value("ip").toString(), QStringLiteral("127.0.0.1"));

    const QVariantMap fast = by.value("Fast").toMap();
    QVERIFY(!fast.value("median_ms").isNull());
    QCOMPARE(fast.value("loss").toDouble(), 0.0);

    const QVariantMap lossy = by.value("Lossy").toMap();
    QVERIFY(!lossy.value("median_ms").isNull());
    QVERIFY(qAbs(lossy.value("loss").toDouble() - 1.0 / 9.0) < 1e-9);

    // Answered ones by ascending median, ahead of the unanswered one.
    for (qsizetype i = 1; i + 1 < entries.size(); ++i)
      QVERIFY(entries[i - 1].toMap().value("median_ms").toDouble() <=
              entries[i].toMap().value("median_ms").toDouble());

    if (!m_slowPort)
      QSKIP("needs root: the slow resolver answers behind a delay in a network namespace of the test's own");
    const QVariantMap slow = by.value("Slow").toMap();
    QCOMPARE(slow.value("loss").toDouble(), 0.0);
    QVERIFY(slow.value("median_ms").toDouble() >= kSlowDelayMs);
    QVERIFY(namesOf(entries).indexOf("Fast") < namesOf(entries).indexOf("Slow"));
  }
};

QTEST_GUILESS_MAIN(TstDnsBench)
#include "tst_dnsbench.moc"
