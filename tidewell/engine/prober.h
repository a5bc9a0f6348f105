#pragma once
// Measures relays for route choice. One cycle: the direct path to the game
// server with the system ping tool, then PING rounds to every relay (rtt as
// upper median, jitter, loss), then each usable relay's own view of the
// others (PEERS). Results land in the caller's CostMatrix; cycles never
// overlap. UI thread (its own thread's event loop) only.
#include "costmatrix.h"
#include "envelope.h"
#include "relay.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QUdpSocket;

namespace tw {

class Prober : public QObject {
  Q_OBJECT
public:
  using Done = std::function<void()>;
  static constexpr int kPeersTimeoutMs = 6000;
  // The first cycle towards a relay waits for one unmeasured PING's answer
  // (at most this long) before it measures.
  static constexpr int kWarmUpMaxMs = 500;
  // A sample this far above all the others is left out of the figures.
  static constexpr double kOutlierFactor = 2.0, kOutlierMinMs = 20.0;

  explicit Prober(QObject* parent = nullptr);
  ~Prober() override;

  // Starts one cycle; ignored (done dropped) while one is running.
  void start(const RelayCredential& credential, const QList<Relay>& relays, CostMatrix* matrix,
             const QString& target, int pingsPerRelay, double waitSecs, Done done);
  bool isRunning() const { return m_running.load(); }

  // Whether the direct path to a target is measured (not loopback, not empty).
  static bool targetQualifies(const QString& target);
  // Upper median of the "N ms" figures of the ping tool's output, any
  // language and platform; nullopt when there is none.
  static std::optional<double> parsePingOutput(const QString& text);
  // Client link from the round-trip times received for `sent` pings. One
  // sample far above every other (a stall of this machine, say) counts as
  // answered but is left out of rtt and jitter.
  static LinkStats evaluate(QList<double> samples, int sent);
  // Records a PEERS_REPLY of `asked` into the matrix.
  static void applyPeersReply(CostMatrix& matrix, const Relay& asked, QByteArrayView payload);

private slots:
  void onReady_();

private:
  using Callback = std::function<void(double rttMs, QByteArrayView payload)>;
  struct Request {
    QElapsedTimer timer;
    Callback callback;
  };
  static quint64 key_(quint8 type, quint32 id) { return (quint64(type) << 32) | id; }

  void measureDirect_(const QString& target);
  // One PING to each relay not contacted yet from this socket; measuring
  // starts when they are answered or after kWarmUpMaxMs.
  void warmUp_();
  void step_();
  void evaluateRelay_(QList<quint32> probeIds);
  void measurePeers_();
  void askNextPeer_();
  void endCycle_();
  void send_(const Relay& relay, const QByteArray& datagram);

  QUdpSocket* m_socket = nullptr;
  RelayCredential m_credential;
  QList<Relay> m_relays;
  CostMatrix* m_matrix = nullptr;
  QString m_target;
  int m_pings = 5;
  double m_wait = 0.8;
  qsizetype m_index = 0;
  int m_sent = 0;
  QList<double> m_samples;
  QList<Relay> m_peersToAsk;
  qsizetype m_peerIndex = 0;
  bool m_peersPhase = false;
  std::atomic<bool> m_running{false};
  QHash<quint64, Request> m_requests;
  QSet<QString> m_warmed; // relays this socket has already reached
  Done m_done;
  // Bumped when a cycle ends, so timers of an earlier cycle do nothing.
  quint64 m_generation = 0;
};

} // namespace tw
