#pragma once
// The one object the QML UI sees. It references the configuration model and
// the engine, turns them into flat properties, signals and invokable methods,
// runs long work on Qt's global thread pool and reports it back as toasts and
// operation results. One class, one source file per topic:
//   backend.cpp         construction, timers, conventions, constant facts
//   backend_bg.cpp      background jobs (bg, bgOp), their completion
//   humanise.cpp        the error classification (humanise.h)
//   backend_boost.cpp   boost control, boost settings, live status, the user's quit
//   backend_system.cpp  window and shell setters, hardware and adapter summaries
//   backend_events.cpp  the server's event stream
//   backend_services.cpp updates, error reports, Discord presence
//   backend_tweaks.cpp  PC tweaks, autostart, network reset, restart
//   backend_shaper.cpp  traffic shaper, smart shaper, the game's QoS marking
//   backend_presets.cpp performance presets, FPS boost, tournament mode
//   backend_memory.cpp  anti-stutter and the RAM cleaner
//   backend_unreal.cpp  the Unreal Engine booster
//   backend_diag.cpp    health scan, network tools, speed test, DNS ranking
//   backend_art.cpp     the game catalogue's cover art, fetched once
#include "tidewell/core/model.h"
#include "tidewell/core/relayentry.h"
#include "tidewell/engine/sessions.h"
#include "tidewell/facade/maplistmodel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>

#include <functional>
#include <memory>

class QFutureWatcherBase;
class QNetworkAccessManager;
class QNetworkReply;

namespace tw {

namespace os {
class GlobalHotkey;
}

class Account; // the API client; null in demo mode
class ReplayX;
class BackgroundPriority;
class StandbyMon;
class TweakStore;
struct AccountSnapshot;
class DiscordPresence;
class Updater;
class Engine;
class Model;
struct HumanisedError;

class Backend : public QObject {
  Q_OBJECT

