// Boost control, the boost settings and the live figures. Figures are
// computed on read from the engine and the model's run-time relay history;
// nothing here blocks.
#include "backend.h"
#include "humanise.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/model.h"
#include "tidewell/core/relayentry.h"
#include "tidewell/engine/engine.h"

#include <QCryptographicHash>

#include <cmath>

namespace tw {
namespace {

constexpr const char* kPalette[5][2] = {
    {"#4F8CFF", "#2DE2C4"}, {"#4F8CFF", "#B28CFF"}, {"#FF6B8B", "#FFB86B"},
    {"#2DB4E2", "#6BFFB0"}, {"#8C6BFF", "#FF8CC6"},
};

const QString kRouteSeparator = QStringLiteral(" -> ");

// A figure for QML: finite values as they are, anything else unknown (-1).
double finiteOr(double v, double unknown = -1) {
  return std::isfinite(v) ? v : unknown;
}

} // namespace

// --- control ---------------------------------------------------------------------

void Backend::toggleBoost() {
  if (m_engine.isBoosting()) {
    m_engine.stopBoost();
    emit changed();
    return;
  }
  QString raw;
  m_engine.startBoost(raw);
  if (raw.isEmpty()) {
    m_engine.errorText.clear();
  } else {
    qWarning("ui: Boost start failed: %s", qUtf8Printable(raw));
    const HumanisedError h = humaniseError(raw);
    m_engine.errorText = h.message;
    emit opResult(h.kind, QStringLiteral("Conectar"), h.message);
    if (raw.contains(QLatin1String("jogo"), Qt::CaseInsensitive))
      emit goToPage(2);
  }
  emit changed();
}

void Backend::addGame(const QString& name, const QString& exe) {
  QString error;
  if (m_model.addGame(name, exe, error)) {
    const QString key = name.trimmed().isEmpty() ? exe.trimmed() : name.trimmed();
    m_engine.gamesChanged();
    emit toast(key + QStringLiteral(" adicionado"), true);
  } else {
    emit toast(error, false);
  }
  emit changed();
}

void Backend::removeGame(const QString& name) {
  m_model.removeGame(name);
  m_engine.gamesChanged();
  emit changed();
}

void Backend::saveAdvanced(const QString& relaysText, const QString& secret) {
  QString error;
  if (!m_model.setRelaysFromText(relaysText, error)) {
    emit toast(error, false);
    emit changed();
    return;
  }
  m_model.secret = secret;
  saveAndNotify_(QStringLiteral("Configuração salva"));
}

void Backend::setMultipath(bool on) {
  m_model.multipath = on;
  saveAndNotify_();
}

void Backend::setAutoBoost(bool on) {
  m_model.autoBoost = on;
  saveAndNotify_(on ? QStringLiteral("Boost automático ativado — liga ao detectar seu jogo")
                    : QStringLiteral("Boost automático desativado"));
}

void Backend::setRegion(const QString& region) {
  m_model.region = region;
  saveAndNotify_();
}

void Backend::setTcpBoost(bool on) {
  m_model.tcpBoost = on;
  saveAndNotify_(on ? QStringLiteral("Túnel TCP ativado — vale na próxima captura")
                    : QStringLiteral("Túnel TCP desativado"));
}

void Backend::setMultiInternet(bool on) {
  m_model.multiInternet = on;
  saveAndNotify_(on ? QStringLiteral("Multi-Internet ativo — vale na próxima captura")
                    : QStringLiteral("Multi-Internet desativado"));
}

void Backend::setAltIf(const QString& ip) {
  m_model.altIfIp = ip;
  saveAndNotify_();
}

// --- session history ---------------------------------------------------------------

void Backend::reloadSessions_() {
  m_sessions = SessionHistory::load();
}

void Backend::onSessionEnded_(const QVariantMap& record) {
  Q_UNUSED(record) // the upload to the account comes with the account client
  // The engine has stored the record; keep the getters on memory.
  reloadSessions_();
  emit changed();
}

// --- live figures --------------------------------------------------------------------

QString Backend::routeEntryKey_() const {
  // The history measures the client's link to the entry relay of the route.
  const QString key = m_model.routeKey;
  const qsizetype sep = key.indexOf(kRouteSeparator);
  return sep < 0 ? key : key.left(sep);
}

QString Backend::relayLabel_(const QString& address) const {
  for (const QString& entry : m_model.relays) {
    const RelayEntry e = RelayEntry::parse(entry);
    if (e.isValid() && e.address() == address)
      return e.name.isEmpty() ? e.host : e.name;
  }
  return address;
}

double Backend::newestAnsweredRtt_(const QString& address) const {
  const auto it = m_model.relayHistory.constFind(address);
  if (it == m_model.relayHistory.cend() || it->isEmpty() || !it->constLast().answered)
    return -1;
  return finiteOr(it->constLast().rttMs);
}

bool Backend::boosting() const {
  return m_engine.isBoosting();
}

QString Backend::error() const {
  return m_engine.errorText;
}

QString Backend::route() const {
  const QString key = m_model.routeKey;
  for (const QString& entry : m_model.relays) {
    const RelayEntry e = RelayEntry::parse(entry);
    if (e.isValid() && e.address() == key)
      return e.name.isEmpty() ? e.host : e.name;
  }
  return key;
}

double Backend::latency() const {
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend() || it->isEmpty())
    return -1;
  return finiteOr(it->constLast().rttMs);
}

