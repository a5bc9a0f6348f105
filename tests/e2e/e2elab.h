#pragma once
// The boost's lab in network namespaces, for end-to-end tests that carry a
// game's traffic through real relays:
//
//   game ns 10.88.1.2 ── router ns ══ switch ── server ns   203.0.113.10
//   (the test itself,    10.88.1.1     (a bridge ── relay A ns 203.0.113.21
//    its engine and      203.0.113.1    in the   ── relay B ns 203.0.113.22
//    game processes)                    router)
//
// Each host of the internet side is a namespace of its own, as each is a
// machine of its own out there: what the server sees as the source of a
// relayed datagram is the exit relay's own address, whatever address the
// relay's socket is bound to.
//
// The direct path between the PC and the server is slow: the game's UDP from
// the given source ports and ICMP (what the engine's direct measurement
// pings) cross a delay line in the router (nfdelay on NFQUEUE 5, started by
// the test). The relays are close.
//
// Namespace names are prefix + host letter + this process's id, so tests
// with different prefixes run side by side, and a run of the same prefix
// removes what a killed earlier one left.
#include "e2esupport.h"

#include "tidewell/core/model.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tw::e2e {

inline const char* const kLabPc = "10.88.1.2";
inline const char* const kLabServer = "203.0.113.10";
inline const char* const kLabRelayA = "203.0.113.21";
inline const char* const kLabRelayB = "203.0.113.22";
inline const char* const kLabRelayPort = "7000";
inline const char* const kLabSecret = "e2e-secret";
// The relays also take per-user keys derived from this master key.
inline const char* const kLabMasterKey = "5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f00c0ffee5e1f";

inline QString ipt(const QString& ns) {
  return "ip netns exec " + ns + " " + iptablesLegacy();
}

struct Lab {
  QString prefix;    // of the namespace names: two or three letters
  QString slowPorts; // the game's UDP source ports on the slow direct path (iptables multiport list)
  QString game, router, server, relayA, relayB;
  bool up = false;

  Lab(QString namePrefix, QString slowSourcePorts)
      : prefix(std::move(namePrefix)), slowPorts(std::move(slowSourcePorts)) {}

  // The namespace of an internet-side host, by its address.
  QString hostNs(const QString& address) const {
    if (address == kLabServer)
      return server;
    if (address == kLabRelayA)
      return relayA;
    if (address == kLabRelayB)
      return relayB;
    return {};
  }

  bool create() {
    // Namespaces of an earlier run of this prefix that was killed go first.
    sh("for ns in $(ip netns list | awk '{print $1}' | grep -E '^" + prefix +
       "[grsab][0-9]+$'); do "
       "p=${ns#" +
       prefix +
       "?}; [ -d /proc/$p ] || { ip netns pids $ns | xargs -r kill -9; ip netns del $ns; }; done "
       "2>/dev/null");
    const QString id = QString::number(::getpid());
    game = prefix + "g" + id;
    router = prefix + "r" + id;
    server = prefix + "s" + id;
    relayA = prefix + "a" + id;
    relayB = prefix + "b" + id;
    const QString br = "br" + id;
    QStringList steps{
        "ip netns add " + game,
        "ip netns add " + router,
        "ip -n " + router + " link set lo up",
        "ip -n " + router + " link add " + br + " type bridge",
        "ip -n " + router + " addr add 203.0.113.1/24 dev " + br,
        "ip -n " + router + " link set " + br + " up",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
    };
    // The PC's link and one switch port per internet host.
    const auto link = [&](const QString& ns, const QString& address, const QString& gateway, QChar tag) {
      const QString inside = prefix + tag + id, outside = prefix + tag.toUpper() + id;
      steps << "ip link add " + inside + " type veth peer name " + outside
            << "ip link set " + inside + " netns " + ns << "ip link set " + outside + " netns " + router
            << "ip -n " + ns + " link set lo up"
            << "ip -n " + ns + " addr add " + address + " dev " + inside
            << "ip -n " + ns + " link set " + inside + " up"
            << "ip -n " + ns + " route add default via " + gateway;
    };
    link(game, QString(kLabPc) + "/24", "10.88.1.1", 'g');
    steps << "ip -n " + router + " addr add 10.88.1.1/24 dev " + prefix + "G" + id
          << "ip -n " + router + " link set " + prefix + "G" + id + " up";
    const struct {
      QString ns;
      const char* address;
      QChar tag;
    } hosts[] = {{server, kLabServer, 's'}, {relayA, kLabRelayA, 'a'}, {relayB, kLabRelayB, 'b'}};
    for (const auto& h : hosts) {
      steps << "ip netns add " + h.ns;
      link(h.ns, QString(h.address) + "/24", "203.0.113.1", h.tag);
      steps << "ip -n " + router + " link set " + prefix + h.tag.toUpper() + id + " master " + br
            << "ip -n " + router + " link set " + prefix + h.tag.toUpper() + id + " up";
    }
    const QString pc = kLabPc, srv = kLabServer;
    steps << ipt(router) + " -t mangle -A FORWARD -s " + pc + " -d " + srv +
                 " -p udp -m multiport --sports " + slowPorts + " -j NFQUEUE --queue-num 5"
          << ipt(router) + " -t mangle -A FORWARD -s " + srv + " -d " + pc +
                 " -p udp -m multiport --dports " + slowPorts + " -j NFQUEUE --queue-num 5"
          << ipt(router) + " -t mangle -A FORWARD -s " + pc + " -d " + srv +
                 " -p icmp -j NFQUEUE --queue-num 5"
          << ipt(router) + " -t mangle -A FORWARD -s " + srv + " -d " + pc +
                 " -p icmp -j NFQUEUE --queue-num 5";
    up = true;
    for (const QString& s : steps)
      if (sh(s + " >/dev/null 2>&1") != 0) {
        qWarning("e2e: setup step failed: %s", qPrintable(s));
        return false;
      }
    return true;
  }