  // Shell, window and facade state.
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY authChanged)
  Q_PROPERTY(QVariantMap windowGeo READ windowGeo NOTIFY authChanged)
  // The account (from the signed-in user's record and the directory).
  // accountAvailable: there is an account service to sign in to.
  Q_PROPERTY(bool accountAvailable READ accountAvailable CONSTANT)
  Q_PROPERTY(bool authBusy READ authBusy NOTIFY authChanged)
  Q_PROPERTY(QString authError READ authError NOTIFY authChanged)
  Q_PROPERTY(QString email READ email NOTIFY authChanged)
  Q_PROPERTY(QString displayName READ displayName NOTIFY authChanged)
  Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY authChanged)
  Q_PROPERTY(bool emailVerified READ emailVerified NOTIFY authChanged)
  Q_PROPERTY(QString refCode READ refCode NOTIFY authChanged)
  Q_PROPERTY(int refCount READ refCount NOTIFY authChanged)
  Q_PROPERTY(QVariantMap stats READ stats NOTIFY authChanged)
  Q_PROPERTY(QVariantList badges READ badges NOTIFY authChanged)
  Q_PROPERTY(QVariantList earnedBadges READ earnedBadges NOTIFY authChanged) // the badges that count
  Q_PROPERTY(QString roleId READ roleId NOTIFY authChanged)
  Q_PROPERTY(QString roleLabel READ roleLabel NOTIFY authChanged)
  Q_PROPERTY(QString roleColor READ roleColor NOTIFY authChanged) // "#RRGGBB"
  Q_PROPERTY(QString discordInvite READ discordInvite NOTIFY discordChanged)
  Q_PROPERTY(QString announce READ announce NOTIFY authChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  // Administrator rights: what the PC tweaks need.
  Q_PROPERTY(bool isAdmin READ isAdmin CONSTANT)
  // Without administrator rights: what to do about it on this platform;
  // empty with them.
  Q_PROPERTY(QString adminHint READ adminHint CONSTANT)
  // The rights the packet path needs (Windows: administrator; Linux: the
  // network capabilities, root not required), and without them what to do.
  Q_PROPERTY(bool boostAllowed READ boostAllowed CONSTANT)
  Q_PROPERTY(QString boostHint READ boostHint CONSTANT)
  Q_PROPERTY(bool liteMode READ liteMode NOTIFY settingsChanged)
  // The window's ambient effects may run: not in lite mode, not while a
  // boost runs or its relayed connections finish (the game's packets come
  // first).
  Q_PROPERTY(bool ambientEffects READ ambientEffects NOTIFY liveChanged)
  Q_PROPERTY(bool startHidden READ startHidden CONSTANT)
  // A system tray to close the window into; without one closing is quitting.
  Q_PROPERTY(bool trayAvailable READ trayAvailable CONSTANT)
  Q_PROPERTY(bool tourDone READ tourDone NOTIFY settingsChanged)
  Q_PROPERTY(bool hud READ hud NOTIFY settingsChanged)
  // The overlay shows only while a boost or a configured game runs, unless
  // pinned.
  Q_PROPERTY(bool hudPinned READ hudPinned NOTIFY settingsChanged)
  Q_PROPERTY(QVariantList failedTweaks READ failedTweaks NOTIFY systemChanged)
  // Rows whose last run found the setting missing on this PC (a subset of
  // failedTweaks): their badge says so, as their toast did.
  Q_PROPERTY(QVariantList unavailableTweaks READ unavailableTweaks NOTIFY systemChanged)
  Q_PROPERTY(bool restartPending READ restartPending NOTIFY systemChanged)
  Q_PROPERTY(QVariantMap hardware READ hardware NOTIFY systemChanged)
  Q_PROPERTY(QVariantList netInterfaces READ netInterfaces NOTIFY systemChanged)
  // Why the data directory cannot be written (Portuguese, naming the folder),
  // as found at start; empty when it can.
  Q_PROPERTY(QString storageProblem READ storageProblem CONSTANT)

  // Boost and live status.
  // A boost the user switched on runs (not while it drains).
  Q_PROPERTY(bool boosting READ boosting NOTIFY liveChanged)
  // The boost was switched off and relayed game connections still in use
  // keep their relay until the game stops using them.
  Q_PROPERTY(bool draining READ draining NOTIFY liveChanged)
  // Relayed connections exist and the game server answered none of them
  // lately: the relay's figures say nothing about the game then.
  Q_PROPERTY(bool noServerReply READ noServerReply NOTIFY liveChanged)
  // The game connections while a boost runs or drains, one row each
  // ("entry": target "ip:port", text — what happens to it —, tone "good",
  // "muted", "warn" or "bad", ms — its round trip, -1 unknown).
  Q_PROPERTY(tw::MapListModel* connectionModel READ connectionModel CONSTANT)
  // The user asked to quit while a match uses the relay: the window asks
  // (confirmQuit, cancelQuit).
  Q_PROPERTY(bool quitAsked READ quitAsked NOTIFY quitAskedChanged)
  Q_PROPERTY(QString route READ route NOTIFY liveChanged)
  Q_PROPERTY(QString error READ error NOTIFY liveChanged)
  Q_PROPERTY(double latency READ latency NOTIFY liveChanged)
  // The dashboard's hero: its state line ("BOOST LIGADO", "PRONTO PARA
  // JOGAR", the missing rights) and the line under the game's name (the
  // route, or what stands in the way of one).
  Q_PROPERTY(QString heroStatus READ heroStatus NOTIFY liveChanged)
  Q_PROPERTY(QString heroDetail READ heroDetail NOTIFY liveChanged)
  Q_PROPERTY(double fps READ fps NOTIFY liveChanged)
  Q_PROPERTY(double frametime READ frametime NOTIFY liveChanged)
  Q_PROPERTY(double jitter READ jitter NOTIFY liveChanged)
  Q_PROPERTY(double loss READ loss NOTIFY liveChanged)
  Q_PROPERTY(QVariantList servers READ servers NOTIFY serversChanged)
  Q_PROPERTY(QVariantList games READ games NOTIFY gamesChanged)
  Q_PROPERTY(QString relaysText READ relaysText NOTIFY serversChanged)
  Q_PROPERTY(QString secret READ secret NOTIFY settingsChanged)
  Q_PROPERTY(bool multipath READ multipath NOTIFY settingsChanged)
  Q_PROPERTY(bool lossProtection READ lossProtection NOTIFY settingsChanged)
  Q_PROPERTY(QVariantList routeHops READ routeHops NOTIFY liveChanged)
  Q_PROPERTY(bool autoBoost READ autoBoost NOTIFY settingsChanged)
  Q_PROPERTY(QVariantMap session READ session NOTIFY liveChanged)
  Q_PROPERTY(QVariantMap lastSession READ lastSession NOTIFY sessionsChanged)
  Q_PROPERTY(
      QString lastSessionLine READ lastSessionLine NOTIFY sessionsChanged) // the dashboard's words for it
  Q_PROPERTY(QVariantList directHist READ directHist NOTIFY liveChanged)
  Q_PROPERTY(QVariantList sessionHistory READ sessionHistory NOTIFY sessionsChanged)
  Q_PROPERTY(QString region READ region NOTIFY settingsChanged)
  Q_PROPERTY(QVariantList regions READ regions NOTIFY serversChanged)
  Q_PROPERTY(bool tcpBoost READ tcpBoost NOTIFY settingsChanged)
  Q_PROPERTY(bool multiInternet READ multiInternet NOTIFY settingsChanged)
  Q_PROPERTY(QString altIf READ altIf NOTIFY settingsChanged)
  Q_PROPERTY(QVariantMap gainEstimate READ gainEstimate NOTIFY sessionsChanged)
  // Figures of the two lists that pages need without walking them: the
  // window must cost the same with a thousand games or relays as with one.
  // The lists and what is drawn from them notify only when they changed
  // (gamesChanged, serversChanged), not on every refresh.
  Q_PROPERTY(int gameCount READ gameCount NOTIFY gamesChanged)
  Q_PROPERTY(QVariantList topGames READ topGames NOTIFY gamesChanged) // the first three of `games`
  Q_PROPERTY(
      QVariantMap heroGame READ heroGame NOTIFY gamesChanged) // active game, else first with art; {} if none
  Q_PROPERTY(int serverCount READ serverCount NOTIFY serversChanged)
  // The two lists for the views that show them, row by row ("entry" is
  // each row's map): a change of one game or relay touches one delegate.
  Q_PROPERTY(tw::MapListModel* gameModel READ gameModel CONSTANT)
  Q_PROPERTY(tw::MapListModel* serverModel READ serverModel CONSTANT)
  Q_PROPERTY(
      QVariantMap relayInUse READ relayInUse NOTIFY serversChanged) // `best` server, else first measured; {}

  // Updates, error reports, Discord presence.
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY servicesChanged)
  Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY servicesChanged)
  Q_PROPERTY(int updateProgress READ updateProgress NOTIFY servicesChanged)
  Q_PROPERTY(bool updateStaged READ updateStaged NOTIFY servicesChanged)
  // The update banner's words and button, for how this copy updates.
  Q_PROPERTY(QString updateText READ updateText NOTIFY servicesChanged)
  Q_PROPERTY(QString updateButton READ updateButton NOTIFY servicesChanged)
  Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY settingsChanged)
  Q_PROPERTY(bool sendReports READ sendReports NOTIFY settingsChanged)
  Q_PROPERTY(bool discordPresence READ discordPresence NOTIFY settingsChanged)
  Q_PROPERTY(bool discordConnected READ discordConnected NOTIFY servicesChanged)
  // PC tweaks: the recorded state keys, the priority lowering, the logon start.
  Q_PROPERTY(QVariantList tweakState READ tweakState NOTIFY tweaksChanged)
  Q_PROPERTY(bool priorityBoost READ priorityBoost NOTIFY tweaksChanged)
  Q_PROPERTY(bool autostart READ autostart NOTIFY tweaksChanged)
  Q_PROPERTY(QVariantMap regTweaks READ regTweaks CONSTANT)
  // Every tweak row of the page, in order: {id, key, kind, group, title, desc, available}.
  Q_PROPERTY(QVariantList tweakRows READ tweakRows CONSTANT)
  Q_PROPERTY(QString autostartTitle READ autostartTitle CONSTANT)
  // Whether this platform can reset the network stack / set an adapter's metric.
  Q_PROPERTY(bool netResetAvailable READ netResetAvailable CONSTANT)
  Q_PROPERTY(bool interfacePriorityAvailable READ interfacePriorityAvailable CONSTANT)
  // Traffic shaper: {exe, mbps} per limited program, by name.
  Q_PROPERTY(QVariantList shaped READ shaped NOTIFY tweaksChanged)
  Q_PROPERTY(bool smartShaper READ smartShaper NOTIFY settingsChanged)
  Q_PROPERTY(QStringList shaperExempt READ shaperExempt NOTIFY settingsChanged)
  // Presets, FPS boost.
  Q_PROPERTY(QString performancePreset READ performancePreset NOTIFY settingsChanged)
  Q_PROPERTY(bool fpsBoosting READ fpsBoosting NOTIFY tweaksChanged)
  Q_PROPERTY(QVariantMap fpsProof READ fpsProof NOTIFY tweaksChanged)
  // Anti-stutter: {running, free_mb, total_mb, purges, freed_mb, timer_available}.
  Q_PROPERTY(bool antiStutter READ antiStutter NOTIFY settingsChanged)
  Q_PROPERTY(QVariantMap antiStutterStats READ antiStutterStats NOTIFY tweaksChanged)
  // Unreal Engine booster (gathered off the UI thread).
  Q_PROPERTY(QVariantList unrealGames READ unrealGames NOTIFY unrealChanged)
  Q_PROPERTY(bool unrealBoosted READ unrealBoosted NOTIFY unrealChanged)
  Q_PROPERTY(QString unrealDesc READ unrealDesc NOTIFY unrealChanged)
  Q_PROPERTY(QString unrealPreset READ unrealPreset NOTIFY unrealChanged)
  // Diagnostics: the resolvers ranked by the DNS test; the health scan
  // {gateway, internet, dns, servers, wifi, analysis}; the tools' results
  // {ping, tcping, mtr, running, targets}; the speed test {down_mbps,
  // up_mbps, ok}, empty while it runs or after it failed.
  Q_PROPERTY(QVariantList dnsResults READ dnsResults NOTIFY dnsChanged)
  Q_PROPERTY(bool scanBusy READ scanBusy NOTIFY scanChanged)
  Q_PROPERTY(QVariantMap scanResult READ scanResult NOTIFY scanChanged)
  Q_PROPERTY(QVariantMap toolResults READ toolResults NOTIFY toolsChanged)
  Q_PROPERTY(QVariantMap speed READ speed NOTIFY speedChanged)
  Q_PROPERTY(bool speedBusy READ speedBusy NOTIFY speedChanged)
  // While the speed test runs: "down" or "up"; empty otherwise.
  Q_PROPERTY(QString speedPhase READ speedPhase NOTIFY speedChanged)
  // Game library: a detection of this PC's games is running.
  Q_PROPERTY(bool detecting READ detecting NOTIFY detectingChanged)
  // The running programs ({exe}, one per process whose image path could be
  // read, by process id), as the last refreshRunningApps() found them.
  Q_PROPERTY(QVariantList runningApps READ runningApps NOTIFY runningAppsChanged)
  // Replay buffer. replaySupported is false until this PC was checked, and
  // when it cannot record; replayUnavailable then says why (empty while
  // checking or when it can).
  Q_PROPERTY(bool replaySupported READ replaySupported NOTIFY replayChanged)
  Q_PROPERTY(QString replayUnavailable READ replayUnavailable NOTIFY replayChanged)
  Q_PROPERTY(bool replayRecording READ replayRecording NOTIFY replayChanged)
  Q_PROPERTY(bool replayStarting READ replayStarting NOTIFY replayChanged)
  // Recording, or the game's window closed with its last seconds kept: the
  // save button and key still work until the buffer is switched off.
  Q_PROPERTY(bool replaySaveable READ replaySaveable NOTIFY replayChanged)
  Q_PROPERTY(QString replayGame READ replayGame NOTIFY replayChanged)
  Q_PROPERTY(QString replayError READ replayError NOTIFY replayChanged)
  Q_PROPERTY(QVariantList replayClips READ replayClips NOTIFY replayClipsChanged) // name, path, size, when
  Q_PROPERTY(QString replayDir READ replayDir CONSTANT)
  Q_PROPERTY(int replaySecs READ replaySecs WRITE setReplaySecs NOTIFY replayChanged)
  Q_PROPERTY(bool replayAudio READ replayAudio WRITE setReplayAudio NOTIFY replayChanged)
  Q_PROPERTY(int replayKbps READ replayKbps WRITE setReplayKbps NOTIFY replayChanged)
  Q_PROPERTY(QString replayKey READ replayKey WRITE setReplayKey NOTIFY replayChanged)

