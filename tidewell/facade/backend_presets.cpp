// Performance presets, the FPS boost and tournament mode: fixed lists of
// tweaks run as one background job. Each step runs on its own; the result
// names the steps that could not be turned on. Steps this platform does not
// have are left out rather than reported as failures.
#include "backend.h"
#include "humanise.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/frametool.h"
#include "tidewell/os/platform.h"
#include "tidewell/tweaks/backgroundpriority.h"
#include "tidewell/tweaks/tweakcatalogue.h"
#include "tidewell/tweaks/tweakrunner.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace tw {
namespace {

const char kWait[] = "Aguarde o ajuste atual terminar";
// The baseline is sampled every 2 s, so kFpsMeasureTicks of 12 ticks gives the 24 s window.
constexpr int kFpsTickMs = 2000;
constexpr int kFpsMeasureTicks = 12; // 24 s without frames: apply without a baseline
constexpr int kFpsRetryMs = 3000;
// startFpsJob_ keeps incrementing the same m_fpsTicks counter the measuring ticks used. After a
// full 12-tick measurement that leaves 32 retries 3 s apart before the boost gives up.
constexpr int kFpsGiveUpTicks = 45;

// A step is only a key and a title; whether it exists, and what its catalogue id is, comes from
// rowOf.
struct Step {
  const char* key;   // state key ("priorityBoost": the priority lowering)
  const char* title; // as the result lists it
};

// In order; the recommended preset runs the first eight.
constexpr Step kPresetSteps[] = {
    {"power", "Plano de energia"},
    {"tcp", "TCP de baixa latência"},
    {"priorityBoost", "Prioridade do jogo"},
    {"reg_game_mode", "Modo Jogo"},
    {"reg_game_dvr_off", "Game DVR"},
    {"reg_mmcss", "Prioridade multimídia/rede"},
    {"reg_delivery_opt_off", "Otimização de Entrega"},
    {"eee", "Economia da placa de rede"},
    {"svc_superfetch", "SuperFetch"},
    {"svc_winsearch", "Windows Search"},
    {"core_parking", "Core Parking"},
    {"ntfs", "NTFS last-access"},
    {"perfcounters", "Contadores de performance"},
    {"inputlag", "Input lag"},
};
// The recommended preset runs indices 0 to 7, from "power" through "eee".
constexpr int kRecommendedSteps = 8;
// These are indices into kPresetSteps: power, priorityBoost, reg_game_mode, reg_game_dvr_off and
// reg_mmcss.
constexpr int kFpsSteps[] = {0, 2, 3, 4, 5};
// What only the maximum preset applies, reverted by the recommended one.
constexpr const char* kMaximumOnly[] = {"svc_superfetch", "svc_winsearch", "core_parking",
                                        "ntfs",           "perfcounters",  "inputlag"};

// The catalogue row of a step: its id (what the page marks) and whether
// this platform has it.
const TweakInfo* rowOf(const QString& key) {
  // priorityBoost has no catalogue key of its own and matches the first row whose kind is "prio".
  // Every other step matches on key, and the first match wins.
  for (const TweakInfo& t : tweakCatalogue())
    if (key == u"priorityBoost" ? t.kind == u"prio" : t.key == key)
      return &t;
  // With no row, runStep still runs the step and reports its key as the failed id.
  return nullptr;
}

// Shared through a shared_ptr, so the background job fills it in and the completion reads it
// afterwards.
struct StepRecord {
  QStringList failedTitles;
  QStringList failedIds;
  QStringList unavailableTitles; // this PC lacks the setting: not a failure
  int applied = 0;               // steps that took effect
  bool blocked = false;
  bool restart = false; // a step that takes effect after a restart is on
};

// A step whose row marks it unavailable is skipped without being counted anywhere. A step that
// throws is sorted by its humanised error kind: KindUnavailable joins unavailableTitles, and any
// other kind is a failure. KindBlocked is still listed as a failure, but it also sets the blocked
// flag.
void runStep(StepRecord& record, const Step& step, const char* logPrefix, TweakStore& store,
             BackgroundPriority& lowering) {
  const QString key = QString::fromUtf8(step.key);
  const TweakInfo* row = rowOf(key);
  if (row && !row->available)
    return; // never on this platform: its row says so, the result need not

  try {
    if (key == u"priorityBoost")
      lowering.lower(true); // a lowering in force keeps its first map
    else
      tweaks::applyTweak(store, key);
    ++record.applied;
    // The restart flag is set only for a step that actually applied and whose row turns on with
    // KindRestart.
    if (row && row->onKind == Backend::KindRestart)
      record.restart = true;
  } catch (const std::exception& e) {
    qCWarning(lcTweaks, "%s %s - %s", logPrefix, step.title, e.what());
    const int kind = humaniseError(QString::fromUtf8(e.what())).kind;
    if (kind == Backend::KindUnavailable) {
      record.unavailableTitles << QString::fromUtf8(step.title);
      return;
    }
    if (kind == Backend::KindBlocked)
      record.blocked = true;
    record.failedTitles << QString::fromUtf8(step.title);
    record.failedIds << (row ? row->id : key);
  } catch (...) {
    record.failedTitles << QString::fromUtf8(step.title);
    record.failedIds << (row ? row->id : key);
  }
}

QString blockedText(bool again) {
  return QStringLiteral("O %1 bloqueou parte dos ajustes. Feche o Tidewell e abra %2como administrador.")
      .arg(os::isWindows ? QStringLiteral("Windows") : QStringLiteral("sistema"),
           again ? QStringLiteral("de novo ") : QString());
}

// The result of a run whose steps failed, or nothing when none did.
// `again`/`tail`: the two sequences word their texts slightly apart.
std::optional<std::pair<int, QString>> failureOf(const StepRecord& record, bool again, const QString& tail) {
  // A blocked step outweighs the list of failed titles: the whole result becomes the administrator
  // hint.
  if (record.failedTitles.isEmpty())
    return std::nullopt;
  if (record.blocked)
    return std::pair{int(Backend::KindBlocked), blockedText(again)};
  return std::pair{int(Backend::KindWarning),
                   QStringLiteral("Não deu para ativar: ") + record.failedTitles.join(", ") + tail};
}

} // namespace

