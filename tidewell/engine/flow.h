#pragma once
// One game conversation (a game socket and its server) during a boost:
// direct, or carried through the cheapest route of one or two relays. A game
// server knows the player by the address it sees, so the flow's exit (the
// relay the server hears from, or this PC when direct) is chosen once,
// before its first datagram leaves, and kept for the flow's life; later
// measurements only change the path to that exit. Sends the game's
// datagrams as UP, delivers the server's DOWN replies once each, repairs
// losses with LOST.
//
// Threads: the flow lives on one thread (the engine's network thread),
// which reads its sockets, probes and chooses routes. sendUp may also be
// called from the capture's packet thread, so that a game datagram leaves
// without waiting for that thread: it sends through the sockets'
// descriptors, and what it shares is guarded by m_sendMutex (written under
// it, read under it off the flow's thread) or atomic.
#include "costmatrix.h"
#include "envelope.h"
#include "fec.h"
#include "relay.h"
#include "seqwindow.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QTimer;
class QUdpSocket;

namespace tw {

class Prober;

class Flow : public QObject {
  Q_OBJECT
public:
  using Deliver = std::function<void(Flow* flow, const QByteArray& payload)>;
  using Clock = std::function<double()>; // seconds, monotonic

  static constexpr int kProbeIntervalMs = 5000;
  static constexpr int kRetransmitKept = 512;
  static constexpr int kSeenKept = 4096;
  static constexpr int kMaxGapFill = 256;
  static constexpr int kMaxLostPerRequest = 64;
  static constexpr int kMaxLostRequests = 3;
  static constexpr double kLostGiveUpSecs = 2.0;
  static constexpr double kLostRetrySecs = 0.05;
  // A path that carries UP but brought no DOWN for this long is opened again
  // (the relay may have lost the flow).
  static constexpr double kSilentReopenSecs = 1.0;
  static constexpr double kReopenMinSecs = 0.25; // between two re-opens
  // A route that brought no DOWN for this many of its round trips (within
  // these bounds) while UPs went out has its relays asked whether they live.
  static constexpr double kDeadRoundTrips = 4.0;
  static constexpr double kDeadMinSecs = 0.2, kDeadMaxSecs = 0.6;
  static constexpr int kSilenceCheckMs = 50;
  // An OPEN or the STATUS answering it may be lost: one asking for loss
  // protection goes again this often until the exit confirms, at most
  // kFecAsks times (an older relay never confirms).
  static constexpr double kFecAskSecs = 0.3;
  static constexpr int kFecAsks = 5;
  static constexpr qint64 kMaxDatagram = 65536;
  // A new flow's first datagrams wait at most this long for its exit: the
  // relays are measured already, the direct path is asked once (one echo).
  static constexpr int kDecideMaxMs = 200;
  // A silent route is told apart from a silent server by the relays' own
  // answers to a PING, waited for this long (or 3 round trips if longer).
  static constexpr double kPongWaitSecs = 0.3;
  static constexpr double kRecheckSecs = 1.0; // between two such checks
  // The exit stopped answering: it is asked again this often until it does.
  static constexpr double kExitReopenSecs = 0.25;
  // The exit is given up (a new one chosen) only once the game's session is
  // over: the exit silent this long (longer than game servers keep a silent
  // player), or the game stopped sending for kSessionGapSecs meanwhile.
  static constexpr double kExitGiveUpSecs = 20.0;
  static constexpr double kSessionGapSecs = 5.0;
  // "answered": a reply from the server this recently; "in use": a game
  // datagram this recently.
  static constexpr double kAnsweredSecs = 5.0;
  static constexpr double kInUseSecs = 5.0;

  Flow(const RelayCredential& credential, const QString& targetHost, quint16 targetPort,
       const QList<Relay>& relays, bool multipath, Deliver deliver, QObject* parent = nullptr);
  ~Flow() override;

  // The local address of a second internet connection (empty: none). On a
  // running flow the paths are set up again at once, over it.
  void setAlternateAddress(const QString& localAddress);
  void setClock(Clock clock); // before start; tests drive time with it
  // Before start: the engine's latest relay measurements, so the exit can be
  // chosen at once instead of after this flow's first probe cycle.
  void seedMeasurements(const CostMatrix& measured);
  // Before start: the conversation was under way before the boost (the
  // server knows the player by this PC's address): direct for its life.
  void keepDirect();
  // Starts probing and, unless kept direct, chooses the exit (within
  // kDecideMaxMs); decided() follows.
  void start();
  void stop(); // stops probing and closes the sockets

