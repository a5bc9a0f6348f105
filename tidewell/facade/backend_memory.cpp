// Anti-stutter and the RAM cleaner.
#include "backend.h"

#include "tidewell/core/model.h"
#include "tidewell/os/hardware.h"
#include "tidewell/tweaks/standbymon.h"

#include <QLocale>

#include <memory>

namespace tw {

// Creates the standby monitor whether or not the switch is on, and starts it only when the saved
// model has anti-stutter on. setAntiStutter dereferences m_standbyMon without a null check, so
// this must run before it.
void Backend::setupMemory_() {
  m_standbyMon = std::make_unique<StandbyMon>();
  if (m_model.antiStutter)
    m_standbyMon->start();
}

void Backend::stopMemory_() {
  if (m_standbyMon)
    m_standbyMon->stop();
}

bool Backend::antiStutter() const {
  return m_model.antiStutter;
}

QVariantMap Backend::antiStutterStats() const {
  // Every key is present even without a monitor: the counters read 0, and free_mb and total_mb
  // stay null unless os::memoryStatus returns a value.
  QVariantMap out{{"running", m_standbyMon && m_standbyMon->isRunning()},
                  {"purges", qulonglong(m_standbyMon ? m_standbyMon->purges() : 0)},
                  {"freed_mb", qulonglong(m_standbyMon ? m_standbyMon->freedMb() : 0)},
                  {"timer_available", StandbyMon::timerAvailable()},
                  {"free_mb", QVariant()},
                  {"total_mb", QVariant()}};
  if (const auto m = os::memoryStatus()) {
    // A right shift by 20 turns bytes into whole mebibytes, e.g. 8589934592 >> 20 = 8192.
    out.insert("free_mb", qulonglong(m->availableBytes >> 20));
    out.insert("total_mb", qulonglong(m->totalBytes >> 20));
  }
  return out;
}

void Backend::setAntiStutter(bool on) {
  if (m_model.antiStutter == on)
    return;
  // The model takes the new value before any save, so the undo below has to set it back by hand.
  m_model.antiStutter = on;
  // The thread follows the switch first, so the stats announced with the
  // change already show it; an unsaved change is put back whole.
  const auto follow = [this](bool run) {
    if (run)
      m_standbyMon->start();
    else
      m_standbyMon->stop();
  };
  follow(on);
  // Linux has no timer to hold: the toast names only what it does there.
  const QString okText =
      !on ? QStringLiteral("Anti-stutter desligado")
      : StandbyMon::timerAvailable()
          ? QStringLiteral("Anti-stutter ligado — timer 0,5 ms + purge automático da standby list")
          : QStringLiteral("Anti-stutter ligado — limpeza automática do cache de memória");
  saveOrUndo_(
      [this, on, follow] {
        m_model.antiStutter = !on;
        follow(!on);
      },
      okText);
}

void Backend::cleanRam() {
  auto freed = std::make_shared<std::uint64_t>(0);
  bgOp(
      QStringLiteral("Limpeza de RAM"), QString(), [freed] { *freed = StandbyMon::cleanRam(); },
      [freed] {
        // Integer division truncates: anything under 1048576 bytes freed counts as nothing freed.
        const qulonglong mb = *freed / 1048576;
        if (mb < 1)
          return QStringLiteral("Nada a liberar: a memória já estava livre.");
        return QStringLiteral("%1 MB de RAM liberados.")
            .arg(QLocale(QLocale::Portuguese, QLocale::Brazil).toString(mb));
      });
}

} // namespace tw