public:
  // Result kinds of opResult (also the UI's toast colours).
  enum Kind {
    KindSuccess = 0,
    KindInfo = 1,
    KindWarning = 2,
    KindFailed = 3,
    KindRestart = 4,
    KindBlocked = 5,
    KindUnavailable = 6,
  };
  Q_ENUM(Kind)

  static constexpr int kTickMs = 1000;
  static constexpr qint64 kFpsFreshMs = 3000; // older FPS samples read as 0
  // Hardware names and the adapter list are gathered off the UI thread and
  // refreshed this often; the memory figures are read live.
  static constexpr int kSystemRefreshMs = 10000;
  static constexpr int kDirectorySyncMs = 20 * 60 * 1000;
  static constexpr int kRestoreRetryMs = 15000;
  static constexpr qint64 kMaxAvatarBytes = 4 * 1024 * 1024;
  static constexpr int kUpdateCheckMs = 60000; // the idle auto-apply check
  static constexpr int kMaxEventBytes = 64 * 1024;
  static constexpr int kArtTimeoutMs = 12000; // per cover image
  static constexpr qint64 kMaxArtBytes = 2 * 1024 * 1024;
  static constexpr int kReplayMinSecs = 10;
  static constexpr int kReplayMaxSecs = 1800;
  static constexpr qint64 kArtRerunMs = 60000;  // at most one prefetch a minute
  static constexpr int kArtStartDelayMs = 3000; // after start, with an account

  // The event stream's delays (a test seam shortens them).
  struct EventTimings {
    int firstRetryMs = 2000; // doubled per failed connect up to the fourth
    int maxRetryMs = 30000;
    int watchdogMs = 30000;
    int silenceMs = 75000; // a stream this quiet is recycled
    int debounceMs = 400;  // notices within this are one sync
  };

  // `demo`: started with --demo. The facade itself behaves the same (whether
  // there is an account follows from `account`).
  Backend(Model& model, Engine& engine, Account* account, bool demo, QObject* parent = nullptr);
  ~Backend() override;

  // Set by the entry before the UI loads.
  void setStartHidden(bool on) { m_startHidden = on; }
  void setTrayAvailable(bool on) { m_trayAvailable = on; }
  void setLowEnd(bool on);
  // Fetches the server directory and applies it (the 20-minute timer and the
  // event stream's notices call this); a refused login signs the window out.
  void syncDirectory() { syncDirectory_(); }
  // Test seam: the delay of the one retry of a start-up restore that found
  // the server unreachable.
  void setRestoreRetryMs(int ms) { m_restoreRetryMs = ms; }

  // The in-game overlay that the HUD settings, boosts and games show and
  // hide (may be null).
  void setOverlay(QWindow* overlay);
  // Handed over by the entry after construction (may stay null).
  void setUpdater(Updater* updater);

  // Event stream test seams and state.
  void setEventTimings(const EventTimings& timings);
  bool eventStreamOpen() const { return m_stream != nullptr; }
  int lastEventRetryMs() const { return m_lastEventRetryMs; }
  int eventSyncs() const { return m_eventSyncs; } // syncs the stream's notices started
  DiscordPresence* discord() { return m_discord; }

  // --- background work (used by every topic) -------------------------------------
  using Work = std::function<void()>;
  using Message = std::function<QString()>;
  // Runs work then message on the thread pool; completes on the UI thread
  // with toast(message, ok) where an exception's text is the message and
  // ok false.
  void bg(Work work, Message message);
  // Runs a titled operation; completes with opResult(kind, title, message),
  // a failure classified by humaniseError. A non-empty id is added to or
  // removed from the failed-tweak set; kind 4 sets restart-pending.
  void bgOp(const QString& title, const QString& id, Work work, Message message, int kind = KindSuccess);

  // Test seam: where the facade reads the engine's status map and its count
  // of relayed game connections in use (null: the engine's own).
  void setConnectionReaders(std::function<QVariantMap()> status, std::function<int()> relayedInUse);

  // --- invokable methods ----------------------------------------------------------
  // Boost and boost settings. Switching off while relayed connections are
  // in use lets them finish on their relay (draining); switching on while
  // it drains starts a new boost.
  Q_INVOKABLE void toggleBoost();
  // The user's quit (the tray's "Sair", the window): with relayed game
  // connections in use it asks first (quitAsked), else quitConfirmed
  // follows at once. A signal or the system's shutdown never asks.
  Q_INVOKABLE void requestQuit();
  Q_INVOKABLE void confirmQuit();
  Q_INVOKABLE void cancelQuit();
  // True when the game was added; otherwise a toast says why (and the form
  // keeps what was typed).
  Q_INVOKABLE bool addGame(const QString& name, const QString& exe);
  Q_INVOKABLE void removeGame(const QString& name);
  // Game library (backend_games.cpp). Entries: name, exe, genre, img, added
  // (the game list has this name); detected ones also src ("rodando",
  // "Steam", "Epic", "Riot").
  Q_INVOKABLE QVariantList searchCatalog(const QString& q);
  // Looks for the catalogue's games on the thread pool; `detected` follows.
  // Ignored while one runs.
  Q_INVOKABLE void detectGames();
  // The entries with `added` as the game list is now.
  Q_INVOKABLE QVariantList markAdded(const QVariantList& entries) const;
  // Lists the running programs on the thread pool; runningAppsChanged follows.
  Q_INVOKABLE void refreshRunningApps();
  // Replay buffer (backend_replay.cpp): starts capturing the game's window
  // (or stops); saves a clip (the result comes as a toast and in the list).
  Q_INVOKABLE void replayToggle(const QString& exe);
  Q_INVOKABLE void replaySave();
  Q_INVOKABLE void replayRefreshClips();
  // These act only on .mp4 files inside replayDir.
  Q_INVOKABLE void replayOpenClip(const QString& path);
  Q_INVOKABLE void replayRevealClip(const QString& path);
  Q_INVOKABLE void replayDeleteClip(const QString& path);
  Q_INVOKABLE void replayOpenFolder();
  Q_INVOKABLE void setMultipath(bool on);
  Q_INVOKABLE void setLossProtection(bool on);
  Q_INVOKABLE void saveAdvanced(const QString& relaysText, const QString& secret);
  Q_INVOKABLE void setAutoBoost(bool on);
  Q_INVOKABLE void setRegion(const QString& region);
  Q_INVOKABLE void setTcpBoost(bool on);
  Q_INVOKABLE void setMultiInternet(bool on);
  Q_INVOKABLE void setAltIf(const QString& ip);

  // Account.
  Q_INVOKABLE void login(const QString& e, const QString& p);
  Q_INVOKABLE void registerAcc(const QString& e, const QString& p, const QString& ref = QString());
  Q_INVOKABLE void forgotPass(const QString& e);
  Q_INVOKABLE void resetPass(const QString& e, const QString& code, const QString& pw);
  Q_INVOKABLE void sendVerify();
  Q_INVOKABLE void verifyEmail(const QString& code);
  Q_INVOKABLE void setDisplayName(const QString& name);
  Q_INVOKABLE void pickAvatar();
  // The avatar from this file (what pickAvatar does once a file is chosen).
  Q_INVOKABLE void uploadAvatar(const QString& path);
  Q_INVOKABLE void refreshAccount();
  Q_INVOKABLE void logout();
  Q_INVOKABLE void deleteAccount();

  // Window and shell.
  Q_INVOKABLE void saveWindowGeo(int x, int y, int w, int h, bool maximized);
  Q_INVOKABLE void setWindowVisible(bool on);
  Q_INVOKABLE void markTourDone();
  Q_INVOKABLE void setLiteFx(bool on);

  // PC tweaks.
  Q_INVOKABLE void applyTweaks(bool power, bool tcp, bool prio);
  Q_INVOKABLE void revertTweaks();
  Q_INVOKABLE void setRegTweak(const QString& id, bool on);
  Q_INVOKABLE void setPowerPlan(bool on);
  Q_INVOKABLE void setPower(bool on) { setPowerPlan(on); }
  Q_INVOKABLE void setTcpTweak(bool on);
  Q_INVOKABLE void setPriorityTweak(bool on);
  Q_INVOKABLE void setExtraTweak(const QString& id, bool on);
  Q_INVOKABLE void setAutostart(bool on);
  Q_INVOKABLE void netReset();
  Q_INVOKABLE void setInterfacePriority(const QString& name, int metric);
  Q_INVOKABLE void restartPc();

  // Traffic shaper and QoS.
  Q_INVOKABLE void setShape(const QString& exe, double mbps);
  Q_INVOKABLE void removeShape(const QString& exe);
  Q_INVOKABLE void setSmartShaper(bool on);
  Q_INVOKABLE void setShaperExempt(const QStringList& exes);

  // Presets, FPS boost, tournament mode.
  Q_INVOKABLE void setPerformancePreset(const QString& preset);
  Q_INVOKABLE void applyTournamentMode();
  Q_INVOKABLE void revertTournamentMode();
  Q_INVOKABLE void boostFps();
  Q_INVOKABLE void revertBoostFps();

  // Anti-stutter and the RAM cleaner.
  Q_INVOKABLE void setAntiStutter(bool on);
  Q_INVOKABLE void cleanRam();

  // Unreal Engine booster.
  Q_INVOKABLE void setUnrealPreset(const QString& preset);
  Q_INVOKABLE void setUnrealBoost(bool on);
  Q_INVOKABLE void setUnrealGameBoost(const QString& id, bool on);

  // Diagnostics. Hosts and ports are checked here: what is no host name or
  // address is refused with a toast and runs nothing.
  Q_INVOKABLE void runScan();
  Q_INVOKABLE void pingHost(const QString& host);
  Q_INVOKABLE void tcpingHost(const QString& host, int port);
  Q_INVOKABLE void mtrHost(const QString& host);
  Q_INVOKABLE void runSpeedTest();
  Q_INVOKABLE void testDns();
  Q_INVOKABLE void applyDns(const QString& iface);
  // Test seam: what the scan takes for the internet, the resolvers the DNS
  // test and the scan measure (none: the public ones) and their time-out.
  struct DiagTargets {
    struct Resolver {
      QString name, ip;
      quint16 port = 53;
    };
    QString internet = QStringLiteral("1.1.1.1");
    QList<Resolver> resolvers;
    int dnsTimeoutMs = 1500;
  };
  void setDiagTargets(const DiagTargets& targets) { m_diagTargets = targets; }
  // Rewrites the logon start with this executable's path when the settings
  // have it on (the program may have moved since), off the UI thread.
  void refreshAutostart();
  Q_INVOKABLE void setHud(bool on);
  Q_INVOKABLE void setHudPinned(bool on);
  Q_INVOKABLE void copyText(const QString& text);
  // The last session's summary (with the first earned badge) to the clipboard.
  Q_INVOKABLE void copyShareText();
  Q_INVOKABLE QString apiBase() const { return m_apiBase; }

  // Updates, reports, presence.
  Q_INVOKABLE void applyUpdate();
  Q_INVOKABLE void setAutoUpdate(bool on);
  Q_INVOKABLE void setSendReports(bool on);
  Q_INVOKABLE void setDiscordPresence(bool on);

  // --- property getters (memory reads only) ---------------------------------------
  bool loggedIn() const { return m_loggedIn; }
  bool accountAvailable() const { return m_account != nullptr; }
  bool authBusy() const { return m_authRuns > 0; }
  QString authError() const { return m_authError; }
  QString email() const;
  QString displayName() const;
  QString avatarUrl() const;
  bool emailVerified() const;
  QString refCode() const;
  int refCount() const;
  QVariantMap stats() const;
  QVariantList badges() const;
  QVariantList earnedBadges() const;
  QString roleId() const;
  QString roleLabel() const;
  QString roleColor() const;
  QString discordInvite() const { return m_discordInvite; }
  QString announce() const;
  QVariantMap windowGeo() const;
  bool busy() const { return m_running > 0; }
  QString version() const { return m_version; }
  bool isAdmin() const { return m_isAdmin; }
  QString adminHint() const;
  bool boostAllowed() const { return m_boostAllowed; }
  QString boostHint() const;
  QVariantList tweakState() const;
  bool priorityBoost() const;
  bool autostart() const { return m_autostart; }
  QVariantMap regTweaks() const;
  QVariantList tweakRows() const;
  QString autostartTitle() const;
  bool netResetAvailable() const;
  bool interfacePriorityAvailable() const;
  // The tweak store this facade uses (made on first use).
  TweakStore& tweakStore();
  QVariantList shaped() const;
  bool smartShaper() const;
  QStringList shaperExempt() const;
  QString performancePreset() const;
  bool fpsBoosting() const { return m_fpsBoosting; }
  QVariantMap fpsProof() const;
  bool antiStutter() const;
  QVariantMap antiStutterStats() const;
  QVariantList unrealGames() const { return m_unrealGames; }
  bool unrealBoosted() const;
  QString unrealDesc() const;
  QString unrealPreset() const { return m_unrealPreset; }
  // Re-reads the Unreal games on the thread pool; unrealChanged follows.
  void refreshUnreal();
  QVariantList dnsResults() const;
  bool scanBusy() const { return m_scanBusy; }
  QVariantMap scanResult() const;
  QVariantMap toolResults() const;
  QVariantMap speed() const;
  bool speedBusy() const { return m_speedBusy; }
  QString speedPhase() const { return m_speedBusy ? m_speedPhase : QString(); }
  bool detecting() const { return m_detecting; }
  QVariantList runningApps() const { return m_runningApps; }
  bool replaySupported() const;
  QString replayUnavailable() const;
  bool replayRecording() const;
  bool replayStarting() const;
  bool replaySaveable() const;
  QString replayGame() const;
  QString replayError() const;
  QVariantList replayClips() const { return m_replayClips; }
  QString replayDir() const;
  int replaySecs() const;
  bool replayAudio() const;
  int replayKbps() const;
  QString replayKey() const;
  Q_INVOKABLE void setReplaySecs(int secs);
  Q_INVOKABLE void setReplayAudio(bool on);
  Q_INVOKABLE void setReplayKbps(int kbps);
  Q_INVOKABLE void setReplayKey(const QString& key);
  QString heroStatus() const;
  QString heroDetail() const;
  QString lastSessionLine() const;
  bool liteMode() const;
  bool ambientEffects() const { return !liteMode() && !boosting() && !draining(); }
  bool startHidden() const { return m_startHidden; }
  bool trayAvailable() const { return m_trayAvailable; }
  bool tourDone() const;
  bool hud() const;
  bool hudPinned() const;
  // Whether the overlay is to be on screen now.
  bool overlayWanted() const;
  QVariantList failedTweaks() const;
  QVariantList unavailableTweaks() const;
  bool restartPending() const { return m_restartPending; }
  bool windowVisible() const { return m_windowVisible; }
  QVariantMap hardware() const;
  QVariantList netInterfaces() const { return m_netInterfaces; }
  QString storageProblem() const { return m_storageProblem; }

  bool boosting() const;
  bool draining() const;
  bool noServerReply() const;
  MapListModel* connectionModel() { return &m_connectionModel; }
  bool quitAsked() const { return m_quitAsked; }
  QString route() const;
  QString error() const;
  double latency() const;
  double fps() const;
  double frametime() const;
  double jitter() const;
  double loss() const;
  QVariantList servers() const;
  QVariantList games() const;
  QString relaysText() const;
  QString secret() const;
  bool multipath() const;
  bool lossProtection() const;
  QVariantList routeHops() const;
  bool autoBoost() const;
  QVariantMap session() const;
  QVariantMap lastSession() const;
  QVariantList directHist() const;
  QVariantList sessionHistory() const;
  QString region() const;
  QVariantList regions() const;
  bool tcpBoost() const;
  bool multiInternet() const;
  QString altIf() const;
  QVariantMap gainEstimate() const;
  int gameCount() const;
  QVariantList topGames() const;
  QVariantMap heroGame() const;
  int serverCount() const;
  QVariantMap relayInUse() const;
  QString updateVersion() const;
  bool updateBusy() const;
  int updateProgress() const;
  bool updateStaged() const;
  QString updateText() const;
  QString updateButton() const;
  bool autoUpdate() const;
  bool sendReports() const;
  bool discordPresence() const;
  bool discordConnected() const;
  MapListModel* gameModel() { return &m_gameModel; }
  MapListModel* serverModel() { return &m_serverModel; }

  // How many times the `games` and `servers` lists were read (by QML or
  // anyone). The window reads each a fixed number of times per change,
  // however long the lists are, and not at all while they stay the same;
  // tests hold it to that.
  quint64 listReads() const { return m_listReads; }

  // The type an avatar file is sent as, by its name.
  static QString avatarMime(const QString& path);

  // Cover art (backend_art.cpp). Fetches the catalogue's missing images,
  // one after another (a call while one runs, or within a minute of the
  // last start, does nothing); artPrefetching() while it runs.
  void startArtPrefetch();
  bool artPrefetching() const { return m_artRunning; }
  // The file URL of a game's cover image when it is in the data folder,
  // else empty.
  QString artUrlFor(const QString& artId) const;
  // The cover of a configured game: its catalogue record by title, else by
  // executable.
  QString coverOf(const QString& name, const QString& exe) const;

  // The placeholder tile colours of a game: index into the five pairs.
  static int paletteIndex(const QString& name);

