// Facade-owned settings of the window and shell, and the hardware and
// network-adapter summaries. Names and adapters are gathered on the thread
// pool (the adapter enumeration and the PCI database lookup can take
// milliseconds); the getters only read what the last refresh stored, plus
// the live memory figures.
#include "backend.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/autostart.h"
#include "tidewell/os/hardware.h"
#include "tidewell/os/netinfo.h"
#include "tidewell/os/sysinfo.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSysInfo>

#include <utility>

namespace tw {

// --- lite mode, tour, window ---------------------------------------------------------

bool Backend::liteMode() const {
  // A low-end machine starts in lite mode; once the user has chosen, the
  // switch does what it says.
  return m_model.liteFxChosen ? m_model.liteFx : (m_model.liteFx || m_lowEnd);
}

void Backend::setLiteFx(bool on) {
  const bool was = std::exchange(m_model.liteFx, on);
  const bool wasChosen = std::exchange(m_model.liteFxChosen, true);
  saveOrUndo_(
      [this, was, wasChosen] {
        m_model.liteFx = was;
        m_model.liteFxChosen = wasChosen;
      },
      on ? QStringLiteral("Modo leve ativado — efeitos de fundo desligados")
         : QStringLiteral("Modo leve desativado"));
}

void Backend::setHud(bool on) {
  const bool was = std::exchange(m_model.hud, on);
  saveOrUndo_([this, was] { m_model.hud = was; },
              on ? QStringLiteral("HUD em jogo ativado") : QStringLiteral("HUD desativado"));
  applyOverlay_();
}

void Backend::setHudPinned(bool on) {
  const bool was = std::exchange(m_model.hudPinned, on);
  saveOrUndo_([this, was] { m_model.hudPinned = was; },
              on ? QStringLiteral("HUD fixo na tela") : QStringLiteral("HUD só durante o jogo"));
  applyOverlay_();
}

bool Backend::hudPinned() const {
  return m_model.hudPinned;
}

bool Backend::overlayWanted() const {
  return m_model.hud && (m_model.hudPinned || boosting() || !m_engine.runningGames().isEmpty());
}

void Backend::setOverlay(QWindow* overlay) {
  m_overlay = overlay;
  applyOverlay_();
}

void Backend::applyOverlay_() {
  if (m_overlay && m_overlay->isVisible() != overlayWanted())
    m_overlay->setVisible(overlayWanted());
}

bool Backend::tourDone() const {
  return m_model.tourDone;
}

bool Backend::hud() const {
  return m_model.hud;
}

void Backend::markTourDone() {
  // Kept done for this run even when it cannot be saved: the tour is no
  // setting, and showing it again would only be in the way.
  m_model.tourDone = true;
  saveOrUndo_({});
}

void Backend::saveWindowGeo(int x, int y, int w, int h, bool maximized) {
  // No signal and no toast: this runs whenever the window hides. A failure
  // is logged by the writer.
  m_model.window = QJsonObject{{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"max", maximized}};
  m_model.save();
}

QVariantMap Backend::windowGeo() const {
  return m_model.window.toVariantMap();
}

void Backend::setWindowVisible(bool on) {
  m_windowVisible = on;
  // Hiding the window is where a staged update may install itself.
  if (!on)
    autoApplyUpdate_();
}

void Backend::copyText(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setText(text);
  emit toast(QStringLiteral("Copiado — manda pro seu amigo junto com o link do app"), true);
}

// --- summaries ---------------------------------------------------------------------------

QVariantMap Backend::hardware() const {
  QVariantMap out = m_hardwareStatic;
  if (!out.contains("cores")) {
    // Before the first refresh landed: what needs no query beyond memory.
    const int n = int(os::logicalProcessorCount());
    out.insert("cores", n);
    out.insert("threads", n);
  }
  if (const auto m = os::memoryStatus()) {
    out.insert("ram_total", double(m->totalBytes));
    out.insert("ram_used", double(m->totalBytes - m->availableBytes));
    out.insert("ram_percent", m->loadPercent);
  }
  return out;
}

void Backend::refreshSystemInfo_() {
  // The user may switch the logon start off in the system's own settings.
  m_autostart = os::autostartEnabled();
  if (m_systemRefreshing)
    return;
  m_systemRefreshing = true;
  // The machine's names do not change while we run: gathered once.
  QVariantMap known = m_hardwareStatic;
  quiet_(
      [known] {
        QVariantMap hardware = known;
        if (hardware.isEmpty()) {
          const int n = int(os::logicalProcessorCount());
          hardware = {
              {"os", QSysInfo::prettyProductName()},
              {"cores", n},
              {"threads", n},
              {"cpu", QString::fromStdString(os::processorName())},
              {"gpu", QString::fromStdString(os::primaryGpuName())},
          };
        }
        QVariantList adapters;
        for (const os::NetAdapter& a : os::usableIpv4Adapters())
          adapters << QVariantMap{{"name", QString::fromStdString(a.name)},
                                  {"ip", QString::fromStdString(a.ipv4)},
                                  {"speed", qint64(a.speedMbps)},
                                  {"wifi", a.wifi}};
        return QVariant(QVariantMap{{"hardware", hardware}, {"adapters", adapters}});
      },
      [this](const QVariant& result) {
        m_systemRefreshing = false;
        const QVariantMap r = result.toMap();
        if (r.isEmpty())
          return;
        const QVariantMap hardware = r.value("hardware").toMap();
        const QVariantList adapters = r.value("adapters").toList();
        if (hardware == m_hardwareStatic && adapters == m_netInterfaces) {
          emit systemChanged(); // the live memory figures of `hardware`
          return;
        }
        m_hardwareStatic = hardware;
        m_netInterfaces = adapters;
        emit changed();
      });
}

} // namespace tw
