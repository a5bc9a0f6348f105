#pragma once
// Sits between the game and the network during a boost: sees the game's
// outbound UDP packets through the diversion, lets each go on unchanged
// (direct) or takes it out and hands its payload to the flow of its
// conversation (relayed); injects the flows' replies back as if the game
// server had sent them; optionally redirects the game's new TCP connections
// to the TCP tunnel.
//
// A flow is one game socket talking to one server. A new flow's first
// datagrams wait (their verdict held back) until the flow has chosen its
// exit, so none leaves by a way the server would not know the player by. A
// flow already under way when the capture started stays direct for its
// life. After setDraining, no new flow is made and the capture reports
// drained() once its relayed flows have fallen idle.
//
// Threads: a socket-table thread, a flow-event thread (where the platform has
// flow events), the packet thread and the TCP redirect thread (with a tunnel
// port). Flows live on the capture's own thread (the engine's network
// thread); the packet thread reads their direct flag and hands a game
// datagram to the flow's sendUp itself, which sends it at once. The return path of each
// destination (where its replies are injected) is kept here, in the flow
// table, and a flow's replies come back here to be injected. start() and
// stop() run on the capture's own thread.
#include "envelope.h"
#include "flow.h"

#include "tidewell/os/divert.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTimer;

namespace tw {

// Where a diverted datagram came from, so the reply can be injected back.
struct ReturnPath {
  quint32 srcAddr = 0, dstAddr = 0; // host byte order
  quint16 srcPort = 0, dstPort = 0;
  quint32 ifIndex = 0, subIfIndex = 0;
  bool valid = false;
};

// A game-server destination: dotted IPv4 text and UDP port.
struct Addr {
  QString host;
  quint16 port = 0;
  friend bool operator==(const Addr&, const Addr&) = default;
  friend bool operator<(const Addr& a, const Addr& b) {
    return a.host != b.host ? a.host < b.host : a.port < b.port;
  }
};

class PacketCapture : public QObject {
  Q_OBJECT
public:
  // Makes the flow of a destination, kept direct when it was under way before
  // the capture started; the flow hands the server's replies to `deliver`,
  // which injects them back into the game.
  using FlowFactory = std::function<Flow*(const Addr&, bool underWay, Flow::Deliver deliver)>;
  using DiversionFactory = std::function<std::unique_ptr<os::Diversion>(const os::DiversionOptions&)>;

  static constexpr int kMaxFlows = 64;
  static constexpr int kFlowIdleSecs = 60;
  static constexpr int kNameCacheSecs = 30;
  static constexpr int kNatMaxAgeMs = 30000;
  static constexpr int kNatMaxEntries = 2048;
  // A game socket that existed at the start and sends within this time
  // after it is in a conversation its server already knows.
  static constexpr int kUnderWayGraceMs = 1500;
  static constexpr int kMaxHeld = 256;        // datagrams of one flow waiting for its exit
  static constexpr int kDrainIdleMs = 5000;   // a draining flow ends after this long without a datagram
  static constexpr int kNotGamePortMs = 2000; // how long a port looked up and found foreign stays so
  static constexpr int kMaxUnknown = 1024;    // datagrams waiting for the tables at most

  PacketCapture(const QSet<QString>& gameExecutables, FlowFactory factory, QObject* parent = nullptr);
  ~PacketCapture() override;

  // Tests give an in-memory diversion; by default the platform's.
  void setDiversionFactory(DiversionFactory factory);
  // Monotonic milliseconds for NAT ages and idle flows (tests drive it).
  void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
  const QSet<QString>& gameExecutables() const { return m_games; }
  void setTunnelPort(quint16 port) { m_tunnelPort = port; }
  // The user whose games are diverted (by default this process's own).
  void setOwnerUid(std::uint32_t uid) { m_ownerUid = uid; }

  bool start(QString& error);
  void stop();
  // The boost was switched off: new conversations go direct, relayed ones
  // keep their route until they fall idle; then drained() (once). False
  // turns it back into a full capture.
  void setDraining(bool draining);
  bool isDraining() const { return m_draining.load(); }
  bool isRunning() const { return m_running.load(); }
  bool hasTcpRedirect() const { return m_tcpThread.joinable(); }

  static constexpr int kStatsSnapshotMs = 250;
  // Each flow's figures: fresh on the capture's own thread; from another
  // thread, the snapshot taken there at most kStatsSnapshotMs ago.
  QVariantList flowStats() const;
  QList<Flow*> flows() const;
  // Where the replies of the flow to this destination are injected (invalid
  // before its first relayed datagram). Addresses in host byte order.
  ReturnPath returnPath(quint32 address, quint16 port) const;
  void updateCredential(const RelayCredential& credential);
  // Runs fn for every flow on the flow's own thread (queued); a flow gone by
  // then is skipped.
  void forEachFlow(const std::function<void(Flow*)>& fn);
  // Addresses in host byte order.
  bool injectUdp(quint32 srcAddr, quint16 srcPort, quint32 dstAddr, quint16 dstPort, quint32 ifIndex,
                 quint32 subIfIndex, const QByteArray& payload);
  bool takeNat(quint16 localPort, quint32& address, quint16& port);