QString Backend::performancePreset() const {
  return m_model.performancePreset;
}

// "custom" skips the busy check and goes to toCustomPreset_. Any other unknown value is ignored
// without a toast. The preset is saved before its steps run, and a failed save is only logged.
void Backend::setPerformancePreset(const QString& preset) {
  if (preset != u"recommended" && preset != u"maximum" && preset != u"custom")
    return;
  if (preset == u"custom") {
    toCustomPreset_();
    return;
  }
  if (busy()) {
    emit toast(QString::fromUtf8(kWait), false);
    return;
  }
  m_model.performancePreset = preset;
  QString reason;
  if (!m_model.save(&reason))
    qCWarning(lcUi, "the preset could not be saved: %s", qUtf8Printable(reason));
  emit changed();

  const bool maximum = preset == u"maximum";
  TweakStore& store = tweakStore();
  // The job holds references to the store and the lowering, not copies.
  BackgroundPriority& lowering = *m_backgroundPriority;
  auto record = std::make_shared<StepRecord>();
  startJob_(
      [&store, &lowering, record, maximum] {
        // Leaving the maximum preset for the recommended one undoes the six maximum-only tweaks
        // first. Each revert failure is logged and does not stop the rest.
        if (!maximum)
          for (const char* key : kMaximumOnly) {
            try {
              tweaks::revertTweak(store, QString::fromUtf8(key));
            } catch (const std::exception& e) {
              qCWarning(lcTweaks, "Preset revert failed: %s - %s", key, e.what());
            }
          }
        // Maximum runs all 14 steps; recommended runs the first kRecommendedSteps.
        const int steps = maximum ? int(std::size(kPresetSteps)) : kRecommendedSteps;
        for (int i = 0; i < steps; ++i)
          runStep(*record, kPresetSteps[i], "Preset step failed:", store, lowering);
        return JobResult{};
      },
      [this, record, maximum](const JobResult&) {
        const QString title =
            maximum ? QStringLiteral("Perfil Máximo") : QStringLiteral("Perfil Recomendado");
        // The failed ids are kept on Backend, which the failure message points the user to with
        // "na lista abaixo".
        for (const QString& id : record->failedIds)
          m_failedTweaks.insert(id);
        int kind = KindSuccess;
        QString message;
        if (const auto failure =
                failureOf(*record, true, QStringLiteral(". Tente ligar cada um na lista abaixo."))) {
          std::tie(kind, message) = *failure;
        } else if (maximum && record->restart) {
          kind = KindRestart;
          message = QStringLiteral("Todos os ajustes aplicados — reinicie o PC para concluir.");
          m_restartPending = true;
        } else {
          message = QStringLiteral("Todos os ajustes foram aplicados.");
        }
        // These checks run after the message above is chosen and can replace it. If nothing
        // applied and nothing failed, every step was skipped or unavailable. If some steps were
        // unavailable but none failed, only the text changes, and the kind chosen above stays.
        if (record->applied == 0 && record->failedTitles.isEmpty()) {
          kind = KindUnavailable;
          message = QStringLiteral("Nenhum ajuste deste perfil está disponível neste PC.");
        } else if (!record->unavailableTitles.isEmpty() && record->failedTitles.isEmpty()) {
          message =
              QStringLiteral("Todos os ajustes disponíveis foram aplicados. Não disponível neste PC: ") +
              record->unavailableTitles.join(", ") + ".";
        }
        // jobEnded_ comes before the result is announced, so listeners of opResult see the job
        // already over.
        jobEnded_();
        emit opResult(kind, title, message);
        emit changed();
      });
}