double Backend::jitter() const {
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend())
    return -1;
  double sum = 0, previous = 0;
  int answered = 0;
  for (const ProbeSample& s : *it) {
    if (!s.answered || !std::isfinite(s.rttMs))
      continue;
    if (answered > 0)
      sum += std::fabs(s.rttMs - previous);
    previous = s.rttMs;
    ++answered;
  }
  return answered < 2 ? -1 : sum / (answered - 1);
}

double Backend::loss() const {
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend() || it->isEmpty())
    return -1;
  qsizetype lost = 0;
  for (const ProbeSample& s : *it)
    lost += s.answered ? 0 : 1;
  return double(lost) * 100.0 / double(it->size());
}

double Backend::fps() const {
  const FpsMon* monitor = m_engine.fpsMonitor();
  if (!monitor)
    return 0;
  const auto age = monitor->msSinceLastFrame();
  if (!age || *age >= kFpsFreshMs)
    return 0;
  return finiteOr(monitor->fps(), 0);
}

double Backend::frametime() const {
  if (!(fps() > 0))
    return 0;
  return finiteOr(m_engine.fpsMonitor()->frameTimeMs(), 0);
}

QVariantList Backend::servers() const {
  QVariantList out;
  for (const QString& entry : m_model.relays) {
    const RelayEntry e = RelayEntry::parse(entry);
    const QString address = e.address();
    QVariantList history;
    for (const ProbeSample& s : m_model.relayHistory.value(address))
      history << (s.answered ? finiteOr(s.rttMs) : -1.0);
    out << QVariantMap{
        {"name", e.name.isEmpty() ? e.host : e.name},
        {"address", address},
        {"ping", newestAnsweredRtt_(address)},
        {"best", address == m_model.routeKey},
        {"history", history},
    };
  }
  return out;
}

int Backend::paletteIndex(const QString& name) {
  // The 128-bit digest as a big-endian number, modulo 5.
  const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
  int rest = 0;
  for (const char byte : digest)
    rest = (rest * 256 + static_cast<unsigned char>(byte)) % 5;
  return rest;
}

