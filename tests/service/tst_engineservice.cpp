// tidewell-engine's service in this process, on a socket of its own: windows
// (ServicePacketPath, or a raw client speaking the protocol) start, change
// and stop boosts, and each boost runs on a real LocalPacketPath whose
// diversion is in memory. The service runs on a thread of its own because a
// window waits for its answers without running an event loop. The case with
// a second user forks a child that switches to nobody: it needs root and
// skips otherwise.
#include "tests/service/rawframes.h"
#include "tests/support/memorydiversion.h"
#include "tests/support/onthread.h"
#include "tidewell/engine/localpacketpath.h"
#include "tidewell/engine/servicepacketpath.h"
#include "tidewell/engine/serviceprotocol.h"
#include "tidewell/service/engineservice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

using namespace tw;
using tw::test::MemoryDiversion;
using tw::test::onThreadOf;

namespace {

constexpr quint32 kNobody = 65534;
const char* const kBusyText = "O boost deste usuário já está ligado em outra janela do Tidewell.";

// The capture deletes the diversion it opened when it stops; this one
// forwards to an in-memory diversion the test keeps, to see it closed.
class SharedDiversion final : public os::Diversion {
public:
  explicit SharedDiversion(std::shared_ptr<MemoryDiversion> d) : m_d(std::move(d)) {}
  bool receive(os::Packet& p) override { return m_d->receive(p); }
  bool reinject(const os::Packet& p) override { return m_d->reinject(p); }
  void drop(const os::Packet& p) override { m_d->drop(p); }
  bool exempt(const os::Packet& p) override { return m_d->exempt(p); }
  bool injectInbound(std::span<const std::uint8_t> packet, std::uint32_t ifIndex,
                     std::uint32_t subIfIndex) override {
    return m_d->injectInbound(packet, ifIndex, subIfIndex);
  }
  bool hasFlowEvents() const override { return m_d->hasFlowEvents(); }
  bool receiveFlowEvent(os::FlowEvent& e) override { return m_d->receiveFlowEvent(e); }
  bool tcpRedirectActive() const override { return m_d->tcpRedirectActive(); }
  std::string tcpRedirectProblem() const override { return m_d->tcpRedirectProblem(); }
  bool receiveTcpConnect(os::Packet& syn) override { return m_d->receiveTcpConnect(syn); }
  bool redirectTcp(const os::Packet& syn) override { return m_d->redirectTcp(syn); }
  std::optional<std::vector<os::SocketEntry>> udpSocketTable() override { return m_d->udpSocketTable(); }
  std::optional<std::vector<os::SocketEntry>> tcpSocketTable() override { return m_d->tcpSocketTable(); }
  std::string processNameOf(std::uint32_t pid) override { return m_d->processNameOf(pid); }
  void close() override { m_d->close(); }

private:
  std::shared_ptr<MemoryDiversion> m_d;
};

// What the service did with one boost's packet path.
struct Boost {
  quint32 uid = 0;                            // the user the service made it for
  std::shared_ptr<MemoryDiversion> diversion; // once its capture opened one
  std::uint32_t divertedUid = 0;              // whose traffic that capture takes
  QSet<QString> games;
  bool started = false, stopped = false;
  QList<bool> draining;
  QList<std::shared_ptr<const PacketPath::Settings>> settings;

