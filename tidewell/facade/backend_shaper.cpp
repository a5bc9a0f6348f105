// Traffic shaper, smart shaper and the game's QoS marking. Every limit and
// mark is made on the thread pool (PowerShell, iptables and tc take their
// time); the UI thread only reads the store's memory.
#include "backend.h"

#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/platform.h"
#include "tidewell/tweaks/shaper.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QTimer>

#include <exception>
#include <memory>

namespace tw {
namespace {

const QString kTitle = QStringLiteral("Traffic Shaper");
constexpr double kSmartMbps = 2.0;
constexpr int kRefreshMs = 5000;

// Limits or marks are recorded (what the Linux refresh keeps in force).
bool anyRecorded(const TweakStore& store) {
  for (const QString& key : store.keys())
    if (key.startsWith(u"shape_") || key == u"qosmark")
      return true;
  return false;
}

} // namespace

void Backend::setupShaper_() {
  TweakStore& store = tweakStore();
  connect(&m_engine, &Engine::smartShaperDue, this, [this] { smartShapeNow_("during the boost"); });
  if (os::isWindows)
    return; // the policies follow their programs by themselves

  // Linux: what an earlier run left goes, what the store records is put
  // back; then programs started later are moved into their limits.
  if (anyRecorded(store) || shaper::inForce())
    quiet_(
        [&store] {
          shaper::restoreRecorded(store);
          return QVariant();
        },
        [this](const QVariant&) { emit changed(); });
  auto* timer = new QTimer(this);
  auto refreshing = std::make_shared<bool>(false);
  connect(timer, &QTimer::timeout, this, [this, &store, refreshing] {
    if (*refreshing || !anyRecorded(store))
      return;
    *refreshing = true;
    quiet_(
        [] {
          shaper::refresh();
          return QVariant();
        },
        [refreshing](const QVariant&) { *refreshing = false; });
  });
  timer->start(kRefreshMs);
}

QVariantList Backend::shaped() const {
  QVariantList out;
  if (!m_tweakStore)
    return out;
  // keys() is sorted, so the list is ordered by program name.
  for (const QString& key : m_tweakStore->keys()) {
    if (!key.startsWith(u"shape_"))
      continue;
    const QJsonObject record = m_tweakStore->value(key).toObject();
    out << QVariantMap{{"exe", key.mid(6)}, {"mbps", record.value("mbps").toDouble()}};
  }
  return out;
}

bool Backend::smartShaper() const {
  return m_model.smartShaper;
}

QStringList Backend::shaperExempt() const {
  return m_model.shaperExempt;
}

void Backend::setShape(const QString& exe, double mbps) {
  TweakStore& store = tweakStore();
  const QString name = exe.trimmed();
  bgOp(
      kTitle, QString(), [&store, name, mbps] { shaper::shapeProgram(store, name, mbps); },
      [name, mbps] {
        return QStringLiteral("%1 agora está limitado a %2 Mbps.").arg(name).arg(mbps, 0, 'g', 6);
      });
}

void Backend::removeShape(const QString& exe) {
  TweakStore& store = tweakStore();
  bgOp(
      kTitle, QString(), [&store, exe] { shaper::unshapeProgram(store, exe); },
      [exe] { return exe + QStringLiteral(" voltou a usar a rede sem limite."); });
}

void Backend::setSmartShaper(bool on) {
  const bool was = std::exchange(m_model.smartShaper, on);
  const bool saved = saveOrUndo_(
      [this, was] { m_model.smartShaper = was; },
      on ? QStringLiteral("Shaper inteligente ligado — apps de fundo são limitados durante o boost")
         : QStringLiteral("Shaper inteligente desligado"));
  if (saved && on)
    smartShapeNow_("switched on"); // its failures are the per-program ones it skips anyway
}

void Backend::smartShapeNow_(const char* when) {
  if (m_smartShaping)
    return; // the last request still runs
  m_smartShaping = true;
  TweakStore& store = tweakStore();
  const QStringList exempt = m_model.shaperExempt;
  quiet_(
      [&store, exempt, when] {
        try {
          shaper::smartShape(store, exempt, kSmartMbps);
        } catch (const std::exception& e) {
          qCInfo(lcTweaks, "shaper: smart shaper %s: %s", when, e.what());
        }
        return QVariant();
      },
      [this](const QVariant&) {
        m_smartShaping = false;
        emit changed();
      });
}

void Backend::setShaperExempt(const QStringList& exes) {
  const QStringList was = std::exchange(m_model.shaperExempt, exes);
  saveOrUndo_([this, was] { m_model.shaperExempt = was; });
}

} // namespace tw
