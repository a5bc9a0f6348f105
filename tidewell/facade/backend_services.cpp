// Updates (the banner, the idle install), error reports and the Discord
// presence: the settings that switch them and the state the window shows.
#include "backend.h"

#include "presencetext.h"
#include "tidewell/cloud/discordpresence.h"
#include "tidewell/cloud/reporter.h"
#include "tidewell/cloud/updater.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"

#include <QDateTime>

#include <algorithm>

namespace tw {

void Backend::setupServices_() {
  // The timer repeats the auto-apply check every kUpdateCheckMs. An update that waited for the
  // window to hide or a boost to end is then installed once those conditions clear. The timer only
  // starts in setUpdater.
  m_updateTimer.setInterval(kUpdateCheckMs);
  connect(&m_updateTimer, &QTimer::timeout, this, &Backend::autoApplyUpdate_);
  connect(m_discord, &DiscordPresence::liveChanged, this, &Backend::changed);
  // Idle start passed to presenceText on every tick.
  m_idleSince = QDateTime::currentSecsSinceEpoch();
  if (m_model.discordPresence)
    m_discord->setEnabled(true);
}

void Backend::setUpdater(Updater* updater) {
  // With a null updater the update getters read empty, false or 0, and both actions return early.
  m_updater = updater;
  if (!updater)
    return;
  connect(updater, &Updater::found, this, &Backend::changed);
  connect(updater, &Updater::progressed, this, &Backend::changed);
  connect(updater, &Updater::failed, this, [this](const QString& msg) {
    emit toast(msg, false);
    emit changed();
  });
  // Staging tries an immediate auto-install, so an idle app does not wait for the next timer tick.
  connect(updater, &Updater::staged, this, [this] {
    emit changed();
    autoApplyUpdate_();
  });
  m_updateTimer.start();
}

void Backend::autoApplyUpdate_() {
  // A switched-off boost whose matches still run on the relay counts as a
  // boost: quitting now would cut them.
  if (!m_updater || !m_updater->isStaged() || !m_model.autoUpdate || boosting() || draining() ||
      m_windowVisible || !m_updater->installsUnattended())
    return;
  qCInfo(lcUpdate, "idle — auto-applying staged %s to tray", qUtf8Printable(m_updater->version()));
  // The auto path; applyUpdate below is the user's own request.
  m_updater->apply(true);
}

void Backend::applyUpdate() {
  // Without a found version there is nothing to apply.
  if (!m_updater || m_updater->version().isEmpty())
    return;
  // A copy that cannot replace itself says how to get the release instead.
  if (!m_updater->selfUpdates()) {
    emit opResult(KindInfo, QStringLiteral("Atualização"), m_updater->manualText());
    return;
  }
  m_updater->applyUpdate();
  emit changed();
}

void Backend::setAutoUpdate(bool on) {
  const bool was = std::exchange(m_model.autoUpdate, on);
  if (!saveOrUndo_([this, was] { m_model.autoUpdate = was; },
                   on ? QStringLiteral("Atualizações automáticas — aplica sozinho quando o app está parado")
                      : QStringLiteral("Atualização manual — o banner avisa quando sair versão")))
    return;
  // Turning it on tries at once; a failed save returns above, with the value already undone.
  if (on)
    autoApplyUpdate_();
}

void Backend::setSendReports(bool on) {
  const bool was = std::exchange(m_model.sendReports, on);
  if (!saveOrUndo_([this, was] { m_model.sendReports = was; },
                   on ? QStringLiteral("Relatórios de erro ativados — ajudam a corrigir bugs")
                      : QStringLiteral("Relatórios de erro desativados — nada sai do seu PC")))
    return;
  // The setting is saved even when no Reporter instance exists.
  if (Reporter* reporter = Reporter::instance())
    reporter->setEnabled(on);
}

void Backend::setDiscordPresence(bool on) {
  const bool was = std::exchange(m_model.discordPresence, on);
  if (!saveOrUndo_([this, was] { m_model.discordPresence = was; }))
    return;
  // The tick runs right away, so the activity appears without waiting for the next scheduled tick.
  m_discord->setEnabled(on);
  presenceTick_();
}

void Backend::presenceTick_() {
  if (!m_model.discordPresence)
    return;
  // The client id is read from the server config on every tick, so a changed config takes effect
  // at the next tick.
  m_discord->setClientId(m_model.serverConfig.value("discord_client_id").toString());
  QString badge;
  const QVariantList earned = earnedBadges();
  if (!earned.isEmpty())
    badge = earned.constFirst().toMap().value("label").toString();
  QString game;
  // Games are sorted so the choice does not depend on the container's order: {"valorant.exe",
  // "cs2.exe"} shows "cs2.exe".
  if (boosting() && !m_model.boostedGames.isEmpty()) {
    QStringList names(m_model.boostedGames.cbegin(), m_model.boostedGames.cend());
    std::sort(names.begin(), names.end());
    game = names.constFirst();
  }
  const PresenceText t =
      presenceText(badge, game, m_engine.status(), QDateTime::currentSecsSinceEpoch(), m_idleSince);
  m_discord->setActivity(t.details, t.state, t.start);
}

QString Backend::updateVersion() const {
  return m_updater ? m_updater->version() : QString();
}
bool Backend::updateBusy() const {
  return m_updater && m_updater->busy();
}
int Backend::updateProgress() const {
  return m_updater ? m_updater->progress() : 0;
}
bool Backend::updateStaged() const {
  return m_updater && m_updater->isStaged();
}

// Order of precedence: downloading, then staged, then merely found. With version "2.1" at 40
// percent the text is "Baixando atualização… 40%".
QString Backend::updateText() const {
  const QString v = updateVersion();
  if (v.isEmpty())
    return {};
  if (updateBusy())
    return QStringLiteral("Baixando atualização… %1%").arg(updateProgress());
  if (updateStaged())
    return m_updater->installsUnattended() && m_model.autoUpdate
               ? QStringLiteral("Versão %1 pronta — instala sozinha quando você minimizar").arg(v)
               : QStringLiteral("Versão %1 pronta — instale quando quiser").arg(v);
  return QStringLiteral("Nova versão %1 disponível").arg(v);
}

QString Backend::updateButton() const {
  // Empty while downloading, which hides the button. A copy that cannot replace itself gets "Como
  // atualizar" even when an update is staged.
  if (!m_updater || m_updater->version().isEmpty() || updateBusy())
    return {};
  if (!m_updater->selfUpdates())
    return QStringLiteral("Como atualizar");
  if (!updateStaged())
    return QStringLiteral("Atualizar");
  return m_updater->installsUnattended() ? QStringLiteral("Reiniciar") : QStringLiteral("Instalar");
}

bool Backend::autoUpdate() const {
  return m_model.autoUpdate;
}
bool Backend::sendReports() const {
  return m_model.sendReports;
}
bool Backend::discordPresence() const {
  return m_model.discordPresence;
}
bool Backend::discordConnected() const {
  return m_discord->isLive();
}

} // namespace tw