signals:
  // Something may have changed (the one-second tick, a setting, a finished
  // job): the facade compares each topic with what it announced last and
  // emits the topic's signal only when it differs, so a binding re-reads
  // only when its data changed.
  void changed();
  void liveChanged();     // boost state, live figures, route
  void settingsChanged(); // the settings the window toggles and edits
  void sessionsChanged(); // last session, history, gain estimate
  void systemChanged();   // failed tweaks, restart pending, adapters, hardware (with
                          // its memory figures at every system refresh)
  void gamesChanged();    // `games` and the figures drawn from it
  void serversChanged();  // `servers`, `regions`, `relaysText` and the figures drawn from them
  void servicesChanged(); // the update's state, the Discord connection
  void tweaksChanged();   // recorded tweaks, priority lowering, the logon start, shaped
                          // programs, FPS boost, anti-stutter figures
  void unrealChanged();   // the Unreal games, their boost, the preset
  void toast(const QString& msg, bool ok);
  // Something that happened while the user may not be looking at the window
  // (a boost started or stopped by the game watch, a session's result): the
  // tray shows it as a notification.
  void notice(const QString& title, const QString& text);
  void dnsChanged();
  void busyChanged();
  void opResult(int kind, const QString& title, const QString& msg);
  void goToPage(int index);
  void authChanged();
  void scanProgress(double pct, const QString& label);
  void scanChanged();
  void badgeUnlocked(const QVariantMap& badge);
  void toolsChanged();
  void detected(const QVariantList& found);
  void detectingChanged();
  void runningAppsChanged();
  void speedChanged();
  void discordChanged();
  void replayClipsChanged();
  void replayChanged(); // switch, status, error, settings
  void quitAskedChanged();
  // The user's quit goes ahead (nothing to ask, or confirmed): the entry
  // ends the program.
  void quitConfirmed();

