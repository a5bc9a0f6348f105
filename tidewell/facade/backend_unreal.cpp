// The Unreal Engine booster. The games are found on the thread pool (the
// folders may be many, on slow or network drives) and kept in m_unrealGames;
// the getters only read that. Boost and restore run through bgOp; every one
// of them, also a failed one, is followed by a fresh scan.
#include "backend.h"

#include "tidewell/tweaks/unrealbooster.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace tw {
namespace {

const char kTitle[] = "Unreal Engine Booster";
const char kApplied[] = "Booster aplicado — abra o jogo de novo para sentir a diferença.";

UnrealBooster defaultBooster() {
  return UnrealBooster(UnrealBooster::defaultStatePath(), UnrealBooster::defaultBases());
}

// Queues a fresh scan on the UI thread when the operation's work ends, the
// way it ends: a restore that failed half-way has changed the state too.
class RescanAfter {
public:
  explicit RescanAfter(Backend* backend) : m_backend(backend) {}
  ~RescanAfter() {
    QMetaObject::invokeMethod(
        m_backend, [b = m_backend] { b->refreshUnreal(); }, Qt::QueuedConnection);
  }
  RescanAfter(const RescanAfter&) = delete;
  RescanAfter& operator=(const RescanAfter&) = delete;

private:
  Backend* m_backend;
};

} // namespace

bool Backend::unrealBoosted() const {
  for (const QVariant& g : m_unrealGames)
    if (g.toMap().value(QStringLiteral("boosted")).toBool())
      return true;
  return false;
}

QString Backend::unrealDesc() const {
  if (m_unrealGames.isEmpty())
    return QStringLiteral("Nenhum jogo Unreal detectado — abra o jogo ao menos uma vez antes.");
  QStringList names;
  for (const QVariant& g : m_unrealGames)
    names << g.toMap().value(QStringLiteral("name")).toString();
  return QStringLiteral("%1 jogo(s) Unreal detectado(s): %2")
      .arg(m_unrealGames.size())
      .arg(names.join(u", "));
}

void Backend::refreshUnreal() {
  if (m_unrealRefreshing) {
    // A scan that started before this request may have read older state:
    // ask again once it is over.
    QTimer::singleShot(100, this, [this] { refreshUnreal(); });
    return;
  }
  m_unrealRefreshing = true;
  quiet_(
      [] {
        QVariantList games;
        for (const UnrealGame& g : defaultBooster().findGames())
          games << g.toMap();
        return QVariant(games);
      },
      [this](const QVariant& result) {
        m_unrealRefreshing = false;
        if (!result.isValid())
          return;
        const QVariantList games = result.toList();
        if (games == m_unrealGames)
          return;
        m_unrealGames = games;
        emit unrealChanged();
      });
}

void Backend::setUnrealPreset(const QString& preset) {
  const QString value = preset == u"maxfps" ? QStringLiteral("maxfps") : QStringLiteral("competitivo");
  if (value == m_unrealPreset)
    return;
  m_unrealPreset = value;
  emit unrealChanged();
}

void Backend::setUnrealBoost(bool on) {
  const QString preset = m_unrealPreset;
  bgOp(
      QString::fromUtf8(kTitle), QStringLiteral("unreal"),
      [this, on, preset] {
        const RescanAfter rescan(this);
        UnrealBooster booster = defaultBooster();
        if (!on) {
          booster.restoreGames({});
          return;
        }
        const QList<UnrealGame> games = booster.findGames();
        if (games.isEmpty())
          throw std::runtime_error(
              "Nenhum jogo Unreal Engine detectado. Abra o jogo ao menos uma vez antes.");
        // Games boosted before keep their boost: that is no failure.
        const bool anyBoosted =
            std::any_of(games.begin(), games.end(), [](const UnrealGame& g) { return g.boosted; });
        if (booster.applyPreset(games, preset).isEmpty() && !anyBoosted)
          throw std::runtime_error("Nenhuma chave de escalabilidade encontrada nos .ini detectados.");
      },
      [on] { return on ? QString::fromUtf8(kApplied) : QStringLiteral("Unreal Booster revertido."); });
}

void Backend::setUnrealGameBoost(const QString& id, bool on) {
  const QString preset = m_unrealPreset;
  bgOp(
      QString::fromUtf8(kTitle), QStringLiteral("unreal_") + id,
      [this, id, on, preset] {
        const RescanAfter rescan(this);
        UnrealBooster booster = defaultBooster();
        if (!on) {
          booster.restoreGames({id});
          return;
        }
        const QList<UnrealGame> games = booster.findGames();
        const auto game =
            std::find_if(games.begin(), games.end(), [&](const UnrealGame& g) { return g.id == id; });
        if (game == games.end())
          throw std::runtime_error("Jogo não detectado — abra-o ao menos uma vez antes.");
        if (game->boosted)
          return; // its first boost stays
        if (booster.applyPreset({*game}, preset).isEmpty())
          throw std::runtime_error("Nenhuma chave de escalabilidade encontrada no .ini deste jogo.");
      },
      [on] { return on ? QString::fromUtf8(kApplied) : QStringLiteral("Booster revertido."); });
}

} // namespace tw