QVariantList Backend::games() const {
  const QVariantMap perGame = SessionHistory::perGame(m_sessions, m_model.games.keys());
  QVariantList out;
  for (auto it = m_model.games.cbegin(); it != m_model.games.cend(); ++it) {
    const QString& name = it.key();
    const QVariantMap stats = perGame.value(name).toMap();
    const QString shown = name.isEmpty() ? it.value() : name;
    const auto* colours = kPalette[paletteIndex(name)];
    out << QVariantMap{
        {"name", name},
        {"exe", it.value()},
        {"initial", shown.isEmpty() ? QString() : shown.left(1).toUpper()},
        {"img", QString()}, // cover art arrives with the game library
        {"c1", QString::fromLatin1(colours[0])},
        {"c2", QString::fromLatin1(colours[1])},
        {"saved", stats.value("saved").isNull() ? 0.0 : stats.value("saved").toDouble()},
        {"nsess", stats.value("nsess").toInt()},
        {"active", m_model.boostedGames.contains(name)},
    };
  }
  return out;
}

QString Backend::relaysText() const {
  return m_model.relays.join(u'\n');
}
QString Backend::secret() const {
  return m_model.secret;
}
bool Backend::multipath() const {
  return m_model.multipath;
}
bool Backend::autoBoost() const {
  return m_model.autoBoost;
}
bool Backend::tcpBoost() const {
  return m_model.tcpBoost;
}
bool Backend::multiInternet() const {
  return m_model.multiInternet;
}
QString Backend::region() const {
  return m_model.region;
}
QString Backend::altIf() const {
  return m_model.altIfIp;
}

QVariantList Backend::regions() const {
  QVariantList out{QVariantMap{{"id", QString()}, {"label", QStringLiteral("Automática")}}};
  for (const QString& r : m_model.regions())
    out << QVariantMap{{"id", r}, {"label", r}};
  return out;
}

QVariantList Backend::routeHops() const {
  QVariantList hops{
      QVariantMap{{"label", QStringLiteral("Você")}, {"sub", QStringLiteral("este PC")}, {"ping", 0.0}}};
  const QString key = m_model.routeKey;
  if (!key.isEmpty() && key != QLatin1String("direct")) {
    for (const QString& address : key.split(kRouteSeparator)) {
      QString sub = address;
      for (const QString& entry : m_model.relays) {
        const RelayEntry e = RelayEntry::parse(entry);
        if (e.isValid() && e.address() == address && !e.region.isEmpty())
          sub = e.region;
      }
      hops << QVariantMap{
          {"label", relayLabel_(address)}, {"sub", sub}, {"ping", newestAnsweredRtt_(address)}};
    }
  }
  // The game server's figure: the whole path's cost while a flow has one.
  const QVariantMap status = m_engine.status();
  double gamePing = -1;
  if (!status.value("cost_ms").isNull())
    gamePing = finiteOr(status.value("cost_ms").toDouble());
  else if (!status.value("direct_ms").isNull())
    gamePing = finiteOr(status.value("direct_ms").toDouble());
  hops << QVariantMap{
      {"label", QStringLiteral("Jogo")}, {"sub", QStringLiteral("destino")}, {"ping", gamePing}};
  return hops;
}

QVariantMap Backend::session() const {
  return m_engine.status();
}

QVariantMap Backend::lastSession() const {
  return SessionHistory::lastSession(m_sessions);
}

QVariantList Backend::sessionHistory() const {
  return SessionHistory::sessionsNewestFirst(m_sessions);
}

QVariantList Backend::directHist() const {
  QVariantList out;
  for (const double ms : m_model.directHistory)
    out << ms;
  return out;
}

QVariantMap Backend::gainEstimate() const {
  double direct = -1;
  const QVariant live = m_engine.status().value("direct_ms");
  if (!live.isNull())
    direct = finiteOr(live.toDouble());
  else if (!m_model.directHistory.isEmpty())
    direct = finiteOr(m_model.directHistory.constLast());
  double relay = -1;
  const CostMatrix& matrix = m_engine.matrix();
  for (const auto& [peer, link] : matrix.clientLinks) {
    if (!(link.loss < 1.0))
      continue;
    const double cost = matrix.score(link);
    if (std::isfinite(cost) && (relay < 0 || cost < relay))
      relay = cost;
  }
  if (direct < 0 || relay < 0)
    return {};
  return {{"direct_ms", direct}, {"relay_ms", relay}, {"saved_ms", direct - relay}};
}

} // namespace tw