  // Any thread.
  void sendUp(const QByteArray& payload);
  // The relays keep the credential a flow was opened with: a running flow
  // opens its paths again under the new one.
  void setCredential(const RelayCredential& credential);
  // Used from the next route evaluation on.
  void setRelays(const QList<Relay>& relays, bool multipath);
  // Loss protection: repair datagrams for groups of up to maxGroup game
  // datagrams each way (0: off). Asked for in the OPEN; used once the exit
  // relay confirms it (an older relay ignores it). A running flow opens its
  // paths again with the change.
  void setLossProtection(int maxGroup);
  int lossProtection() const { return m_fecGroup; }
  // The group size the exit relay confirmed (0: none).
  int lossProtectionConfirmed() const { return m_fecConfirmed.load(); }
  QList<Relay> relays() const { return m_relays; }
  bool multipath() const { return m_multipath; }
  QString alternateAddress() const { return m_altAddress; }
  bool hasAlternateSocket() const { return m_alt != nullptr; }

  bool isDirect() const { return m_direct.load(std::memory_order_acquire); }
  bool isDecided() const { return m_decided.load(std::memory_order_acquire); }
  bool isKeptDirect() const { return m_keptDirect; }
  // The relay the game server hears this flow from; none when direct or
  // not decided yet.
  std::optional<Relay> exitRelay() const;
  bool exitLost() const { return m_exitLost; }
  bool serverSilent() const { return m_serverSilent; }

  QVariantMap stats() const;

  QString targetHost() const { return m_targetHost; }
  quint16 targetPort() const { return m_targetPort; }
  quint32 sessionId() const { return m_session; }
  CostMatrix& matrix() { return m_matrix; }
  const CostMatrix& matrix() const { return m_matrix; }
  QList<Route> paths() const { return m_paths; }
  quint16 localPort() const;
  double lastActivity() const { return std::max(m_lastRx.load(), m_lastTx.load()); }

  // Runs one route evaluation as a finished probe cycle does (before the
  // exit is chosen: chooses it from what is known, or keeps the route set).
  void evaluateRoute();
  // Looks after a route that has fallen silent (a timer runs it every
  // kSilenceCheckMs): asks its relays whether they live, moves off a dead
  // entry relay, keeps asking a dead exit; true when the route moved.
  bool checkSilence();

signals:
  // The exit is chosen: held datagrams may go.
  void decided();

private slots:
  void onReady_();

private:
  double now_() const { return m_clock(); }
  void probe_();
  void probeDone_();
  void decide_(const char* why);
  void decideIfMeasured_(); // once the quick measurements are all in
  void measureDirectOnce_();
  // The exit gave no sign for long, or the game stopped meanwhile: its
  // session is over, a new exit is chosen.
  void replaceExit_(const char* why);
  void applyRoute_(const Route& before, const char* why);
  double deadAfterSecs_() const;
  void askRelaysAlive_();
  bool judgeRelaysAlive_();
  QString name_() const;                    // "ip:port" of the server, for log lines
  QStringList relaysAlive_() const;         // those that answered the latest liveness check
  QString ban_(const QList<Relay>& relays); // bans them; their names, for the log
  // A relay answered a path's OPEN with an error: the relays of that path
  // (those no other path uses) are set aside and the route chosen again.
  void onRefused_(const QHostAddress& from, quint16 port, int code);
  QList<Route> paths_() const;
  void openRoutes_();
  void reopenRoutes_(); // OPEN again on the current paths, at most every kReopenMinSecs
  void sendLost_(const QList<quint32>& numbers);
  // A DOWN's payload, received or rebuilt: delivered once per number.
  void acceptDown_(quint32 seq, std::span<const std::uint8_t> payload);
  void deliverRecovered_(); // what m_fecDown rebuilt by its last call
  // Under m_sendMutex: seals and sends the open UP group's repairs.
  void closeUpGroupLocked_();
  void onFecTimer_();
  void askForProtection_();
  void noteSeq_(quint32 seq);
  void trackSpikes_();
  void resetDownstream_();
  void sendTo_(const Relay& relay, const QByteArray& datagram, bool alsoAlternate);
  void readSocket_(QUdpSocket* socket);
  void bindAlternate_();
  // Where sendUp sends: the first relay of every path, resolved once per
  // route evaluation; and the sockets' descriptors.
  void setUpTargets_();
  void setSendSockets_();