  static bool isPublicIPv4(quint32 hostOrderAddress);
  static QString addressText(quint32 hostOrderAddress);

  // Removes flows idle for kFlowIdleSecs, or kDrainIdleMs while draining
  // (runs on a timer while capturing).
  void reapIdleFlows();

signals:
  void drained();

private:
  struct FlowEntry {
    std::shared_ptr<Flow> flow; // null while being made
    qint64 lastSeenMs = 0;      // last game datagram the capture saw for it
    ReturnPath path;            // of that datagram: where the replies are injected
    bool released = false;      // its exit is chosen: datagrams go without waiting
    std::vector<os::Packet> held;
  };
  enum class Take { Direct, Held, Drop, Relay };
  struct NatEntry {
    quint32 address = 0;
    quint16 port = 0;
    qint64 atMs = 0;
  };

  qint64 now_() const { return m_clock(); }
  void loadSocketTable_();
  void socketTableLoop_();
  void flowEventLoop_();
  void packetLoop_();
  void tcpLoop_();
  bool isGameProcess_(quint32 pid);
  enum class Owner { Game, Other, Unknown };
  Owner classify_(const os::Ipv4Tuple& t);
  void handleGamePacket_(const os::Packet& packet, const os::Ipv4Tuple& t);
  // Keeps a datagram of a socket the tables do not know until they are read
  // again (false: too many wait; it goes on unchanged).
  bool queueUnknown_(const os::Packet& packet, quint16 port);
  void classifyUnknown_(); // on the table thread, after a read
  // Destination address (host order), its port and the game's port in one
  // number: the packet thread looks flows up without building any text.
  using FlowKey = quint64;
  static FlowKey flowKey_(quint32 address, quint16 port, quint16 gamePort) {
    return (FlowKey(address) << 32) | (FlowKey(port) << 16) | gamePort;
  }
  // What becomes of a game datagram: its flow's, held until the flow has
  // chosen its exit (a new flow is made for it), or direct (past the cap,
  // draining). Records path as where its flow's replies go.
  Take take_(const ReturnPath& path, const os::Packet& packet, std::shared_ptr<Flow>& flow);
  void createFlow_(FlowKey key, bool underWay);
  // The flow chose its exit: its held datagrams go that way.
  void release_(FlowKey key);
  void deliverReply_(FlowKey key, const QByteArray& payload);
  QVariantList collectStats_() const;
  void publishStats_();
  std::optional<quint32> tcpOwner_(quint32 address, quint16 port);

  QSet<QString> m_games; // lower-case executable names
  FlowFactory m_factory;
  DiversionFactory m_diversionFactory;
  quint16 m_tunnelPort = 0;
  std::optional<std::uint32_t> m_ownerUid;
  std::unique_ptr<os::Diversion> m_diversion;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopping{false};
  std::thread m_tableThread, m_eventThread, m_packetThread, m_tcpThread;

  QMutex m_tableMutex; // flow table, game ports and processes
  std::map<std::tuple<quint32, quint16, quint32, quint16>, quint32> m_flowTable;
  QSet<quint16> m_gamePorts;
  std::vector<std::uint32_t> m_gamePids; // the games' processes as of the last table read
  // A socket opened since the last table read is looked up at its first
  // datagram (among the games' processes only); ports found not to be the
  // games' are not asked again for a while.
  QHash<quint16, qint64> m_notGamePorts; // port -> when it was looked up
  QSet<quint16> m_wentDirect;            // ports whose datagrams were let go direct as not the game's
  std::mutex m_unknownMutex;             // with the table thread's wake-up:
  std::condition_variable m_tableWake;
  std::vector<os::Packet> m_unknown; // datagrams of sockets not known yet
  QSet<quint16> m_classifying;       // their ports
  bool m_reloadAsked = false;

  QMutex m_nameMutex;
  QHash<quint32, std::pair<QString, qint64>> m_names; // pid -> (name, when)

  mutable QMutex m_flowsMutex;
  std::map<FlowKey, FlowEntry> m_flows;
  QSet<quint16> m_portsAtStart; // the game's sockets when the capture started
  qint64 m_startedMs = 0;
  std::atomic<bool> m_draining{false};
  bool m_drainedSent = false;

  QMutex m_natMutex;
  std::map<quint16, NatEntry> m_nat;
  std::vector<os::SocketEntry> m_tcpOwners;
  qint64 m_tcpOwnersAtMs = -1;

  QTimer* m_reaper = nullptr;
  QTimer* m_statsTimer = nullptr;
  mutable QMutex m_statsMutex;
  QVariantList m_statsSnapshot;
  std::function<qint64()> m_clock;
};

} // namespace tw
