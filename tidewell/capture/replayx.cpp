#include "replayx.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/replayrecorder.h"
#include "tidewell/os/windowcapture.h"

#include <QDir>
#include <QMetaObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tw {
namespace {

const char* const kNotRecording = "replay não está gravando";

struct StartResult {
  bool ok = false;
  QString error;
};

} // namespace

// What only the worker thread touches: the one recorder. Every start stops
// the previous one (and joins its capture thread) before it looks for the
// game, so two captures never run at once.
struct ReplayCore {
  std::shared_ptr<os::ReplayRecorder> recorder;
  void dispose() {
    if (recorder)
      recorder->stop();
    recorder.reset();
  }
};

ReplayX::ReplayX(QObject* parent) : QObject(parent), m_core(std::make_shared<ReplayCore>()) {
  m_pool.setMaxThreadCount(1);
  m_pool.setExpiryTimeout(-1);
}

ReplayX::~ReplayX() {
  std::shared_ptr<ReplayCore> core = m_core;
  m_pool.start([core] { core->dispose(); });
  m_pool.waitForDone();
}

int ReplayX::clampKbps(int kbps) {
  return std::clamp(kbps, 1500, 60000);
}

int ReplayX::virtualKeyFor(const QString& keyText) {
  const QString key = keyText.trimmed().toUpper();
  static const QRegularExpression function(QStringLiteral("^F([0-9]{1,2})$"));
  if (const auto m = function.match(key); m.hasMatch()) {
    const int n = m.captured(1).toInt();
    if (n >= 1 && n <= 24)
      return n + 111;
  }
  if (key.size() == 1) {
    const QChar c = key.at(0);
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
      return c.unicode();
  }
  return 120; // F9
}

QString ReplayX::defaultStoreDir() {
  if (os::isWindows)
    return QDir::tempPath() + QStringLiteral("/Tidewell/replay");
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
         QStringLiteral("/Tidewell/replay");
}

void ReplayX::start(const QString& game, const Opts& opts) {
  if (m_running || m_starting)
    return;
  m_starting = true;
  m_ended = false; // a new start drops what an ended capture kept
  m_error.clear();
  const quint64 generation = ++m_generation;
  emit statusChanged();

  os::RecorderOptions ro;
  ro.bufferSecs = opts.secs;
  ro.kbps = clampKbps(opts.kbps);
  ro.audio = opts.audio;
  ro.storeDir =
      QDir::toNativeSeparators(opts.storeDir.isEmpty() ? defaultStoreDir() : opts.storeDir).toStdString();
  ro.clipDir = QDir::toNativeSeparators(opts.clipDir).toStdString();
  // Errors after the start arrive on the capture thread; the recorder is
  // always stopped (its thread joined) before this object goes away.
  auto onError = [this, generation](const std::string& text, bool ended) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, ended, t = QString::fromStdString(text)] { onAsyncError_(generation, t, ended); },
        Qt::QueuedConnection);
  };
  std::shared_ptr<ReplayCore> core = m_core;
  auto* watcher = new QFutureWatcher<StartResult>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, game, generation] {
    const StartResult r = watcher->result();
    watcher->deleteLater();
    if (generation != m_generation)
      return; // stopped meanwhile: the stop that follows on the worker ends it
    m_starting = false;
    m_running = r.ok;
    if (r.ok) {
      m_game = game;
      qCInfo(lcCapture, "replay: recording %s", qUtf8Printable(game));
    } else {
      m_error = r.error;
      qCWarning(lcCapture, "replay: %s did not start: %s", qUtf8Printable(game), qUtf8Printable(r.error));
    }
    emit statusChanged();
    emit started(r.ok);
  });
  watcher->setFuture(QtConcurrent::run(&m_pool, [core, ro, onError, exe = game.toStdString()] {
    core->dispose();
    const std::optional<os::GameWindow> window = os::findGameWindow(exe);
    if (!window)
      return StartResult{false, QStringLiteral("jogo não está aberto (janela não encontrada)")};
    if (const std::optional<std::string> why = os::replayUnavailableReason())
      return StartResult{false, QString::fromStdString(*why)};
    auto recorder = std::make_shared<os::ReplayRecorder>(ro, onError);
    if (!recorder->start(*window))
      return StartResult{false, QString::fromStdString(recorder->error())};
    core->recorder = std::move(recorder);
    return StartResult{true, {}};
  }));
}

void ReplayX::stop() {
  ++m_generation; // results and errors of the capture being stopped are dropped
  m_running = false;
  m_starting = false;
  m_ended = false;
  std::shared_ptr<ReplayCore> core = m_core;
  m_pool.start([core] { core->dispose(); });
  emit statusChanged();
}

QString ReplayX::save() {
  if (!saveable()) {
    const QString error = QString::fromUtf8(kNotRecording);
    emit clipSaved({}, error);
    return error;
  }
  std::shared_ptr<ReplayCore> core = m_core;
  auto* watcher = new QFutureWatcher<os::ClipResult>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    const os::ClipResult r = watcher->result();
    watcher->deleteLater();
    if (r.error.empty())
      qCInfo(lcCapture, "replay: clip saved");
    else
      qCWarning(lcCapture, "replay: clip not saved: %s", r.error.c_str());
    emit clipSaved(QString::fromStdString(r.path), QString::fromStdString(r.error));
  });
  watcher->setFuture(QtConcurrent::run(&m_pool, [core]() -> os::ClipResult {
    if (!core->recorder || !core->recorder->saveable())
      return {{}, kNotRecording};
    // Writing minutes of a high bitrate takes a while; this waits on the
    // worker, not on the window, and the capture goes on meanwhile.
    return core->recorder->save();
  }));
  return {};
}

void ReplayX::onAsyncError_(quint64 generation, const QString& text, bool ended) {
  if (generation != m_generation)
    return;
  qCWarning(lcCapture, "replay: %s", qUtf8Printable(text));
  m_error = text;
  // The 10 s warning leaves the capture running; anything else ended it.
  // What it recorded stays saveable until a stop or a new start.
  if (ended) {
    m_running = false;
    m_ended = true;
  }
  emit statusChanged();
}

} // namespace tw