  bool running() const { return started && !stopped && diversion && !diversion->closed(); }
};

// Written on the service's threads, read by the test.
class Ledger {
public:
  int add(quint32 uid) {
    std::lock_guard lock(m_mutex);
    m_boosts.push_back(Boost{});
    m_boosts.back().uid = uid;
    return int(m_boosts.size()) - 1;
  }
  template <class Fn> void update(int index, Fn fn) {
    std::lock_guard lock(m_mutex);
    fn(m_boosts.at(std::size_t(index)));
  }
  int count() const {
    std::lock_guard lock(m_mutex);
    return int(m_boosts.size());
  }
  Boost at(int index) const {
    std::lock_guard lock(m_mutex);
    return m_boosts.at(std::size_t(index));
  }

private:
  mutable std::mutex m_mutex;
  std::vector<Boost> m_boosts;
};

// The real in-process packet path, with what the service asks of it
// written down in the ledger.
class ObservedPath final : public PacketPath {
public:
  ObservedPath(Ledger& ledger, quint32 uid, QThread* networkThread)
      : m_ledger(ledger), m_index(ledger.add(uid)),
        m_path(networkThread, nullptr, [&ledger, index = m_index](const os::DiversionOptions& o) {
          auto d = std::make_shared<MemoryDiversion>(o.tcpRedirectPort, false);
          ledger.update(index, [&](Boost& b) {
            b.diversion = d;
            b.divertedUid = o.ownerUid;
          });
          return std::make_unique<SharedDiversion>(d);
        }) {
    m_path.setOwnerUid(uid);
    connect(&m_path, &PacketPath::drained, this, &PacketPath::drained);
    connect(&m_path, &PacketPath::failed, this, &PacketPath::failed);
  }

  bool start(const QSet<QString>& games, bool tcpBoost, QString& error) override {
    const bool ok = m_path.start(games, tcpBoost, error);
    m_ledger.update(m_index, [&](Boost& b) {
      b.games = games;
      b.started = ok;
    });
    return ok;
  }
  void stop() override {
    m_path.stop();
    m_ledger.update(m_index, [](Boost& b) { b.stopped = true; });
  }
  void setDraining(bool draining) override {
    m_path.setDraining(draining);
    m_ledger.update(m_index, [&](Boost& b) { b.draining.append(draining); });
  }
  bool isRunning() const override { return m_path.isRunning(); }
  QSet<QString> games() const override { return m_path.games(); }
  QVariantList flowStats() const override { return m_path.flowStats(); }
  void setSettings(std::shared_ptr<const Settings> settings) override {
    m_path.setSettings(settings);
    m_ledger.update(m_index, [&](Boost& b) { b.settings.append(settings); });
  }

private:
  Ledger& m_ledger;
  const int m_index;
  LocalPacketPath m_path;
};

std::shared_ptr<const PacketPath::Settings> settingsWithRelay(quint16 port) {
  auto s = std::make_shared<PacketPath::Settings>();
  s->credential = RelayCredential("per-user-key", 7, 1900000000, true);
  s->relays = {Relay{QStringLiteral("127.0.0.1"), port}};
  return s;
}

QJsonObject hello(int version = service::kVersion) {
  return {{"type", "hello"}, {"version", version}};
}

QJsonObject startRequest(const QJsonArray& games = {"game.exe"}) {
  return {{"type", "start"}, {"games", games}, {"tcp", false}, {"tables", service::encodeTables({})}};
}

using test::framedText;
using test::lengthPrefix;

// A window that speaks the protocol itself, byte by byte if need be.
class RawClient {
public:
  bool connectTo(const QString& path) {
    m_socket.connectToServer(path);
    return m_socket.waitForConnected(5000);
  }
  void send(const QByteArray& bytes) {
    m_socket.write(bytes);
    m_socket.waitForBytesWritten(5000);
  }
  void send(const QJsonObject& message) { send(service::frame(message)); }
  // The next message of this type (others are skipped); empty when none
  // comes in time or the connection ends.
  QJsonObject await(const QString& type, int timeoutMs = 5000) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
      // Waiting to write may already have read what came meanwhile.
      m_buffer += m_socket.readAll();
      QJsonObject m;
      service::Take take;
      while ((take = service::takeFrame(m_buffer, m)) == service::Take::Message)
        if (m.value("type").toString() == type)
          return m;
      if (take == service::Take::Bad || deadline.hasExpired() ||
          !m_socket.waitForReadyRead(int(deadline.remainingTime())))
        return {};
    }
  }
  // Greets and boosts, as a window does.
  bool boost(const PacketPath::Settings& settings) {
    send(hello());
    return !await("hello").isEmpty() && startBoost(settings);
  }
  bool startBoost(const PacketPath::Settings& settings) {
    send(service::encodeSettings(settings));
    send(startRequest());
    return !await("started").isEmpty();
  }
  // Whether the service ended the connection within the time.
  bool closedByService(int timeoutMs = 5000) {
    return m_socket.state() == QLocalSocket::UnconnectedState || m_socket.waitForDisconnected(timeoutMs);
  }
  bool connected() const { return m_socket.state() == QLocalSocket::ConnectedState; }
  void abort() { m_socket.abort(); }

