#include "backend.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/discordpresence.h"
#include "tidewell/core/apibase.h"
#include "tidewell/core/datadir.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/admin.h"
#include "tidewell/os/autostart.h"
#include "tidewell/os/hotkey.h"
#include "tidewell/tweaks/backgroundpriority.h"
#include "tidewell/tweaks/standbymon.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QNetworkAccessManager>

namespace tw {

Backend::Backend(Model& model, Engine& engine, Account* account, [[maybe_unused]] bool demo, QObject* parent)
    : QObject(parent), m_model(model), m_engine(engine), m_account(account) {
  // Without an account client (a demo without a server) there is nothing to
  // log in to.
  m_loggedIn = !m_account;
  m_windowVisible = true;
  m_version = QCoreApplication::applicationVersion();
  m_isAdmin = os::isAdmin();
  m_boostAllowed = m_engine.packetPathAvailable();
  m_apiBase = m_account ? m_account->apiBase() : tw::apiBase();
  // Said once, at start: settings and history cannot be kept.
  m_storageProblem = dataDirProblem(dataDir());

  m_net = new QNetworkAccessManager(this);
  m_discord = new DiscordPresence(this);
  // Records what it lowers in the tweak store: a crash strands nothing.
  m_backgroundPriority = std::make_unique<BackgroundPriority>(TweakStore::shared());
  m_autostart = os::autostartEnabled();
  setupMemory_();
  setupShaper_();
  setupReplay_();
  refreshUnreal(); // the Unreal games, found off the UI thread
  reloadSessions_();

  // Every binding re-reads its property once a second.
  m_tick.setInterval(kTickMs);
  connect(&m_tick, &QTimer::timeout, this, &Backend::tick_);
  m_tick.start();

  m_systemTimer.setInterval(kSystemRefreshMs);
  connect(&m_systemTimer, &QTimer::timeout, this, &Backend::refreshSystemInfo_);
  m_systemTimer.start();
  refreshSystemInfo_();

  connect(&m_engine, &Engine::measured, this, [this] {
    m_measuredOnce = true;
    emit changed();
  });
  // Connected first, so a page reading a list on `changed` finds it announced.
  connect(this, &Backend::changed, this, &Backend::notifyLists_);
  connect(this, &Backend::changed, this, &Backend::notifyTopics_);
  connect(&m_engine, &Engine::sessionEnded, this, &Backend::onSessionEnded_);
  connect(&m_engine, &Engine::runningGamesChanged, this, &Backend::changed);
  connect(&m_engine, &Engine::drainFinished, this, &Backend::onDrainFinished_);
  connect(&m_engine, &Engine::boostFailed, this, &Backend::onBoostFailed_);
  connect(&m_engine, &Engine::autoBoostFailed, this, &Backend::onAutoBoostFailed_);
  connect(&m_engine, &Engine::autoBoostStarted, this,
          [this](const QStringList& g) { onAutoBoost_(true, g); });
  connect(&m_engine, &Engine::autoBoostStopped, this,
          [this](const QStringList& g) { onAutoBoost_(false, g); });
  connect(this, &Backend::changed, this, &Backend::applyOverlay_);
  notifyLists_(); // the list models start filled

  setupEvents_();
  setupServices_();
  if (m_account) {
    m_directoryTimer.setInterval(kDirectorySyncMs);
    connect(&m_directoryTimer, &QTimer::timeout, this, [this] {
      if (m_loggedIn)
        syncDirectory_();
    });
    m_directoryTimer.start();
    restore_();
    // The catalogue's covers, shortly after the window is up.
    QTimer::singleShot(kArtStartDelayMs, this, [this] { prefetchArt_(); });
  }
}

Backend::~Backend() {
  m_tick.stop();
  m_systemTimer.stop();
  m_directoryTimer.stop();
  m_updateTimer.stop();
  m_streamWatchdog.stop();
  eventsStop_();
  stopMemory_();
  m_replayHotkey.reset();       // its thread posts to this object
  m_discord->setEnabled(false); // says goodbye while the facade is whole
  // Work still running may reference the model and the engine, which the
  // entry destroys right after us: let it finish, drop its completion.
  const QList<QFutureWatcherBase*> running = m_watchers;
  for (QFutureWatcherBase* w : running) {
    w->disconnect(this);
    w->waitForFinished();
  }
}

void Backend::setLowEnd(bool on) {
  if (m_lowEnd == on)
    return;
  m_lowEnd = on;
  emit changed();
}

void Backend::tick_() {
  emit changed();
  presenceTick_();
}

void Backend::notifyLists_() {
  // The lists are rebuilt only when what they are made of changed, so a
  // list that is not shared with the one announced last is a new one.
  const QVariantList& games = gameList_();
  if (!games.isSharedWith(m_gamesNotified)) {
    m_gamesNotified = games;
    m_gameModel.setItems(games);
    emit gamesChanged();
  }
  const QVariantList& servers = serverList_();
  if (!servers.isSharedWith(m_serversNotified)) {
    m_serversNotified = servers;
    m_serverModel.setItems(servers);
    emit serversChanged();
  }
  // The game connections: read from the engine's status on each refresh,
  // given to the model only when a row changed.
  QVariantList connections;
  if (boosting() || draining())
    connections = connectionRows_(engineStatus_());
  if (connections != m_connectionsNotified) {
    m_connectionsNotified = connections;
    m_connectionModel.setItems(connections);
  }
}

void Backend::notifyTopics_() {
  const auto announce = [this](QVariantList now, QVariantList& last, void (Backend::*topic)()) {
    if (now == last)
      return;
    last = std::move(now);
    emit(this->*topic)();
  };
  // Compared by what they are made of where building them costs: the
  // session lists by the history's revision, the hardware by its gathered
  // part (its memory figures are read live and announced at each refresh).
  announce({ambientEffects(), boosting(), draining(), noServerReply(), heroStatus(), heroDetail(), route(),
            error(), latency(), fps(), frametime(), jitter(), loss(), routeHops(), session(), directHist()},
           m_liveNotified, &Backend::liveChanged);
  announce({liteMode(), tourDone(), hud(), hudPinned(), secret(), multipath(), lossProtection(), autoBoost(),
            region(), tcpBoost(), multiInternet(), altIf(), autoUpdate(), sendReports(), discordPresence(),
            smartShaper(), shaperExempt(), performancePreset(), antiStutter()},
           m_settingsNotified, &Backend::settingsChanged);
  announce({updateVersion(), updateBusy(), updateProgress(), updateStaged(), updateText(), updateButton(),
            discordConnected()},
           m_servicesNotified, &Backend::servicesChanged);
  announce({m_sessionsRevision, gainEstimate()}, m_sessionsNotified, &Backend::sessionsChanged);
  announce({failedTweaks(), unavailableTweaks(), restartPending(), m_netInterfaces, m_hardwareStatic},
           m_systemNotified, &Backend::systemChanged);
  announce(
      {tweakState(), priorityBoost(), autostart(), shaped(), fpsBoosting(), fpsProof(), antiStutterStats()},
      m_tweaksNotified, &Backend::tweaksChanged);
}

bool Backend::saveOrUndo_(const std::function<void()>& undo, const QString& okText) {
  QString reason;
  const bool saved = m_model.save(&reason);
  if (saved) {
    if (!okText.isEmpty())
      emit toast(okText, true);
  } else {
    // What the window shows must be what is in effect: the change is dropped.
    if (undo)
      undo();
    emit toast(Model::saveFailedText(reason), false);
  }
  emit changed();
  return saved;
}

} // namespace tw
