#pragma once
// Runs boosts: holds the boost's packet path (the capture with a flow per
// game conversation, the TCP tunnel; see packetpath.h) and the FPS monitor
// while a boost runs. The packet path runs in this process, or in the
// privileged service when this process holds no network rights.
// Independently of boosts it probes the relay list on a timer, watches for
// the configured games, publishes a live status map, and records a session
// when a boost of some length ends.
//
// Threads: the engine itself, the model, the FPS monitor and the published
// relay matrix belong to the window's thread. The data plane (the relay
// prober and its timer, and an in-process packet path with its flows and
// sockets) runs on the engine's network thread, so nothing the window does
// delays a game datagram or a measurement. What crosses is explicit:
// settings go to the path as immutable copies (pathSettings_), results come
// out as a measured-links copy and the path's stats snapshot.
#include "costmatrix.h"
#include "envelope.h"
#include "packetcapture.h"
#include "packetpath.h"
#include "sessions.h"

#include "tidewell/os/priority.h"

#include <QFutureWatcher>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>

class QTimer;

namespace tw {

class FpsMon;
class Flow;
class Model;
class Prober;
class TcpTunnel;

class Engine : public QObject {
  Q_OBJECT
public:
  using WallClock = std::function<qint64()>; // ms since the epoch

  static constexpr int kGameWatchMs = 2500;
  static constexpr int kMinSessionSecs = 30;

  Engine(Model& model, double probeIntervalSecs, QObject* parent = nullptr);
  ~Engine() override;

  // While draining, takes the capture back as it is: its flows keep going.
  bool startBoost(QString& error);
  // The user's stop: a game still running is not boosted again by the game
  // watch until it has exited. Relayed flows in use keep their route until
  // the game stops using them (draining; drainFinished() then), since
  // moving them would end the game's session on its server.
  void stopBoost();
  // Ends the boost and every flow at once (quitting, a signal, shutdown).
  void stopBoostNow();
  bool isBoosting() const { return m_path != nullptr && !m_draining; }
  bool isDraining() const { return m_draining; }
  // Relayed flows that carried a game datagram in the last few seconds.
  int relayedFlowsInUse() const;
  QVariantMap status() const;

  // The relay credential: the directory's per-login key (encrypted), else
  // the configured secret (plain). An empty key means none.
  RelayCredential credential() const;
  void updateCredential();

  // FPS monitor outside boosts (the FPS boost's before/after measurement).
  // Starts a monitor for these executables unless one runs already.
  void watchFps(const QStringList& executables);
  // Ends the watch; the monitor goes unless a boost uses it.
  void stopWatchingFps();
  bool isWatchingFps() const { return m_watchingFps; }
  void releaseFpsMonitor();
  // The configured games changed: a running monitor follows them.
  void gamesChanged();

  QString errorText; // written by the facade, cleared by each measurement
  // The relay links as last measured, and the route chosen from them.
  CostMatrix& matrix() { return m_matrix; }
  // With the packet path in this process, the capture and the tunnel; they
  // live on the network thread: call into them there (runOnNetworkThread)
  // except for their thread-safe members.
  PacketCapture* packetCapture() const { return m_path ? m_path->capture() : nullptr; }
  TcpTunnel* tunnel() const { return m_path ? m_path->tunnel() : nullptr; }
  FpsMon* fpsMonitor() const { return m_fps; }
  QThread* networkThread() { return &m_net; }
  // Runs fn on the network thread and waits for it (at once when called
  // there). The network thread never waits for this one, so this cannot
  // deadlock.
  void runOnNetworkThread(const std::function<void()>& fn);

  // Seams for tests: the diversion backend, the wall clock, the FPS tool.
  void setDiversionFactory(PacketCapture::DiversionFactory factory) {
    m_diversionFactory = std::move(factory);
  }
  // Where boosts run their packet path: by default in this process, on the
  // network thread (which needs the network rights); the window without
  // them gives the privileged service's.
  using PathFactory = std::function<std::unique_ptr<PacketPath>(std::shared_ptr<const PacketPath::Settings>)>;
  // `available` tells whether that path can be had now (its service runs).
  void setPathFactory(PathFactory factory, std::function<bool()> available) {
    m_pathFactory = std::move(factory);
    m_pathAvailable = std::move(available);
  }
  // Whether a boost can start as far as rights go: this process holds the
  // network rights, or the path it was given is there.
  bool packetPathAvailable() const;
  void setWallClock(WallClock clock) { m_now = std::move(clock); }
  void setFpsToolPath(const QString& path) { m_fpsToolPath = path; }