private:
  void runTweak_(const QString& id, const QString& kind, bool on);
  void setupMemory_(); // starts anti-stutter when the settings have it on
  void stopMemory_();  // stops and joins its thread (destruction)
  void setupShaper_();
  void setupReplay_();
  void onReplayStarted_(bool ok);
  void onClipSaved_(const QString& path, const QString& error);
  void registerReplayKey_();
  void
  smartShapeNow_(const char* when); // on a worker, one at a time    // the engine's smart-shaper requests
  void fpsTick_();                  // the FPS boost's measuring timer
  void startFpsJob_();              // the FPS boost's tweaks, once measured
  void toCustomPreset_();           // a single tweak leaves any preset
  struct JobResult {
    int kind = KindSuccess;
    QString message;
    bool ok = true;
  };
  using Job = std::function<JobResult()>;

  // Background plumbing (backend_bg.cpp).
  void startJob_(Job job, std::function<void(const JobResult&)> done);
  void jobStarted_();
  void jobEnded_();
  // Work that is no user operation (summaries): no busy, no feedback.
  void quiet_(std::function<QVariant()> work, std::function<void(const QVariant&)> done);

  // Ticks and hooks (backend.cpp, backend_boost.cpp).
  void tick_();
  // After every `changed`: announces the lists that were rebuilt since.
  void notifyLists_();
  // A failed boost start, in words about the boost.
  HumanisedError boostStartFailure_(const QString& raw) const;
  // Emits each topic's signal whose values differ from those announced last.
  void notifyTopics_();
  void onSessionEnded_(const QVariantMap& record);
  void onAutoBoost_(bool started, const QStringList& games);
  void applyOverlay_();
  void reloadSessions_();
  // Saves the configuration after a setter stored a field. On failure runs
  // `undo` (the field goes back to what is in effect and on screen) and
  // toasts the cause; else toasts `okText` when given. Emits changed.
  bool saveOrUndo_(const std::function<void()>& undo, const QString& okText = QString());

  // Live-figure helpers (backend_boost.cpp).
  QVariantMap engineStatus_() const;
  int relayedFlowsInUse_() const;
  // The game connections' rows for connectionModel, from the status map.
  QVariantList connectionRows_(const QVariantMap& status) const;
  void onDrainFinished_();
  void onBoostFailed_(const QString& error);
  void onAutoBoostFailed_(const QString& error);
  QString routeEntryKey_() const;
  QString relayLabel_(const QString& address) const;
  double newestAnsweredRtt_(const QString& address) const;
  // The parsed relay entries and the first valid one per "host:port",
  // rebuilt when the relay list changes.
  struct RelayIndex {
    QStringList source;
    QList<RelayEntry> entries;
    QHash<QString, int> byAddress;
  };
  const RelayIndex& relayIndex_() const;
  // Cached list values, rebuilt when what they are made of changes.
  const QVariantList& serverList_() const;
  const QVariantList& gameList_() const;
  QVariantMap gameEntry_(const QString& name, const QString& exe, const QVariantMap& stats) const;

  // Diagnostics (backend_diag.cpp).
  // Runs one tool on the thread pool and stores its result under `tool`.
  void runTool_(const QString& tool, const QString& target, std::function<QVariant()> work);
  void speedUpload_(const QList<QByteArray>& pins, double downMbps);
  void speedFailed_(const QString& why);
  void storeDns_(const QVariantList& results);

  // Game library (backend_games.cpp).
  QVariantList withAdded_(QVariantList entries) const;

  // Account (backend_account.cpp).
  void authRun_(std::function<void()> work);
  void syncDirectory_();
  void applyDirectory_(const AccountSnapshot& snapshot, const QStringList& relayLines);
  void restore_();
  void clearLogin_();
  void uploadSession_(const QVariantMap& record);
  // Brings the account's avatar into the data folder (through the pinned
  // client: the window's own loader does not know the pins).
  void fetchAvatar_();

  // Cover art (backend_art.cpp): the missing images, one after another,
  // through the pinned client.
  void prefetchArt_();
  void fetchArt_(QStringList left, const QString& folder);

  // Summaries (backend_system.cpp).
  void refreshSystemInfo_();

  // Event stream (backend_events.cpp).
  void setupEvents_();
  void eventsConnect_();
  void eventsRead_();
  void eventsRetry_();
  void eventsStop_();

  // Updates, reports, presence (backend_services.cpp).
  void setupServices_();
  // Installs a staged update while nobody looks: automatic updates on, no
  // boost, the window hidden.
  void autoApplyUpdate_();
  void presenceTick_();

  Model& m_model;
  Engine& m_engine;
  QPointer<QWindow> m_overlay; // the in-game overlay, handed over by the entry
  QString m_pendingResult;     // the last session's result, until noticed
  Account* m_account = nullptr;
  QString m_apiBase;
  QString m_version;
  bool m_loggedIn = false;
  int m_authRuns = 0; // logins and restores under way
  QString m_authError;
  QString m_discordInvite;
  int m_restoreRetryMs = kRestoreRetryMs;
  QString m_avatarId, m_avatarFile; // the avatar kept in the data folder, and its id
  QTimer m_directoryTimer;
  int m_running = 0; // background operations between start and completion
  bool m_windowVisible = true;
  bool m_startHidden = false;
  bool m_trayAvailable = true;
  bool m_lowEnd = false;
  bool m_isAdmin = false;
  bool m_boostAllowed = false;
  bool m_measuredOnce = false; // a probe round has ended since start
  QSet<QString> m_failedTweaks;
  QSet<QString> m_unavailableTweaks;
  bool m_restartPending = false;
  QVariantMap m_hardwareStatic; // os, cores, threads, cpu, gpu
  QVariantList m_netInterfaces;
  bool m_systemRefreshing = false;
  QList<SessionRecord> m_sessions;
  quint64 m_sessionsRevision = 0;
  QString m_storageProblem;

  mutable RelayIndex m_relayIndex;
  mutable QVariantList m_servers;
  mutable bool m_serversValid = false;
  mutable QStringList m_serversRelays;
  mutable QString m_serversRoute;
  mutable QHash<QString, QList<ProbeSample>> m_serversHistory;
  mutable QVariantList m_games;
  mutable bool m_gamesValid = false;
  mutable QMap<QString, QString> m_gamesSource;
  mutable QSet<QString> m_gamesBoosted;
  mutable quint64 m_gamesSessions = 0;
  mutable quint64 m_listReads = 0;
  QVariantList m_gamesNotified, m_serversNotified; // the lists as last announced
  QVariantList m_liveNotified, m_settingsNotified, m_sessionsNotified, m_systemNotified;
  MapListModel m_gameModel{QStringLiteral("name")};
  MapListModel m_serverModel{QStringLiteral("address")};
  MapListModel m_connectionModel{QStringLiteral("target")};
  QVariantList m_connectionsNotified; // the rows last given to the model
  bool m_quitAsked = false;
  std::function<QVariantMap()> m_statusReader;
  std::function<int()> m_relayedInUseReader;
  QTimer m_tick;
  QTimer m_systemTimer;
  QList<QFutureWatcherBase*> m_watchers; // jobs still running

  QNetworkAccessManager* m_net = nullptr; // the facade's own requests
  // Event stream.
  EventTimings m_eventTimings;
  QNetworkReply* m_stream = nullptr;
  QByteArray m_streamBuffer;
  QElapsedTimer m_streamActivity;
  int m_streamRetries = 0;
  bool m_syncPending = false;
  int m_lastEventRetryMs = 0;
  int m_eventSyncs = 0;
  QTimer m_streamWatchdog;
  QTimer m_streamRetry;
  // Updates and presence.
  QPointer<Updater> m_updater;
  QTimer m_updateTimer;
  DiscordPresence* m_discord = nullptr;
  qint64 m_idleSince = 0; // when the presence's idle period began (Unix s)
  QVariantList m_servicesNotified;
  // PC tweaks.
  std::shared_ptr<TweakStore> m_tweakStore;
  std::unique_ptr<BackgroundPriority> m_backgroundPriority;
  bool m_autostart = false;
  QVariantList m_tweaksNotified;
  // Smart shaper: a request from the engine is running.
  bool m_smartShaping = false;
  // FPS boost.
  bool m_fpsBoosting = false;
  int m_fpsPhase = 0;
  int m_fpsTicks = 0;
  double m_baselineAvg = -1;
  double m_baselineLow = -1;
  QTimer* m_fpsTimer = nullptr;
  // Anti-stutter.
  std::unique_ptr<StandbyMon> m_standbyMon;
  // Cover art: when the last prefetch started (ms since the epoch, 0 =
  // never) / one is running.
  qint64 m_artStartedMs = 0;
  bool m_artRunning = false;
  // What the current cover run did, said in one line at its end.
  struct ArtRun {
    int fetched = 0;
    int missing = 0; // not on the server: not an error
    int failed = 0;
    QString firstFailure;
  } m_artRun;
  void artFailed_(const QString& id, const QString& why);
  // Unreal Engine booster.
  QVariantList m_unrealGames;
  QString m_unrealPreset = QStringLiteral("competitivo");
  bool m_unrealRefreshing = false;
  // Diagnostics.
  DiagTargets m_diagTargets;
  QVariantList m_dnsResults;
  QVariantMap m_dnsBest; // the first ranked resolver that answered; {} when none
  bool m_scanBusy = false;
  QVariantMap m_scanResult;
  QVariantMap m_toolResults;
  QVariantMap m_speed;
  bool m_speedBusy = false;
  QString m_speedPhase;
  // Game library.
  bool m_detecting = false;
  QVariantList m_runningApps;
  bool m_listingApps = false;
  // Replay buffer.
  ReplayX* m_replay = nullptr;
  std::unique_ptr<os::GlobalHotkey> m_replayHotkey;
  QVariantList m_replayClips;
  QString m_replayUnavailable;
  bool m_replayChecked = false;
};

} // namespace tw