// The switches are turned on before the preset. If a job is running, the preset only shows the
// wait toast, and the switches stay on.
void Backend::applyTournamentMode() {
  if (!m_model.antiStutter)
    setAntiStutter(true);
  if (!m_model.autoBoost)
    setAutoBoost(true);
  setPerformancePreset(QStringLiteral("maximum"));
}

void Backend::revertTournamentMode() {
  if (m_model.antiStutter)
    setAntiStutter(false);
  if (m_model.autoBoost)
    setAutoBoost(false);
  // Leaving the maximum preset goes through toCustomPreset_; any other preset is left as it is
  // before every tweak is reverted.
  if (m_model.performancePreset == u"maximum")
    toCustomPreset_();
  revertTweaks();
}

// --- FPS boost ----------------------------------------------------------------------------

QVariantMap Backend::fpsProof() const {
  // -1 stands for no monitor; the baselines are -1 until a measurement or a reset sets them.
  const FpsMon* monitor = m_engine.fpsMonitor();
  return {{"baseline_avg", m_baselineAvg},
          {"baseline_low", m_baselineLow},
          {"avg", monitor ? monitor->fpsAvg() : -1.0},
          {"low1", monitor ? monitor->fpsLow1() : -1.0},
          {"watching", m_engine.isWatchingFps()},
          {"phase", m_fpsPhase}};
}

// The busy check comes before the boosting check, so a boost requested during a job gets the wait
// toast.
void Backend::boostFps() {
  if (busy()) {
    emit toast(QString::fromUtf8(kWait), false);
    return;
  }
  if (m_fpsBoosting)
    return;
  QStringList exes;
  // Executables are lowercased and deduplicated, so names differing only in case are watched once.
  for (const QString& exe : m_model.games)
    if (!exes.contains(exe.toLower()))
      exes << exe.toLower();
  m_engine.watchFps(exes);
  m_fpsBoosting = true;
  // Phase 1 is measuring, phase 2 is done or given up, and phase 0 is off.
  m_fpsPhase = 1;
  m_fpsTicks = 0;
  m_baselineAvg = m_baselineLow = -1;
  emit changed();
  emit opResult(KindSuccess, QStringLiteral("Boost FPS"),
                QStringLiteral("Medindo seu FPS atual — jogue alguns segundos."));
  // A timer left from an earlier boost is deleted before the new one starts.
  delete m_fpsTimer;
  m_fpsTimer = new QTimer(this);
  m_fpsTimer->setInterval(kFpsTickMs);
  connect(m_fpsTimer, &QTimer::timeout, this, &Backend::fpsTick_);
  m_fpsTimer->start();
}