private:
  QLocalSocket m_socket;
  QByteArray m_buffer;
};

// A child process of another user, boosting with plain system calls; killed
// and reaped if the test ends early.
struct Child {
  pid_t pid = -1;
  int hold = -1;   // the child keeps its connection until this closes
  int report = -1; // the child writes 'S' once boosting, else why it gave up
  ~Child() {
    if (hold >= 0)
      ::close(hold);
    if (report >= 0)
      ::close(report);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The child's exit status once it ended.
  int reap() {
    int status = 0;
    ::waitpid(std::exchange(pid, -1), &status, 0);
    return status;
  }
};

// In the forked child (only async-signal-safe calls): becomes `uid`,
// connects, sends the prepared frames, waits for "started", reports, then
// holds the connection until `hold` closes.
[[noreturn]] void boostAs(quint32 uid, const sockaddr_un& address, const char* frames, std::size_t size,
                          int hold, int report) {
  const auto fail = [report](char why) {
    (void)!::write(report, &why, 1);
    ::_exit(1);
  };
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
    fail('u');
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail('c');
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(s, frames + done, size - done);
    if (n <= 0)
      fail('w');
    done += std::size_t(n);
  }
  static char reply[64 * 1024];
  std::size_t got = 0;
  while (!::memmem(reply, got, "\"started\"", 9)) {
    if (::memmem(reply, got, "\"refused\"", 9))
      fail('r');
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
      fail('t');
    const ssize_t n = ::read(s, reply + got, sizeof reply - got);
    if (n <= 0)
      fail('e');
    got += std::size_t(n);
  }
  (void)!::write(report, "S", 1);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  ::_exit(0);
}

enum class Stage { Fresh, Greeted, Boosting };

} // namespace

Q_DECLARE_METATYPE(Stage)

class TstEngineService : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  QString m_socketPath;
  Ledger* m_ledger = nullptr;
  std::unique_ptr<QThread> m_thread;
  QObject* m_anchor = nullptr; // lives on the service's thread
  EngineService* m_service = nullptr;
  std::shared_ptr<const PacketPath::Settings> m_settings = settingsWithRelay(7000);

  int connections() {
    return onThreadOf(m_anchor, [this] { return m_service->connectionCount(); });
  }