  // The configured games (their names) seen running at the last game watch.
  const QSet<QString>& runningGames() const { return m_running; }

  // One game-watch step over the processes running now (the timer runs the
  // same step every 2.5 s with a list taken on a worker thread).
  void watchGames();

signals:
  void measured();
  // A boost with the smart shaper on reached its tenth measurement since the
  // last request: the facade applies the smart shaper off this thread.
  void smartShaperDue();
  void sessionEnded(const QVariantMap& record);
  // The last relayed flow of a switched-off boost has ended; the capture is gone.
  void drainFinished();
  // The packet path stopped on its own (the service went away): the boost
  // ended, with the user's text.
  void boostFailed(const QString& error);
  void runningGamesChanged();
  // The game watch started a boost for these games, or stopped the boost it
  // had started because they all exited (after the session was recorded).
  void autoBoostStarted(const QStringList& games);
  void autoBoostStopped(const QStringList& games);
  // The game watch could not start a boost for a game that started; it
  // tries again once the games have exited.
  void autoBoostFailed(const QString& error);

private:
  // What the packet path needs of the model, copied on this thread.
  using PathSettings = PacketPath::Settings;

  void publishPathSettings_();
  std::shared_ptr<const PathSettings> pathSettings_() const;
  void probe_(); // network thread
  void scanGamesInBackground_();
  void watchGames_(const std::vector<os::ProcessInfo>& processes);
  void measured_(const CostMatrix& probed);
  void onPathFailed_(const QString& error);
  void stopBoost_();
  void boostStarted_(const QSet<QString>& exes);
  // What a boost holds besides its flows: session record, FPS monitor,
  // priorities, GPU power.
  void boostEnded_();
  void onDrained_();
  void endSession_();
  void raisePriorities_();
  void restorePriorities_();
  void startFpsMonitor_(const QStringList& executables);
  QSet<QString> gameExecutables_() const;
  std::optional<Relay> relayForTcp_() const;
  void deleteOnNetworkThread_(QObject* object);
  QVariantList flowStats_() const;
  QList<Relay> relays_() const;
  bool multipath_() const;
  QString alternateAddress_() const; // empty unless a second connection is set up

  Model& m_model;
  CostMatrix m_matrix;
  QThread m_net;
  QObject* m_netContext = nullptr; // where runOnNetworkThread runs its calls
  // Network thread: the engine's own relay probe and the links it measured.
  Prober* m_prober = nullptr;
  QTimer* m_probeTimer = nullptr;
  CostMatrix m_probed;
  // Written here, read on the network thread.
  mutable QMutex m_sharedMutex;
  std::shared_ptr<const PathSettings> m_pathSettings;
  QTimer* m_watchTimer = nullptr;
  std::unique_ptr<PacketPath> m_path; // while a boost runs or drains
  FpsMon* m_fps = nullptr;
  bool m_watchingFps = false; // the FPS boost's measurement
  bool m_autoStarted = false;
  bool m_draining = false;
  bool m_anyRelayed = false,
       m_anyAnswered = false;   // this boost's relayed flows, and whether the server answered one
  bool m_holdAutoStart = false; // the user stopped while a game ran
  qint64 m_boostStartMs = 0;
  bool m_gpuRaised = false;
  QFutureWatcher<std::vector<os::ProcessInfo>>* m_scan = nullptr;
  QHash<quint32, int> m_raised; // pid -> priority before the boost
  double m_directSum = 0, m_relaySum = 0;
  int m_directCount = 0, m_relayCount = 0;
  int m_shaperMeasurements = 0; // measurements since the last smartShaperDue
  QSet<QString> m_gamesSeen;
  QSet<QString> m_running; // configured games running at the last watch
  PacketCapture::DiversionFactory m_diversionFactory;
  PathFactory m_pathFactory;
  std::function<bool()> m_pathAvailable;
  WallClock m_now;
  QString m_fpsToolPath;
};

} // namespace tw