  void destroy() {
    if (!up)
      return;
    // This process and the shell below live in the game's namespace: only
    // the others are emptied of processes (the test ends its own children).
    for (const QString& ns : {router, server, relayA, relayB})
      sh("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9");
    for (const QString& ns : {game, router, server, relayA, relayB})
      sh("ip netns del " + ns + " 2>/dev/null");
  }
};

// The processes a lab test starts, ended with it.
class LabProcesses {
public:
  explicit LabProcesses(QObject* owner) : m_owner(owner) {}
  LabProcesses(const LabProcesses&) = delete;
  LabProcesses& operator=(const LabProcesses&) = delete;
  ~LabProcesses() { endAll(); }

  // Starts args[0] in namespace ns (empty: this one) and waits for its first
  // line to start with readyLine (unless empty).
  QProcess* spawn(const QString& ns, const QStringList& args, const QByteArray& readyLine) {
    auto* p = new QProcess(m_owner);
    if (ns.isEmpty())
      p->start(args.first(), args.mid(1));
    else
      p->start("ip", QStringList{"netns", "exec", ns} + args);
    m_procs << p;
    p->waitForStarted(10000);
    if (!readyLine.isEmpty())
      (void)QTest::qWaitFor([&] { return p->canReadLine() || p->state() != QProcess::Running; }, 10000);
    if (!readyLine.isEmpty() && !p->readLine().startsWith(readyLine))
      qWarning("e2e: %s did not start", qPrintable(args.join(' ')));
    return p;
  }
  void end(QProcess* p) {
    if (!p)
      return;
    p->kill();
    p->waitForFinished();
    m_procs.removeAll(p);
    for (auto it = m_relays.begin(); it != m_relays.end();)
      it = it.value() == p ? m_relays.erase(it) : std::next(it);
    delete p;
  }
  void endAll() {
    while (!m_procs.isEmpty())
      end(m_procs.first());
  }

  // A relay at host:7000 in its own namespace (again, after it was killed),
  // with the lab's secret and master key; returns once it listens.
  QProcess* startRelay(const Lab& lab, const QString& host, const QStringList& extra = {}) {
    end(m_relays.value(host));
    QProcess* p =
        spawn(lab.hostNs(host),
              QStringList{QStringLiteral(TIDEWELL_RELAY_BIN), "--listen", host + ":" + kLabRelayPort,
                          "--secret", kLabSecret, "--master-key", kLabMasterKey} +
                  extra,
              "tidewell-relay: listening");
    m_relays.insert(host, p);
    return p;
  }
  bool relayRunning(const QString& host) const {
    const QProcess* p = m_relays.value(host);
    return p && p->state() == QProcess::Running;
  }
  void killRelay(const QString& host) { end(m_relays.value(host)); }

private:
  QObject* m_owner;
  QList<QProcess*> m_procs;
  QHash<QString, QProcess*> m_relays; // by address
};

// Writes a command line to a helper process and waits for its answer line,
// in a real event loop, so the engine's queued work runs meanwhile.
inline QByteArray ask(QProcess* p, const QByteArray& cmd, int timeoutMs = 60000) {
  p->write(cmd + "\n");
  QElapsedTimer t;
  t.start();
  while (!p->canReadLine() && t.elapsed() < timeoutMs && p->state() == QProcess::Running) {
    QSignalSpy spy(p, &QProcess::readyReadStandardOutput);
    if (!p->canReadLine())
      spy.wait(int(std::max<qint64>(1, timeoutMs - t.elapsed())));
  }
  return p->readLine().trimmed();
}

// Whether any iptables rule of the packet path is in this namespace.
inline bool packetPathRulesPresent() {
  QProcess save;
  save.start("sh", {"-c", "iptables-legacy-save 2>/dev/null || iptables-save"});
  save.waitForFinished(10000);
  return save.readAllStandardOutput().contains("TIDEWELL");
}

// The lab's two relays, their secret and the game to boost.
inline void boostThroughTheLab(Model& model, const QString& gameExecutable = QStringLiteral("fakegame.exe")) {
  model.relays = {"A|lab|" + QString(kLabRelayA) + ":" + kLabRelayPort,
                  "B|lab|" + QString(kLabRelayB) + ":" + kLabRelayPort};
  model.secret = kLabSecret;
  model.games = {{"Fake Game", gameExecutable}};
}

} // namespace tw::e2e
