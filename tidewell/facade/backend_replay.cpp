// Replay buffer: the switch, its settings, the save key and the clip list.
// Capturing, saving, listing and revealing run off the UI thread; the clip
// actions only touch files inside the clip folder.
#include "backend.h"

#include "tidewell/capture/clips.h"
#include "tidewell/capture/replayx.h"
#include "tidewell/core/model.h"
#include "tidewell/os/hotkey.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/replayrecorder.h"
#include "tidewell/os/shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <utility>

namespace tw {

// Wires the ReplayX signals first, then starts the availability check and a first clip listing.
// statusChanged is passed on as both replayChanged and changed, so every replay getter is read
// again. Until the check answers, m_replayChecked stays false: replaySupported reads false, yet
// replayToggle does not refuse a start.
void Backend::setupReplay_() {
  m_replay = new ReplayX(this);
  connect(m_replay, &ReplayX::statusChanged, this, [this] {
    emit replayChanged();
    emit changed();
  });
  connect(m_replay, &ReplayX::started, this, &Backend::onReplayStarted_);
  connect(m_replay, &ReplayX::clipSaved, this, &Backend::onClipSaved_);
  // Whether this PC can record at all: asked once, off the UI thread.
  quiet_(
      [] { return QVariant(QString::fromStdString(os::replayUnavailableReason().value_or(std::string()))); },
      [this](const QVariant& why) {
        // value_or turns "no reason" into an empty string, so an empty m_replayUnavailable after
        // the check means this machine can record.
        m_replayUnavailable = why.toString();
        m_replayChecked = true;
        emit replayChanged();
      });
  // The clip list is filled at startup, so the Clips page shows earlier clips before any save.
  replayRefreshClips();
}

// False both while the check is still running and when it gave a reason.
bool Backend::replaySupported() const {
  return m_replayChecked && m_replayUnavailable.isEmpty();
}

QString Backend::replayUnavailable() const {
  return m_replayUnavailable;
}

bool Backend::replayRecording() const {
  return m_replay->running();
}

bool Backend::replayStarting() const {
  return m_replay->starting();
}

bool Backend::replaySaveable() const {
  return m_replay->saveable();
}

// Reads empty while starting and after stop; the game is only reported while there is a buffer to
// save.
QString Backend::replayGame() const {
  return m_replay->saveable() ? m_replay->game() : QString();
}

QString Backend::replayError() const {
  return m_replay->error();
}

// The same path is passed as clipDir when the buffer starts and as the bound for clips::resolve.
// It is not created here; replayOpenFolder creates it.
QString Backend::replayDir() const {
  return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + QStringLiteral("/Tidewell");
}

int Backend::replaySecs() const {
  return m_model.replaySecs;
}
bool Backend::replayAudio() const {
  return m_model.replayAudio;
}
int Backend::replayKbps() const {
  return m_model.replayKbps;
}
QString Backend::replayKey() const {
  return m_model.replayKey;
}

// Out-of-range values are refused with a toast rather than clamped, unlike the bitrate. The buffer
// is not restarted; replayToggle copies the settings into Opts at the next start.
void Backend::setReplaySecs(int secs) {
  if (secs < kReplayMinSecs || secs > kReplayMaxSecs) {
    emit toast(
        QStringLiteral("Duração inválida: use de %1 a %2 segundos.").arg(kReplayMinSecs).arg(kReplayMaxSecs),
        false);
    return;
  }
  const int was = std::exchange(m_model.replaySecs, secs);
  saveOrUndo_([this, was] { m_model.replaySecs = was; }, {});
  emit replayChanged();
}

void Backend::setReplayAudio(bool on) {
  const bool was = std::exchange(m_model.replayAudio, on);
  saveOrUndo_([this, was] { m_model.replayAudio = was; }, {});
  emit replayChanged();
}

void Backend::setReplayKbps(int kbps) {
  // Bitrate is clamped by ReplayX::clampKbps instead of refused, so any int is accepted.
  const int was = std::exchange(m_model.replayKbps, ReplayX::clampKbps(kbps));
  saveOrUndo_([this, was] { m_model.replayKbps = was; }, {});
  emit replayChanged();
}

void Backend::setReplayKey(const QString& key) {
  // Trimmed and upper-cased first, so " f9 " is stored as "F9".
  const QString text = key.trimmed().toUpper();
  // A text whose code equals what an empty string maps to counts as unknown. Exactly "F9" is the
  // exception and passes even if it maps to that same code.
  if (ReplayX::virtualKeyFor(text) == ReplayX::virtualKeyFor(QString()) && text != u"F9") {
    emit toast(QStringLiteral("Tecla inválida: use F1 a F24, uma letra ou um número."), false);
    return;
  }
  const QString was = std::exchange(m_model.replayKey, text);
  saveOrUndo_([this, was] { m_model.replayKey = was; }, {});
  // The key is only swapped while a buffer is saveable; otherwise onReplayStarted_ registers it at
  // the next start.
  if (m_replay->saveable())
    registerReplayKey_();
  emit replayChanged();
}

void Backend::replayToggle(const QString& exe) {
  // A buffer that is still starting is stopped too, so a second press always turns the buffer off.
  if (m_replay->saveable() || m_replay->starting()) {
    // Off: the buffer is discarded and the save key given back.
    m_replay->stop();
    m_replayHotkey.reset();
    emit changed();
    return;
  }
  // Refused only once the check has answered. On Windows the user sees a fixed requirement text
  // instead of the raw reason.
  if (m_replayChecked && !m_replayUnavailable.isEmpty()) {
    emit opResult(KindUnavailable, QStringLiteral("Replay buffer"),
                  os::isWindows ? QStringLiteral("Replay precisa de Windows 10 1903+ com gravação por GPU.")
                                : m_replayUnavailable);
    return;
  }
  const QString game = exe.trimmed();
  if (game.isEmpty()) {
    emit toast(QStringLiteral("Escolha o jogo (executável) a capturar"), false);
    return;
  }
  // Settings are copied here, so later setter calls do not reach a buffer that is already running.
  ReplayX::Opts opts;
  opts.secs = m_model.replaySecs;
  opts.audio = m_model.replayAudio;
  opts.kbps = m_model.replayKbps;
  opts.clipDir = replayDir();
  m_replay->start(game, opts);
  emit changed();
}

// The global key is taken only after a successful start, so a failed start leaves no key held.
void Backend::onReplayStarted_(bool ok) {
  if (!ok) {
    emit toast(QStringLiteral("Replay não iniciou: %1").arg(m_replay->error()), false);
    return;
  }
  emit toast(QStringLiteral("Replay buffer ativo em %1 — %2 salva os últimos %3s.")
                 .arg(m_replay->game(), m_model.replayKey)
                 .arg(m_model.replaySecs),
             true);
  registerReplayKey_();
}

void Backend::registerReplayKey_() {
  m_replayHotkey.reset(); // the old key is released before the new one is taken
  try {
    // The key's thread only posts the save to the UI thread.
    m_replayHotkey = os::registerGlobalHotkey(ReplayX::virtualKeyFor(m_model.replayKey), [this] {
      QMetaObject::invokeMethod(this, &Backend::replaySave, Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    emit toast(QStringLiteral("A tecla %1 não pôde ser usada (%2). Salve pelo botão da página Clipes.")
                   .arg(m_model.replayKey, QString::fromUtf8(e.what())),
               false);
  }
}

void Backend::replaySave() {
  // Also reached through the queued hotkey call, so the state is checked again on the UI thread.
  if (!m_replay->saveable()) {
    emit toast(QStringLiteral("Ligue o replay buffer primeiro"), false);
    return;
  }
  m_replay->save();
}

void Backend::onClipSaved_(const QString& path, const QString& error) {
  // The list is refreshed after every save attempt, failed or not.
  replayRefreshClips();
  if (!error.isEmpty())
    emit toast(QStringLiteral("Replay: %1").arg(error), false);
  else
    emit toast(QStringLiteral("Clipe salvo: %1").arg(QDir::toNativeSeparators(path)), true);
  emit changed();
}

void Backend::replayRefreshClips() {
  // The folder is captured by value, so the listing work does not touch this object. Its result
  // replaces m_replayClips wholesale.
  quiet_([dir = replayDir()] { return QVariant(clips::list(dir)); },
         [this](const QVariant& list) {
           m_replayClips = list.toList();
           emit replayClipsChanged();
         });
}

void Backend::replayOpenClip(const QString& path) {
  // A path that clips::resolve rejects is ignored silently; the toast only covers a resolved clip
  // that no program opened.
  if (const auto clip = clips::resolve(replayDir(), path);
      clip && !QDesktopServices::openUrl(QUrl::fromLocalFile(*clip)))
    emit toast(QStringLiteral("Nenhum programa abriu o clipe."), false);
}

void Backend::replayRevealClip(const QString& path) {
  const auto clip = clips::resolve(replayDir(), path);
  if (!clip)
    return;
  quiet_(
      [native = QDir::toNativeSeparators(*clip).toStdString()] {
        return QVariant(os::revealInFileManager(native));
      },
      [this](const QVariant& shown) {
        if (!shown.toBool())
          emit toast(QStringLiteral("Não foi possível abrir o gerenciador de arquivos."), false);
      });
}

void Backend::replayDeleteClip(const QString& path) {
  const auto clip = clips::resolve(replayDir(), path);
  if (!clip)
    return;
  // Removed directly on the UI thread; the list is refreshed even when the removal fails.
  if (!QFile::remove(*clip))
    emit toast(QStringLiteral("Não foi possível apagar o clipe."), false);
  replayRefreshClips();
}

void Backend::replayOpenFolder() {
  const QString dir = replayDir();
  // Created first, so the folder opens even before any clip has been saved.
  QDir().mkpath(dir);
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir)))
    emit toast(QStringLiteral("Não foi possível abrir a pasta %1.").arg(QDir::toNativeSeparators(dir)),
               false);
}

} // namespace tw
