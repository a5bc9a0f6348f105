#pragma once
// One game-server destination during a boost: direct, or carried through
// the cheapest route of one or two relays, chosen from its prober's
// measurements with hysteresis. Sends the game's datagrams as UP, delivers
// the server's DOWN replies once each, repairs losses with LOST.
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
  static constexpr double kSilentBanSecs = 3.0;
  // A path that carries UP but brought no DOWN for this long is opened again
  // (the relay may have lost the flow) before the silence bans its relay.
  static constexpr double kSilentReopenSecs = 1.0;
  static constexpr double kReopenMinSecs = 0.25; // between two re-opens
  // A route that brought DOWNs and then none for this many of its round
  // trips (within these bounds) while UPs went out is taken as dead, and
  // the traffic moves to the next-best route at once.
  static constexpr double kDeadRoundTrips = 4.0;
  static constexpr double kDeadMinSecs = 0.2, kDeadMaxSecs = 0.6;
  static constexpr int kDeadAfterDowns = 3; // DOWNs on the route before
  static constexpr int kSilenceCheckMs = 50;
  // An OPEN or the STATUS answering it may be lost: one asking for loss
  // protection goes again this often until the exit confirms, at most
  // kFecAsks times (an older relay never confirms).
  static constexpr double kFecAskSecs = 0.3;
  static constexpr int kFecAsks = 5;
  static constexpr qint64 kMaxDatagram = 65536;

  Flow(const RelayCredential& credential, const QString& targetHost, quint16 targetPort,
       const QList<Relay>& relays, bool multipath, Deliver deliver, QObject* parent = nullptr);
  ~Flow() override;

  // The local address of a second internet connection (empty: none). On a
  // running flow the paths are set up again at once, over it.
  void setAlternateAddress(const QString& localAddress);
  void setClock(Clock clock); // before start; tests drive time with it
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

  QVariantMap stats() const;

  QString targetHost() const { return m_targetHost; }
  quint16 targetPort() const { return m_targetPort; }
  quint32 sessionId() const { return m_session; }
  CostMatrix& matrix() { return m_matrix; }
  const CostMatrix& matrix() const { return m_matrix; }
  QList<Route> paths() const { return m_paths; }
  quint16 localPort() const;
  double lastActivity() const { return std::max(m_lastRx.load(), m_lastTx.load()); }

  // Runs one route evaluation as a finished probe cycle does.
  void evaluateRoute() { probeDone_(); }
  // Moves off the current route at once if it has fallen silent (a timer
  // runs it every kSilenceCheckMs); true when it moved.
  bool checkSilence();

private slots:
  void onReady_();

private:
  double now_() const { return m_clock(); }
  void probe_();
  void probeDone_();
  void applyRoute_(const Route& before);
  double deadAfterSecs_() const;
  void failOver_();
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