  RelayCredential m_credential;
  QString m_targetHost;
  quint16 m_targetPort = 0;
  QList<Relay> m_relays;
  bool m_multipath = false;
  Deliver m_deliver;
  Clock m_clock;
  CostMatrix m_matrix;
  quint32 m_session = 0;
  quint32 m_upSeq = 0;

  RecentNumbers<kSeenKept> m_seen;        // DOWN numbers delivered
  SentRing<kRetransmitKept> m_retransmit; // UP payloads, for LOST
  quint32 m_highest = 0;
  bool m_anyDown = false;
  struct Missing {
    double marked = 0;
    double lastRequest = 0;
    int requests = 0;
  };
  std::map<quint32, Missing> m_missing;
  std::optional<Relay> m_exit; // exit relay whose numbering m_seen/m_highest follow
  QList<Route> m_paths;        // where datagrams go, as of the last evaluation

  QUdpSocket* m_main = nullptr;
  QString m_altAddress;
  QUdpSocket* m_alt = nullptr;
  QTimer* m_probeTimer = nullptr;
  QTimer* m_silenceTimer = nullptr;
  int m_downsOnRoute = 0; // DOWNs delivered since the route was taken
  // Average time between DOWNs (s): a server that answers slowly gets
  // longer before its silence counts.
  double m_downGap = 0, m_prevDownAt = -1;
  Prober* m_prober = nullptr;

  std::atomic<double> m_lastRx{0}, m_lastTx{0};
  std::atomic<double> m_lastOpen{-1e9};
  // First UP sent after the latest DOWN (0: none since).
  std::atomic<double> m_firstUnanswered{0};
  double m_reopenLoggedRx = -1;
  int m_switches = 0;
  QVariantMap m_status;
  int m_rttSpikes = 0;
  QList<double> m_rttHistory;
  std::atomic<quint64> m_txBytes{0};
  quint64 m_rxBytes = 0, m_retxSent = 0, m_retxAcked = 0;
  QStringList m_events;

  std::atomic<bool> m_direct{true};
  std::atomic<bool> m_decided{false};
  bool m_keptDirect = false;
  double m_createdAt = 0;
  double m_heldMs = -1; // how long the first datagrams waited for the exit
  QTimer* m_decideTimer = nullptr;
  QObject* m_quickPing = nullptr; // the one echo of the exit decision
  QHash<quint32, std::pair<Relay, double>>
      m_quickProbes;      // PINGs of relays not measured yet: id -> relay, sent at
  quint16 m_exitPort = 0; // the exit's port towards the server, asked for again on re-opens
  double m_lastDownAt = -1;
  // Liveness check of the route's relays: PING ids out, relays that answered.
  QHash<quint32, Relay> m_pings;
  QList<Relay> m_ponged;
  double m_checkSentAt = -1, m_lastCheckAt = -1e9;
  bool m_serverSilent = false;
  bool m_exitLost = false, m_exitReplaced = false;
  double m_exitLostSince = 0;

  // Shared with sendUp's callers on other threads.
  struct UpTarget {
    quint32 address = 0; // IPv4, host byte order
    quint16 port = 0;
  };
  mutable QMutex m_sendMutex; // m_credential, m_upSeq, m_retransmit and these:
  std::vector<UpTarget> m_upTargets;
  qintptr m_mainFd = -1, m_altFd = -1;
  std::atomic<bool> m_reopenPosted{false};

  // Loss protection.
  int m_fecGroup = 0;                 // asked for
  std::atomic<int> m_fecConfirmed{0}; // confirmed by the exit relay
  fec::Encoder m_fecUp;               // under m_sendMutex, with these:
  double m_fecDeadline = 0;
  quint32 m_fecSeq = 0; // seq of our repair datagrams
  quint64 m_fecSent = 0;
  fec::Decoder m_fecDown;
  quint64 m_fecRecovered = 0;
  QTimer* m_fecTimer = nullptr;
  int m_fecAsks = 0; // OPENs sent again for the confirmation
};

} // namespace tw