void Backend::fpsTick_() {
  const auto stopTimer = [this] {
    if (m_fpsTimer) {
      m_fpsTimer->stop();
      m_fpsTimer->deleteLater();
      m_fpsTimer = nullptr;
    }
  };
  if (!m_fpsBoosting) {
    stopTimer();
    return;
  }
  ++m_fpsTicks;
  const FpsMon* monitor = m_engine.fpsMonitor();
  // The first tick that sees frames takes the baseline at once and starts the job. With no frames,
  // ticks continue until kFpsMeasureTicks, and the job then runs without a baseline.
  if (monitor && monitor->frameCount() > 0 && monitor->fpsAvg() > 0) {
    m_baselineAvg = monitor->fpsAvg();
    m_baselineLow = monitor->fpsLow1();
    stopTimer();
    startFpsJob_();
    emit changed();
    return;
  }
  if (m_fpsTicks < kFpsMeasureTicks) {
    emit changed();
    return;
  }
  stopTimer();
  startFpsJob_();
}

void Backend::startFpsJob_() {
  // A retry still queued after revertBoostFps finds phase 0 here and does nothing.
  if (!m_fpsBoosting || m_fpsPhase != 1)
    return;
  if (busy()) {
    // Another tweak job runs: tried again a little later, for a while.
    if (++m_fpsTicks < kFpsGiveUpTicks) {
      QTimer::singleShot(kFpsRetryMs, this, &Backend::startFpsJob_);
    } else {
      // Giving up moves to phase 2 without applying any step or announcing a result.
      m_fpsPhase = 2;
      emit changed();
    }
    return;
  }
  TweakStore& store = tweakStore();
  BackgroundPriority& lowering = *m_backgroundPriority;
  auto record = std::make_shared<StepRecord>();
  startJob_(
      [&store, &lowering, record] {
        for (int i : kFpsSteps)
          runStep(*record, kPresetSteps[i], "Boost FPS step failed:", store, lowering);
        return JobResult{};
      },
      [this, record](const JobResult&) {
        m_fpsPhase = 2;
        for (const QString& id : record->failedIds)
          m_failedTweaks.insert(id);
        int kind = KindSuccess;
        QString message;
        const FpsMon* monitor = m_engine.fpsMonitor();
        // Measurement counts as available when there is no monitor, or when its status is anything
        // but the frame tool's missing text.
        const bool measurable =
            !monitor || monitor->statusText() != QString::fromUtf8(os::frameToolMissingText());
        // The message order is: failures, then nothing applied, then a baseline to compare
        // against, then no frame tool, then a plain applied message.
        if (const auto failure = failureOf(*record, false, QStringLiteral("."))) {
          std::tie(kind, message) = *failure;
        } else if (record->applied == 0) {
          // Nothing took effect: no boost to speak of.
          kind = KindUnavailable;
          message = QStringLiteral("Nenhum ajuste do Boost FPS está disponível neste PC.");
        } else if (m_baselineAvg > 0) {
          message = QStringLiteral("Boost aplicado — baseline %1 FPS. Continue jogando pra ver a comparação.")
                        .arg(QString::number(m_baselineAvg, 'f', 0));
        } else if (!measurable) {
          message = QStringLiteral("Boost aplicado — a medição de FPS não está disponível neste PC.");
        } else {
          message = QStringLiteral("Boost aplicado — jogue com ele ligado pra medir o resultado.");
        }
        jobEnded_();
        emit opResult(kind, QStringLiteral("Boost FPS"), message);
        emit changed();
      });
}

void Backend::revertBoostFps() {
  if (!m_fpsBoosting)
    return;
  // Phase 0 and the reset baselines also cancel any pending measuring tick or job retry, since
  // both check these fields first.
  m_fpsBoosting = false;
  m_fpsPhase = 0;
  m_baselineAvg = m_baselineLow = -1;
  m_engine.stopWatchingFps();
  revertTweaks();
  emit changed();
}

} // namespace tw