private slots:
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    // Other users reach the socket in it (the socket itself is open to all).
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ExeGroup | QFile::ExeOther));
    m_socketPath = m_dir.filePath(QStringLiteral("engine.sock"));
  }

  void init() {
    m_ledger = new Ledger;
    m_thread = std::make_unique<QThread>();
    m_thread->start();
    m_anchor = new QObject;
    m_anchor->moveToThread(m_thread.get());
    const bool listening = onThreadOf(m_anchor, [this] {
      m_service = new EngineService;
      m_service->setPathFactory(
          [ledger = m_ledger](quint32 uid, QThread* networkThread, std::shared_ptr<ReportedTables>) {
            return std::make_unique<ObservedPath>(*ledger, uid, networkThread);
          });
      return m_service->listenOnPath(m_socketPath);
    });
    QVERIFY(listening);
  }

  void cleanup() {
    onThreadOf(m_anchor, [this] { delete std::exchange(m_service, nullptr); });
    m_thread->quit();
    m_thread->wait();
    delete std::exchange(m_anchor, nullptr);
    m_thread.reset();
    delete std::exchange(m_ledger, nullptr);
  }

  // The window's own path to the service: its boost runs for this user,
  // follows the settings sent after the start, drains and stops on request.
  void aWindowStartsChangesAndStopsItsBoost() {
    ServicePacketPath window(m_socketPath, m_settings);
    QString error;
    QVERIFY2(window.start({"Game.EXE", "other.exe"}, false, error), qPrintable(error));
    QVERIFY(window.isRunning());

    QCOMPARE(m_ledger->count(), 1);
    Boost boost = m_ledger->at(0);
    QCOMPARE(boost.uid, quint32(::geteuid()));
    QCOMPARE(boost.divertedUid, std::uint32_t(::geteuid()));
    QVERIFY(boost.running());
    QCOMPARE(boost.games, (QSet<QString>{"game.exe", "other.exe"}));
    QCOMPARE(boost.settings.size(), 1);
    QCOMPARE(boost.settings[0]->relays, m_settings->relays);
    QVERIFY(boost.settings[0]->credential == m_settings->credential);

    const auto changed = settingsWithRelay(7001);
    window.setSettings(changed);
    QTRY_COMPARE(m_ledger->at(0).settings.size(), 2);
    QCOMPARE(m_ledger->at(0).settings[1]->relays, changed->relays);

    // With no relayed flow the capture is drained at once, and the window
    // hears of it.
    QSignalSpy drained(&window, &PacketPath::drained);
    window.setDraining(true);
    QTRY_COMPARE(drained.count(), 1);
    QCOMPARE(m_ledger->at(0).draining, QList<bool>{true});

    window.stop();
    QVERIFY(!window.isRunning());
    QTRY_VERIFY(m_ledger->at(0).stopped);
    QVERIFY(m_ledger->at(0).diversion->closed());
    QTRY_COMPARE(connections(), 0);
  }

  // One running boost per user: a second window is refused with the text
  // that says why, without disturbing the first, and may start once the
  // first stopped.
  void oneBoostPerUser() {
    ServicePacketPath first(m_socketPath, m_settings), second(m_socketPath, m_settings);
    QString error;
    QVERIFY2(first.start({"game.exe"}, false, error), qPrintable(error));
    QVERIFY(!second.start({"game.exe"}, false, error));
    QCOMPARE(error, QString::fromUtf8(kBusyText));
    QVERIFY(!second.isRunning());
    QCOMPARE(m_ledger->count(), 1);
    QVERIFY(m_ledger->at(0).running());
    QVERIFY(first.isRunning());

    first.stop();
    QTRY_VERIFY(m_ledger->at(0).stopped);
    error.clear();
    QVERIFY2(second.start({"game.exe"}, false, error), qPrintable(error));
    QCOMPARE(m_ledger->count(), 2);
    QCOMPARE(m_ledger->at(1).uid, quint32(::geteuid()));
    QVERIFY(m_ledger->at(1).running());
  }

  // A window that goes away without a word (closed, crashed) ends its boost.
  void aWindowThatGoesAwayEndsItsBoost() {
    RawClient window;
    QVERIFY(window.connectTo(m_socketPath));
    QVERIFY(window.boost(*m_settings));
    QTRY_VERIFY(m_ledger->count() == 1 && m_ledger->at(0).running());
    window.abort();
    QTRY_VERIFY(m_ledger->at(0).stopped);
    QVERIFY(m_ledger->at(0).diversion->closed());
    QTRY_COMPARE(connections(), 0);
  }

  // Another user's window (a child switched to nobody) boosts beside this
  // user's: each boost is its own user's, and the child's ends with it.
  void twoUsersBoostSideBySide() {
    if (::geteuid() != 0)
      QSKIP("switching a child process to another user needs root");
    ServicePacketPath mine(m_socketPath, m_settings);
    QString error;
    QVERIFY2(mine.start({"game.exe"}, false, error), qPrintable(error));

    // Everything the child needs is made before the fork.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_socketPath);
    QVERIFY(std::size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const QByteArray frames = service::frame(hello()) + service::frame(service::encodeSettings(*m_settings)) +
                              service::frame(startRequest({"Other.exe"}));
    int hold[2], report[2];
    QCOMPARE(::pipe2(hold, O_CLOEXEC), 0);
    QCOMPARE(::pipe2(report, O_CLOEXEC), 0);
    Child child;
    child.pid = ::fork();
    QVERIFY(child.pid >= 0);
    if (child.pid == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      boostAs(kNobody, address, frames.constData(), std::size_t(frames.size()), hold[0], report[1]);
    }
    ::close(hold[0]);
    ::close(report[1]);
    child.hold = hold[1];
    child.report = report[0];

    pollfd p{child.report, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 15000), 1);
    char said = 0;
    QCOMPARE(::read(child.report, &said, 1), ssize_t(1));
    QCOMPARE(said, 'S');

    QCOMPARE(m_ledger->count(), 2);
    const Boost theirs = m_ledger->at(1);
    QCOMPARE(theirs.uid, kNobody);
    QCOMPARE(theirs.divertedUid, kNobody);
    QCOMPARE(theirs.games, QSet<QString>{"other.exe"});
    QVERIFY(theirs.running());
    QVERIFY(m_ledger->at(0).running());
    QCOMPARE(m_ledger->at(0).uid, quint32(::geteuid()));
    QCOMPARE(connections(), 2);

    ::close(std::exchange(child.hold, -1));
    const int status = child.reap();
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QTRY_VERIFY(m_ledger->at(1).stopped);
    QVERIFY(m_ledger->at(1).diversion->closed());
    QTRY_COMPARE(connections(), 1);
    QVERIFY(m_ledger->at(0).running());
    QVERIFY(mine.isRunning());
  }

  void malformedRequestsEndTheConnection_data() {
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<QByteArray>("bytes");
    QJsonObject badSettings = service::encodeSettings(*m_settings);
    badSettings.insert("relays", QJsonArray{"127.0.0.1:0"});
    const QByteArray settings = service::frame(service::encodeSettings(*m_settings));
    const QByteArray overLimit = lengthPrefix(quint32(service::kMaxMessage + 1));

    QTest::newRow("settings before hello") << Stage::Fresh << settings;
    QTest::newRow("start before hello") << Stage::Fresh << service::frame(startRequest());
    QTest::newRow("hello of another version") << Stage::Fresh << service::frame(hello(service::kVersion + 1));
    QTest::newRow("hello without a version") << Stage::Fresh << service::frame({{"type", "hello"}});
    QTest::newRow("length over the limit first") << Stage::Fresh << overLimit;
    QTest::newRow("garbage JSON") << Stage::Greeted << framedText("{\"type\":\"settings\",");
    QTest::newRow("no type") << Stage::Greeted << framedText("{\"on\":true}");
    QTest::newRow("unknown request") << Stage::Greeted << service::frame({{"type", "shutdown"}});
    QTest::newRow("a second hello") << Stage::Greeted << service::frame(hello());
    QTest::newRow("settings with a bad field") << Stage::Greeted << service::frame(badSettings);
    QTest::newRow("start with a path for a game")
        << Stage::Greeted << settings + service::frame(startRequest({"/usr/bin/game"}));
    QTest::newRow("start without tcp") << Stage::Greeted
                                       << settings + service::frame({{"type", "start"},
                                                                     {"games", QJsonArray{"game.exe"}},
                                                                     {"tables", service::encodeTables({})}});
    QTest::newRow("start without tables")
        << Stage::Greeted
        << settings + service::frame({{"type", "start"}, {"games", QJsonArray{"game.exe"}}, {"tcp", false}});
    QTest::newRow("boosting: tables with a process without an id")
        << Stage::Boosting
        << service::frame({{"type", "tables"},
                           {"processes", QJsonArray{QJsonArray{0, "game.exe"}}},
                           {"udp", QJsonArray{}},
                           {"tcp", QJsonArray{}}});
    QTest::newRow("boosting: settings with a bad field") << Stage::Boosting << service::frame(badSettings);
    QTest::newRow("boosting: length over the limit") << Stage::Boosting << overLimit;
    QTest::newRow("boosting: garbage JSON") << Stage::Boosting << framedText("[1,2");
    QTest::newRow("boosting: drain without on") << Stage::Boosting << service::frame({{"type", "drain"}});
    QTest::newRow("boosting: start with no game")
        << Stage::Boosting << service::frame(startRequest(QJsonArray{}));
  }

  // Anything malformed or out of bounds ends the connection, and with it
  // the boost that ran on it.
  void malformedRequestsEndTheConnection() {
    QFETCH(Stage, stage);
    QFETCH(QByteArray, bytes);
    RawClient client;
    QVERIFY(client.connectTo(m_socketPath));
    if (stage == Stage::Greeted) {
      client.send(hello());
      const QJsonObject reply = client.await("hello");
      QCOMPARE(reply.value("version").toInt(), service::kVersion);
      QCOMPARE(reply.value("uid").toDouble(), double(::geteuid()));
    } else if (stage == Stage::Boosting) {
      QVERIFY(client.boost(*m_settings));
      QVERIFY(m_ledger->at(0).running());
    }
    client.send(bytes);
    QVERIFY(client.closedByService());
    QTRY_COMPARE(connections(), 0);
    if (stage == Stage::Boosting) {
      QCOMPARE(m_ledger->count(), 1);
      QVERIFY(m_ledger->at(0).stopped);
      QVERIFY(m_ledger->at(0).diversion->closed());
    } else {
      QCOMPARE(m_ledger->count(), 0);
    }
  }

  // A start before any settings is refused, not a breach: the connection
  // stays, and starts once the settings came.
  void startBeforeSettingsIsRefused() {
    RawClient client;
    QVERIFY(client.connectTo(m_socketPath));
    client.send(hello());
    QVERIFY(!client.await("hello").isEmpty());
    client.send(startRequest());
    const QJsonObject refused = client.await("refused");
    QCOMPARE(refused.value("code").toString(), QString::fromLatin1(service::kRefusedSettings));
    QCOMPARE(m_ledger->count(), 0);
    QVERIFY(client.connected());

    QVERIFY(client.startBoost(*m_settings));
    QCOMPARE(m_ledger->count(), 1);
    QVERIFY(m_ledger->at(0).running());
  }

  // A connection that never introduces itself gives its slot back after
  // kHelloTimeoutMs; one that did stays.
  void silentConnectionsAreClosed() {
    RawClient greeted, silent;
    QVERIFY(greeted.connectTo(m_socketPath));
    greeted.send(hello());
    QVERIFY(!greeted.await("hello").isEmpty());
    QVERIFY(silent.connectTo(m_socketPath));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(silent.closedByService(EngineService::kHelloTimeoutMs + 5000));
    // Timers this long may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= EngineService::kHelloTimeoutMs * 9 / 10,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(connections(), 1);
    QVERIFY(greeted.connected());
    QVERIFY(greeted.startBoost(*m_settings));
  }

  // A user holds at most kMaxConnectionsPerUser connections; further ones
  // are closed at once, and a slot given back can be taken again.
  void connectionsPerUserAreLimited() {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < EngineService::kMaxConnectionsPerUser; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      QVERIFY(clients.back()->connectTo(m_socketPath));
    }
    QTRY_COMPARE(connections(), EngineService::kMaxConnectionsPerUser);
    RawClient extra;
    QVERIFY(extra.connectTo(m_socketPath));
    QVERIFY(extra.closedByService());
    QCOMPARE(connections(), EngineService::kMaxConnectionsPerUser);
    for (const auto& c : clients)
      QVERIFY(c->connected());

    clients.front()->abort();
    QTRY_COMPARE(connections(), EngineService::kMaxConnectionsPerUser - 1);
    RawClient again;
    QVERIFY(again.connectTo(m_socketPath));
    again.send(hello());
    QVERIFY(!again.await("hello").isEmpty());
    QCOMPARE(connections(), EngineService::kMaxConnectionsPerUser);
  }
};

QTEST_GUILESS_MAIN(TstEngineService)
#include "tst_engineservice.moc"
