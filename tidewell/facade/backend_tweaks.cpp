// PC tweaks: each operation runs on the thread pool through bgOp and is
// reported as an operation result; the store and the priority lowering are
// safe to use from there. The logon start and the restart start programs,
// so they run off the UI thread too.
#include "backend.h"
#include "humanise.h"

#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/os/autostart.h"
#include "tidewell/os/linuxtuning.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/wintweaks.h"
#include "tidewell/tweaks/backgroundpriority.h"
#include "tidewell/tweaks/shaper.h"
#include "tidewell/tweaks/tweakcatalogue.h"
#include "tidewell/tweaks/tweakrunner.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QCoreApplication>
#include <QDir>

#include <exception>
#include <stdexcept>

namespace tw {
namespace {

// The first failure of several steps, thrown after all of them ran.
class FirstFailure {
public:
  // Runs one step and keeps only the text of the first std::exception. Later failures are dropped
  // but do not stop later steps; other exception types still propagate.
  void run(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (m_text.empty())
        m_text = e.what();
    }
  }
  void rethrow() const {
    // Does nothing when every step succeeded.
    if (!m_text.empty())
      throw std::runtime_error(m_text);
  }

private:
  std::string m_text;
};

// The shaper row limits everything of the smart list but the games.
constexpr double kShaperRowMbps = 25.0;

// Written into the logon entry by setAutostart and refreshAutostart.
QString executablePath() {
  return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

} // namespace

TweakStore& Backend::tweakStore() {
  // Fetched lazily. The const getters check m_tweakStore for null because they cannot create it.
  if (!m_tweakStore)
    m_tweakStore = TweakStore::shared();
  return *m_tweakStore;
}

// Empty until tweakStore() has been called once.
QVariantList Backend::tweakState() const {
  QVariantList out;
  if (m_tweakStore)
    for (const QString& key : m_tweakStore->keys())
      out << key;
  return out;
}

bool Backend::priorityBoost() const {
  return m_backgroundPriority->active();
}

QVariantMap Backend::regTweaks() const {
  return regTweakMap();
}

QVariantList Backend::tweakRows() const {
  return tweakRowList();
}

QString Backend::autostartTitle() const {
  return tw::autostartTitle();
}

bool Backend::netResetAvailable() const {
  return os::isWindows;
}

bool Backend::interfacePriorityAvailable() const {
  return os::isWindows;
}

// Any single tweak change moves the preset to "custom". A failed save is only logged; the change
// stays in memory and the signal is still emitted.
void Backend::toCustomPreset_() {
  if (m_model.performancePreset == u"custom")
    return;
  m_model.performancePreset = QStringLiteral("custom");
  QString reason;
  if (!m_model.save(&reason))
    qCWarning(lcUi, "the preset change could not be saved: %s", qUtf8Printable(reason));
  emit changed();
}

// Each flag is handled independently. If power fails, tcp and prio are still tried, and the
// operation then fails with power's message.
void Backend::applyTweaks(bool power, bool tcp, bool prio) {
  TweakStore& store = tweakStore();
  BackgroundPriority& lowering = *m_backgroundPriority;
  bgOp(
      QStringLiteral("PC Boost"), QString(),
      [&store, &lowering, power, tcp, prio] {
        FirstFailure steps;
        if (power)
          steps.run([&] { tweaks::applyTweak(store, QStringLiteral("power")); });
        if (tcp)
          steps.run([&] { tweaks::applyTweak(store, QStringLiteral("tcp")); });
        if (prio)
          steps.run([&] { lowering.lower(); });
        steps.rethrow();
      },
      [] { return QStringLiteral("Ajustes base aplicados."); });
}

// The lowering is restored before the store's tweaks are reverted.
void Backend::revertTweaks() {
  // Everything is tried again: no row stays marked from an earlier failure.
  m_failedTweaks.clear();
  m_unavailableTweaks.clear();
  TweakStore& store = tweakStore();
  BackgroundPriority& lowering = *m_backgroundPriority;
  bgOp(
      QStringLiteral("Reverter ajustes"), QString(),
      [&store, &lowering] {
        lowering.restore();
        // Only the first failure's text reaches the result; the rest are dropped.
        const QStringList failures = tweaks::revertAllTweaks(store);
        // What could not be put back stays recorded and listed as on.
        if (!failures.isEmpty())
          throw std::runtime_error(failures.first().toStdString());
      },
      [] { return QStringLiteral("Todos os ajustes voltaram ao estado anterior."); });
}

// Looks the tweak up by id and kind. The preset turns "custom" before the work runs, even if the
// work later fails. The messages and key are copied out of info, so the lambdas do not keep the
// pointer.
void Backend::runTweak_(const QString& id, const QString& kind, bool on) {
  const TweakInfo* info = findTweak(id, kind);
  if (!info)
    return; // an unknown id changes nothing
  toCustomPreset_();
  TweakStore& store = tweakStore();
  const QString key = info->key;
  const QString offMessage = info->offMessage;
  const QString onMessage = info->onMessage;
  if (!on) {
    bgOp(
        info->title, id, [&store, key] { tweaks::revertTweak(store, key); },
        [offMessage] { return offMessage; });
    return;
  }
  tweaks::ApplyContext context;
  // Lowercased and deduplicated: {"CS2.exe", "cs2.exe"} becomes {"cs2.exe"}.
  for (const QString& exe : m_model.games)
    if (!context.gameExes.contains(exe.toLower()))
      context.gameExes << exe.toLower();
  // The shaper's two rows record per program, not under one key.
  const QStringList games = context.gameExes;
  // The default applies the tweak with the game list. The shaper row instead runs the smart shaper
  // at 25 Mbps with the games exempt. qosmark marks the games' traffic and fails with a message
  // when no game was added.
  Work work = [&store, key, context] { tweaks::applyTweak(store, key, context); };
  if (key == u"shaper")
    work = [&store, games] { shaper::smartShape(store, games, kShaperRowMbps); };
  else if (key == u"qosmark")
    work = [&store, games] {
      if (games.isEmpty())
        throw std::runtime_error("Adicione um jogo primeiro");
      shaper::markGameTraffic(store, games);
    };
  // info->onKind sets the kind of the success result.
  bgOp(
      info->title, id, std::move(work), [onMessage] { return onMessage; }, info->onKind);
}

void Backend::setRegTweak(const QString& id, bool on) {
  runTweak_(id, QStringLiteral("reg"), on);
}

void Backend::setExtraTweak(const QString& id, bool on) {
  runTweak_(id, QStringLiteral("extra"), on);
}

void Backend::setPowerPlan(bool on) {
  runTweak_(QStringLiteral("power"), QStringLiteral("power"), on);
}

void Backend::setTcpTweak(bool on) {
  runTweak_(QStringLiteral("tcp"), QStringLiteral("tcp"), on);
}

// Handled outside runTweak_ because it lowers or restores priorities instead of going through the
// store; it still moves the preset to custom.
void Backend::setPriorityTweak(bool on) {
  toCustomPreset_();
  BackgroundPriority& lowering = *m_backgroundPriority;
  const TweakInfo* info = findTweak(QStringLiteral("prio"), QStringLiteral("prio"));
  const QString message = on ? info->onMessage : info->offMessage;
  bgOp(
      info->title, QStringLiteral("prio"),
      [&lowering, on] {
        if (on)
          lowering.lower();
        else
          lowering.restore();
      },
      [message] { return message; });
}

void Backend::setInterfacePriority(const QString& name, int metric) {
  TweakStore& store = tweakStore();
  bgOp(
      QStringLiteral("Prioridade de interface"), QString(),
      [&store, name, metric] { tweaks::applyInterfaceMetric(store, name, metric); },
      [name, metric] { return QStringLiteral("%1 agora tem prioridade de rede %2.").arg(name).arg(metric); });
}

// The platform is checked inside the work, so on other systems the operation reports kNotSupported
// as a normal failure.
void Backend::netReset() {
  bgOp(
      QStringLiteral("Restaurar rede"), QString(),
      [] {
        if (!os::isWindows)
          throw std::runtime_error(tweaks::kNotSupported);
        os::wintweaks::resetNetwork();
      },
      [] { return QStringLiteral("Rede restaurada aos padrões do Windows — reinicie o PC para concluir."); },
      KindRestart);
}

void Backend::restartPc() {
  // The work returns an empty string on success and the exception text on failure.
  quiet_(
      [] {
        try {
          if (os::isWindows)
            os::wintweaks::restartPc();
          else
            os::linuxtuning::restartPc();
          return QVariant(QString());
        } catch (const std::exception& e) {
          return QVariant(QString::fromUtf8(e.what()));
        }
      },
      [this](const QVariant& result) {
        const QString failure = result.toString();
        // Only a valid, empty result counts as success. An invalid result is shown as a failure
        // with an empty logged reason.
        if (result.isValid() && failure.isEmpty())
          return;
        qCWarning(lcUi, "restart failed: %s", qUtf8Printable(failure));
        emit opResult(
            KindFailed, QStringLiteral("Reiniciar PC"),
            os::isWindows
                ? QStringLiteral("Não foi possível reiniciar agora — reinicie pelo menu Iniciar.")
                : QStringLiteral("Não foi possível reiniciar agora — reinicie pelo menu do sistema."));
      });
}

// The model changes only after the OS change succeeded. m_autostart is read back from the OS in
// both cases.
void Backend::setAutostart(bool on) {
  const std::string exe = executablePath().toStdString();
  quiet_(
      [on, exe] {
        try {
          os::setAutostart(on, exe);
          return QVariant(QString());
        } catch (const std::exception& e) {
          return QVariant(QString::fromUtf8(e.what()));
        }
      },
      [this, on](const QVariant& result) {
        m_autostart = os::autostartEnabled();
        // An invalid result is treated as "erro desconhecido".
        const QString failure = result.isValid() ? result.toString() : QStringLiteral("erro desconhecido");
        if (!failure.isEmpty()) {
          qCWarning(lcUi, "autostart change failed: %s", qUtf8Printable(failure));
          const HumanisedError h = humaniseError(failure);
          emit opResult(h.kind, tw::autostartTitle(), h.message);
          emit changed();
          return;
        }
        const bool was = std::exchange(m_model.autostart, on);
        saveOrUndo_([this, was] { m_model.autostart = was; }, autostartToast(on));
      });
}

// Only runs while the model says on. It rewrites the logon entry with the current executable path;
// a failure is only logged, then the real state is read back.
void Backend::refreshAutostart() {
  if (!m_model.autostart)
    return;
  const std::string exe = executablePath().toStdString();
  quiet_(
      [exe] {
        try {
          os::setAutostart(true, exe);
        } catch (const std::exception& e) {
          qCWarning(lcUi, "autostart: could not refresh the logon entry: %s", e.what());
        }
        return QVariant();
      },
      [this](const QVariant&) {
        m_autostart = os::autostartEnabled();
        emit changed();
      });
}

} // namespace tw
