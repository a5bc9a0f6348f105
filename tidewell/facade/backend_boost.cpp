// Boost control, the boost settings and the live figures. Figures are
// computed on read from the engine and the model's run-time relay history;
// nothing here blocks.
#include "backend.h"
#include "humanise.h"
#include "regionname.h"
#include "sessiontext.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/core/relayentry.h"
#include "tidewell/diag/gamecatalogue.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/admin.h"

#include <QCryptographicHash>

#include <cmath>
#include <utility>

namespace tw {
namespace {

constexpr const char* kPalette[5][2] = {
    {"#4F8CFF", "#2DE2C4"}, {"#4F8CFF", "#B28CFF"}, {"#FF6B8B", "#FFB86B"},
    {"#2DB4E2", "#6BFFB0"}, {"#8C6BFF", "#FF8CC6"},
};

// Separates the hops of a multi-relay route key, for example "A -> B".
const QString kRouteSeparator = QStringLiteral(" -> ");

// A figure for QML: finite values as they are, anything else unknown (-1).
double finiteOr(double v, double unknown = -1) {
  // NaN and ±inf both become the unknown value. For example, finiteOr(NaN) gives -1 and
  // finiteOr(NaN, 0) gives 0.
  return std::isfinite(v) ? v : unknown;
}

} // namespace

// --- control ---------------------------------------------------------------------

HumanisedError Backend::boostStartFailure_(const QString& raw) const {
  // The tweak wording ("este ajuste") does not fit a boost: say what failed.
  HumanisedError h = humaniseError(raw);
  // Only blocked and unavailable get boost-specific wording. Any other humanised text is kept and
  // only its first letter is capitalised.
  if (h.kind == KindBlocked)
    h.message = QStringLiteral("O boost não ligou: faltam permissões. ") +
                QString::fromStdString(os::packetPathHint());
  else if (h.kind == KindUnavailable)
    h.message = QStringLiteral("O boost não está disponível neste PC.");
  else if (!h.message.isEmpty())
    h.message[0] = h.message[0].toUpper();
  return h;
}

void Backend::toggleBoost() {
  if (boosting()) {
    // Stopping can leave the engine draining: relayed connections continue until they end, and
    // boosting() already reads false meanwhile.
    m_engine.stopBoost();
    if (draining()) {
      // Moving a running match off its relay would cut it from its server:
      // those connections stay until the game is done with them.
      const QString text =
          QStringLiteral("Boost desligado — as partidas em andamento seguem pelo relay até terminarem");
      // With the window shown, the message goes in-app; hidden, it goes out as a system-style
      // notice.
      if (m_windowVisible)
        emit opResult(KindInfo, QStringLiteral("Boost"), text);
      else
        emit notice(QStringLiteral("Boost desligado"), text);
    }
    emit changed();
    return;
  }
  QString raw;
  // startBoost reports failure only by filling raw, so an empty raw after the call means it
  // started.
  m_engine.startBoost(raw);
  if (raw.isEmpty()) {
    // On success, any earlier error text is cleared so it stops showing.
    m_engine.errorText.clear();
  } else {
    qCWarning(lcUi, "Boost start failed: %s", qUtf8Printable(raw));
    const HumanisedError h = boostStartFailure_(raw);
    m_engine.errorText = h.message;
    emit opResult(h.kind, QStringLiteral("Boost"), h.message);
    // A raw error containing "jogo", in any case, also sends the UI to page 2.
    if (raw.contains(QLatin1String("jogo"), Qt::CaseInsensitive))
      emit goToPage(2);
  }
  emit changed();
}

void Backend::onDrainFinished_() {
  // Reached when draining ends; changed lets the bound properties re-read boosting and draining.
  qCInfo(lcUi, "the last relayed connection ended: the boost is off");
  emit changed();
}

void Backend::onAutoBoostFailed_(const QString& error) {
  // Auto-boost errors get the same humanised wording as a manual start before they are shown as a
  // toast.
  onBoostFailed_(boostStartFailure_(error).message);
}

void Backend::onBoostFailed_(const QString& error) {
  m_engine.errorText = error;
  emit toast(error, false);
  emit changed();
}

// --- quitting ------------------------------------------------------------------------

void Backend::requestQuit() {
  // With no relayed connection in use, quitting happens at once and no confirmation is asked.
  if (relayedFlowsInUse_() <= 0) {
    emit quitConfirmed();
    return;
  }
  // Repeated requests while the question is open do not emit quitAskedChanged again.
  if (m_quitAsked)
    return;
  m_quitAsked = true;
  emit quitAskedChanged();
}

void Backend::confirmQuit() {
  // Clears a pending question first, then quits whether or not one was asked.
  if (m_quitAsked) {
    m_quitAsked = false;
    emit quitAskedChanged();
  }
  emit quitConfirmed();
}

void Backend::cancelQuit() {
  if (!m_quitAsked)
    return;
  m_quitAsked = false;
  emit quitAskedChanged();
}

bool Backend::addGame(const QString& name, const QString& exe) {
  QString error;
  // The last argument tells the model whether the trimmed executable is a catalogue game.
  const bool added = m_model.addGame(name, exe, error, diag::catalogueByExe(exe.trimmed()) != nullptr);
  if (added) {
    // The toast names the game by its trimmed name, or by its executable when the name is blank.
    const QString key = name.trimmed().isEmpty() ? exe.trimmed() : name.trimmed();
    m_engine.gamesChanged();
    emit toast(key + QStringLiteral(" adicionado"), true);
  } else {
    emit toast(error, false);
  }
  emit changed();
  return added;
}

void Backend::removeGame(const QString& name) {
  QString error;
  // The engine hears about the change only when the model actually removed the game.
  if (m_model.removeGame(name, &error))
    m_engine.gamesChanged();
  else
    emit toast(error, false);
  emit changed();
}

void Backend::saveAdvanced(const QString& relaysText, const QString& secret) {
  const QStringList relaysBefore = m_model.relays;
  QString error;
  // Relays are applied first. If their text is rejected, nothing was changed, so the secret is
  // never touched.
  if (!m_model.setRelaysFromText(relaysText, error)) {
    emit toast(error, false);
    emit changed();
    return;
  }
  // The secret goes into the model before saving, so saveOrUndo_ saves both. The lambda puts back
  // the earlier values.
  const QString secretBefore = std::exchange(m_model.secret, secret);
  const bool saved = saveOrUndo_(
      [this, relaysBefore, secretBefore] {
        // The relay list was saved a moment ago, the key could not be: put
        // both back (in memory; the file holds the new relays at worst).
        if (std::exchange(m_model.relays, relaysBefore) != relaysBefore)
          emit m_model.relaysChanged();
        m_model.secret = secretBefore;
      },
      QStringLiteral("Configuração salva"));
  // credentialChanged goes out only after a successful save that actually changed the secret.
  if (saved && secret != secretBefore)
    emit m_model.credentialChanged();
}

void Backend::setMultipath(bool on) {
  const bool was = std::exchange(m_model.multipath, on);
  // Same pattern for each setter: write the new value, pass a lambda that restores the old one,
  // and emit the model's signal only when saveOrUndo_ returns true and the value changed.
  if (saveOrUndo_([this, was] { m_model.multipath = was; }) && was != on)
    emit m_model.multipathChanged();
}

void Backend::setLossProtection(bool on) {
  const bool was = std::exchange(m_model.lossProtection, on);
  if (saveOrUndo_([this, was] { m_model.lossProtection = was; },
                  on ? QStringLiteral("Proteção contra perda ativada — vale também para o boost em andamento")
                     : QStringLiteral("Proteção contra perda desativada")) &&
      was != on)
    emit m_model.lossProtectionChanged();
}

void Backend::setAutoBoost(bool on) {
  const bool was = std::exchange(m_model.autoBoost, on);
  // Unlike multipath, the setters for auto-boost, region and TCP boost emit no model signal here.
  saveOrUndo_([this, was] { m_model.autoBoost = was; },
              on ? QStringLiteral("Boost automático ativado — liga ao detectar seu jogo")
                 : QStringLiteral("Boost automático desativado"));
}

void Backend::setRegion(const QString& region) {
  const QString was = std::exchange(m_model.region, region);
  saveOrUndo_([this, was] { m_model.region = was; });
}

void Backend::setTcpBoost(bool on) {
  const bool was = std::exchange(m_model.tcpBoost, on);
  saveOrUndo_([this, was] { m_model.tcpBoost = was; },
              on ? QStringLiteral("Túnel TCP ativado — vale na próxima captura")
                 : QStringLiteral("Túnel TCP desativado"));
}

void Backend::setMultiInternet(bool on) {
  const bool was = std::exchange(m_model.multiInternet, on);
  // Multi-Internet and the alternate adapter IP share secondAdapterChanged.
  if (saveOrUndo_([this, was] { m_model.multiInternet = was; },
                  on ? QStringLiteral("Multi-Internet ativo — vale na próxima captura")
                     : QStringLiteral("Multi-Internet desativado")) &&
      was != on)
    emit m_model.secondAdapterChanged();
}

void Backend::setAltIf(const QString& ip) {
  const QString was = std::exchange(m_model.altIfIp, ip);
  if (saveOrUndo_([this, was] { m_model.altIfIp = was; }) && was != ip)
    emit m_model.secondAdapterChanged();
}

// --- session history ---------------------------------------------------------------

void Backend::reloadSessions_() {
  m_sessions = SessionHistory::load();
  // The revision number is part of gameList_'s cache key, so reloading invalidates the game list.
  ++m_sessionsRevision;
}

void Backend::onSessionEnded_(const QVariantMap& record) {
  // The engine has stored the record; keep the getters on memory.
  reloadSessions_();
  uploadSession_(record);
  emit changed();
  // Noticed once the stop is done: a stop by the game watch says it in the
  // same notification.
  m_pendingResult = sessionResultText(record);
  // The notice is deferred to the event loop. If onAutoBoost_(false) runs first, it takes
  // m_pendingResult into its own notice, this lambda finds it empty, and one notification is shown
  // instead of two.
  QTimer::singleShot(0, this, [this] {
    if (!m_pendingResult.isEmpty())
      emit notice(QStringLiteral("Sessão encerrada"), std::exchange(m_pendingResult, QString()));
  });
}

void Backend::onAutoBoost_(bool started, const QStringList& games) {
  const QString names = games.join(QStringLiteral(", "));
  if (started) {
    // An empty games list falls back to a generic "Jogo aberto".
    emit notice(QStringLiteral("Boost ligado"),
                (names.isEmpty() ? QStringLiteral("Jogo aberto") : names + QStringLiteral(" aberto")) +
                    QStringLiteral(" — boost ligado automaticamente."));
  } else {
    QString text = (names.isEmpty() ? QStringLiteral("O jogo fechou") : names + QStringLiteral(" fechou")) +
                   QStringLiteral(" — boost desligado.");
    // Takes the session result if onSessionEnded_ left one pending, so the deferred notice there
    // stays silent.
    if (!m_pendingResult.isEmpty())
      text += QStringLiteral(" ") + std::exchange(m_pendingResult, QString());
    emit notice(QStringLiteral("Boost desligado"), text);
  }
  emit changed();
}

// --- live figures --------------------------------------------------------------------

QString Backend::routeEntryKey_() const {
  // The history measures the client's link to the entry relay of the route.
  const QString key = m_model.routeKey;
  const qsizetype sep = key.indexOf(kRouteSeparator);
  // For example, "A -> B" gives "A". A key without the separator, including "direct", comes back
  // whole.
  return sep < 0 ? key : key.left(sep);
}

// Rebuilds the parsed relay index only when the model's relay list changed. Checking whether two
// lists share data is cheaper than comparing them.
const Backend::RelayIndex& Backend::relayIndex_() const {
  // Equal lists compare in constant time while they share their data, which
  // they do until the relay list is replaced.
  if (m_relayIndex.source.constData() != m_model.relays.constData() && m_relayIndex.source == m_model.relays)
    m_relayIndex.source = m_model.relays; // equal again: share, so the next look is immediate
  // Also rebuilds when the sizes differ, so entries always lines up one-to-one with
  // m_model.relays.
  if (m_relayIndex.source.constData() != m_model.relays.constData() ||
      m_relayIndex.entries.size() != m_model.relays.size()) {
    RelayIndex index;
    index.source = m_model.relays;
    index.entries.reserve(m_model.relays.size());
    for (const QString& entry : m_model.relays) {
      const RelayEntry e = RelayEntry::parse(entry);
      // Invalid entries stay in entries to keep positions aligned but are not addressable. For a
      // duplicate address, the first entry wins.
      if (e.isValid() && !index.byAddress.contains(e.address()))
        index.byAddress.insert(e.address(), int(index.entries.size()));
      index.entries << e;
    }
    m_relayIndex = std::move(index);
  }
  return m_relayIndex;
}

QString Backend::relayLabel_(const QString& address) const {
  const RelayIndex& index = relayIndex_();
  const auto it = index.byAddress.constFind(address);
  // An address not among the valid relays is shown as the address itself.
  if (it == index.byAddress.cend())
    return address;
  const RelayEntry& e = index.entries.at(*it);
  return e.name.isEmpty() ? e.host : e.name;
}

double Backend::newestAnsweredRtt_(const QString& address) const {
  const auto it = m_model.relayHistory.constFind(address);
  // Looks only at the last sample: if that probe went unanswered, the result is -1 even when
  // earlier probes answered.
  if (it == m_model.relayHistory.cend() || it->isEmpty() || !it->constLast().answered)
    return -1;
  return finiteOr(it->constLast().rttMs);
}

// Once set, these readers replace the engine's own status and in-use count in engineStatus_,
// relayedFlowsInUse_ and draining.
void Backend::setConnectionReaders(std::function<QVariantMap()> status, std::function<int()> relayedInUse) {
  m_statusReader = std::move(status);
  m_relayedInUseReader = std::move(relayedInUse);
}

QVariantMap Backend::engineStatus_() const {
  return m_statusReader ? m_statusReader() : m_engine.status();
}

int Backend::relayedFlowsInUse_() const {
  return m_relayedInUseReader ? m_relayedInUseReader() : m_engine.relayedFlowsInUse();
}

bool Backend::boosting() const {
  // While draining, the engine may still report boosting, so draining takes priority and this
  // reads false.
  return m_engine.isBoosting() && !draining();
}

bool Backend::draining() const {
  return m_statusReader ? m_statusReader().value("draining").toBool() : m_engine.isDraining();
}

bool Backend::noServerReply() const {
  return engineStatus_().value("no_server_reply").toBool();
}

// Builds one row per flow in the status. The checks run from most to least severe, and the first
// match sets the text and tone.
QVariantList Backend::connectionRows_(const QVariantMap& status) const {
  // A route's relays by their names, as the route line shows them.
  const auto routeText = [this](const QString& route) {
    QStringList hops;
    // Each hop of the route is shown by its relay name when the index knows it.
    for (const QString& address : route.split(kRouteSeparator))
      hops << relayLabel_(address.trimmed());
    return hops.join(QStringLiteral(" → "));
  };
  QVariantList rows;
  const QVariantList flows = status.value("flows").toList();
  rows.reserve(flows.size());
  for (const QVariant& v : flows) {
    const QVariantMap f = v.toMap();
    const bool relayed = f.value("relayed").toBool();
    const QString route = f.value("route").toString();
    QString text, tone;
    bool withRtt = false;
    // A lost exit wins over every other state, even for a flow that is also marked as kept direct.
    if (f.value("exit_lost").toBool()) {
      text = QStringLiteral("o relay caiu — o jogo pode precisar reconectar");
      tone = QStringLiteral("bad");
    } else if (f.value("kept_direct").toBool()) {
      text = QStringLiteral("direta — reconecte ao servidor para usar o relay");
      tone = QStringLiteral("warn");
    } else if (relayed && !f.value("answered").toBool()) {
      text = QStringLiteral("sem resposta do servidor do jogo");
      tone = QStringLiteral("warn");
    } else if (relayed && !route.isEmpty() && route != QLatin1String("direct")) {
      text = QStringLiteral("via relay ") + routeText(route);
      tone = QStringLiteral("good");
      withRtt = true;
    } else if (relayed) {
      text = QStringLiteral("via relay");
      tone = QStringLiteral("good");
      withRtt = true;
    } else {
      text = QStringLiteral("direta");
      tone = QStringLiteral("muted");
      withRtt = true;
    }
    const QVariant rtt = f.value("rtt_ms");
    // ms is -1 when RTT is suppressed for the row or rtt_ms is missing, null or not finite.
    rows << QVariantMap{
        {"target", f.value("target").toString()},
        {"text", text},
        {"tone", tone},
        {"ms", withRtt && rtt.isValid() && !rtt.isNull() ? finiteOr(rtt.toDouble()) : -1.0},
    };
  }
  return rows;
}

QString Backend::error() const {
  return m_engine.errorText;
}

QString Backend::route() const {
  // A multi-hop route key matches no single address, so it is shown as the raw key.
  return relayLabel_(m_model.routeKey);
}

double Backend::latency() const {
  // Unlike newestAnsweredRtt_, this takes the last sample's RTT whether or not it was answered.
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend() || it->isEmpty())
    return -1;
  return finiteOr(it->constLast().rttMs);
}

double Backend::jitter() const {
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend())
    return -1;
  // Mean absolute change between consecutive answered, finite samples. For example, 20, 30, 25
  // gives (10 + 5) / 2 = 7.5. Unanswered samples are skipped, not counted as gaps.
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
  // With fewer than two usable samples there is no difference to average, so the result is -1.
  return answered < 2 ? -1 : sum / (answered - 1);
}

double Backend::loss() const {
  const auto it = m_model.relayHistory.constFind(routeEntryKey_());
  if (it == m_model.relayHistory.cend() || it->isEmpty())
    return -1;
  qsizetype lost = 0;
  for (const ProbeSample& s : *it)
    lost += s.answered ? 0 : 1;
  // Percentage of all samples left unanswered. For example, 1 lost out of 4 gives 25.
  return double(lost) * 100.0 / double(it->size());
}

double Backend::fps() const {
  const FpsMon* monitor = m_engine.fpsMonitor();
  if (!monitor)
    return 0;
  const auto age = monitor->msSinceLastFrame();
  // A missing frame age, or one at or past kFpsFreshMs, means the figure is stale and is shown as
  // 0.
  if (!age || *age >= kFpsFreshMs)
    return 0;
  return finiteOr(monitor->fps(), 0);
}

double Backend::frametime() const {
  // fps() > 0 already implies a monitor exists, so dereferencing fpsMonitor() below is guarded.
  if (!(fps() > 0))
    return 0;
  return finiteOr(m_engine.fpsMonitor()->frameTimeMs(), 0);
}

// Cached server list, rebuilt only when the relay index, the route key or the probe history
// changed.
const QVariantList& Backend::serverList_() const {
  const RelayIndex& index = relayIndex_();
  // The inputs are kept as shared copies: comparing them costs nothing while
  // they are unchanged. An equal copy that no longer shares is shared again.
  if (m_serversValid && m_serversHistory.size() == m_model.relayHistory.size() &&
      m_serversHistory == m_model.relayHistory)
    m_serversHistory = m_model.relayHistory;
  if (m_serversValid && m_serversRelays == index.source && m_serversRoute == m_model.routeKey &&
      m_serversHistory == m_model.relayHistory)
    return m_servers;
  QVariantList out;
  out.reserve(index.entries.size());
  // One row per relay entry, invalid ones included, in the order of the relay list.
  for (const RelayEntry& e : index.entries) {
    const QString address = e.address();
    QVariantList history;
    const auto it = m_model.relayHistory.constFind(address);
    if (it != m_model.relayHistory.cend()) {
      history.reserve(it->size());
      for (const ProbeSample& s : *it)
        history << (s.answered ? finiteOr(s.rttMs) : -1.0);
    }
    out << QVariantMap{
        {"name", e.name.isEmpty() ? e.host : e.name},
        {"address", address},
        {"ping", newestAnsweredRtt_(address)},
        {"best", address == m_model.routeKey},
        {"history", history},
    };
  }
  m_servers = std::move(out);
  m_serversRelays = index.source;
  m_serversRoute = m_model.routeKey;
  m_serversHistory = m_model.relayHistory;
  m_serversValid = true;
  return m_servers;
}

QVariantList Backend::servers() const {
  // m_listReads counts the reads of the server and game lists.
  ++m_listReads;
  return serverList_();
}

int Backend::serverCount() const {
  return int(m_model.relays.size());
}

QString Backend::lastSessionLine() const {
  return tw::lastSessionLine(lastSession());
}

void Backend::copyShareText() {
  copyText(shareText(lastSession(), badges()));
}

QString Backend::adminHint() const {
  return m_isAdmin ? QString() : QString::fromUtf8(os::elevationHint());
}

QString Backend::boostHint() const {
  return m_boostAllowed ? QString() : QString::fromStdString(os::packetPathHint());
}

QString Backend::heroStatus() const {
  // Status priority: boosting, then draining, then missing permission, then ready.
  if (boosting())
    return QStringLiteral("BOOST LIGADO");
  if (draining())
    return QStringLiteral("BOOST DESLIGADO");
  if (!m_boostAllowed)
    return QStringLiteral("SEM PERMISSÃO PARA O BOOST");
  return QStringLiteral("PRONTO PARA JOGAR");
}

QString Backend::heroDetail() const {
  const QString r = route();
  if (draining()) {
    qsizetype relayed = 0;
    // Counts the flows still relayed while draining, to show the one-versus-many wording.
    for (const QVariant& v : engineStatus_().value("flows").toList())
      relayed += v.toMap().value("relayed").toBool() ? 1 : 0;
    if (relayed == 1)
      return QStringLiteral("Encerrando: 1 conexão ainda no relay");
    if (relayed > 1)
      return QStringLiteral("Encerrando: %1 conexões ainda no relay").arg(relayed);
    return QStringLiteral("Encerrando as conexões no relay…");
  }
  if (boosting()) {
    QString line = QStringLiteral("Rota: ") + (r.isEmpty() ? QStringLiteral("direta") : r);
    if (noServerReply())
      line += QStringLiteral(" — sem resposta do servidor do jogo");
    return line;
  }
  // When the boost is not allowed, the permission hint replaces all route and relay text.
  if (!m_boostAllowed)
    return boostHint();
  if (m_model.relays.isEmpty())
    return QStringLiteral("Nenhum relay configurado — adicione os relays e a chave em Conta › Avançado.");
  if (!r.isEmpty())
    return QStringLiteral("Rota: ") + r;
  // Without a route: once a measurement has run, no relay answered; before that, measuring is
  // still in progress.
  if (m_measuredOnce)
    return QStringLiteral("Nenhum relay respondeu — confira os relays e a chave em Conta › Avançado.");
  return QStringLiteral("Medindo os relays…");
}

QVariantMap Backend::relayInUse() const {
  // The relay the route uses, else the first one with a history.
  const QVariantList& list = serverList_();
  // The row marked best wins; if none is, the first row with any history is used, and otherwise an
  // empty map.
  for (const QVariant& v : list)
    if (v.toMap().value("best").toBool())
      return v.toMap();
  for (const QVariant& v : list)
    if (!v.toMap().value("history").toList().isEmpty())
      return v.toMap();
  return {};
}

int Backend::paletteIndex(const QString& name) {
  // The 128-bit digest as a big-endian number, modulo 5.
  const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
  // Reducing after each byte keeps rest below 5, so rest*256+255 stays at most 1279 and never
  // overflows. The result is the full digest mod 5, and the same name always gets the same
  // colours.
  int rest = 0;
  for (const char byte : digest)
    rest = (rest * 256 + static_cast<unsigned char>(byte)) % 5;
  return rest;
}

QString Backend::coverOf(const QString& name, const QString& exe) const {
  // The title lookup comes first; the executable is used only when no title matches.
  const diag::CatalogueGame* game = diag::catalogueByTitle(name);
  if (!game)
    game = diag::catalogueByExe(exe);
  return game ? artUrlFor(diag::artId(*game)) : QString();
}

QVariantMap Backend::gameEntry_(const QString& name, const QString& exe, const QVariantMap& stats) const {
  const QString shown = name.isEmpty() ? exe : name;
  // The colours depend on name only, so a game with an empty name always gets the row of the hash
  // of "".
  const auto* colours = kPalette[paletteIndex(name)];
  // The row's chip: what this game's own sessions saved, never a figure
  // borrowed from the others.
  const int sessions = stats.value("nsess").toInt();
  const int measured = stats.value("nmeasured").toInt();
  const double saved = stats.value("saved").isNull() ? 0.0 : stats.value("saved").toDouble();
  QString gainText = QStringLiteral("sem sessões ainda");
  bool gainGood = false;
  // A saving counts only from 0.5 ms, when qRound shows at least 1. For example, 12.4 gives "−12
  // ms", while 0.3 falls through to "direta já é boa".
  if (measured > 0 && std::isfinite(saved) && saved >= 0.5) {
    gainText = QStringLiteral("−%1 ms por sessão").arg(qRound(saved));
    gainGood = true;
  } else if (measured > 0) {
    gainText = QStringLiteral("direta já é boa");
  } else if (sessions > 0) {
    // Played, but no path was measured both ways: nothing to compare.
    gainText = sessions == 1 ? QStringLiteral("1 sessão, sem medição")
                             : QStringLiteral("%1 sessões, sem medição").arg(sessions);
  }
  return QVariantMap{
      {"name", name},
      {"exe", exe},
      {"initial", shown.isEmpty() ? QString() : shown.left(1).toUpper()},
      // Cover art of the catalogue's game by this name (else by this
      // executable), as a file URL; empty until its image is in the cache.
      {"img", coverOf(name, exe)},
      {"c1", QString::fromLatin1(colours[0])},
      {"c2", QString::fromLatin1(colours[1])},
      {"saved", stats.value("saved").isNull() ? 0.0 : stats.value("saved").toDouble()},
      {"nsess", sessions},
      {"gainText", gainText},
      {"gainGood", gainGood},
      {"active", m_model.boostedGames.contains(name)},
  };
}

const QVariantList& Backend::gameList_() const {
  // Cached list, rebuilt when the games, the boosted set or the session revision change.
  if (m_gamesValid && m_gamesSource == m_model.games && m_gamesBoosted == m_model.boostedGames &&
      m_gamesSessions == m_sessionsRevision)
    return m_games;
  // Gets the per-game session figures for every game in one pass instead of once per row.
  const QVariantMap perGame = SessionHistory::perGame(m_sessions, m_model.games.keys());
  QVariantList out;
  out.reserve(m_model.games.size());
  for (auto it = m_model.games.cbegin(); it != m_model.games.cend(); ++it)
    out << gameEntry_(it.key(), it.value(), perGame.value(it.key()).toMap());
  m_games = std::move(out);
  m_gamesSource = m_model.games;
  m_gamesBoosted = m_model.boostedGames;
  m_gamesSessions = m_sessionsRevision;
  m_gamesValid = true;
  return m_games;
}

QVariantList Backend::games() const {
  ++m_listReads;
  return gameList_();
}

int Backend::gameCount() const {
  return int(m_model.games.size());
}

QVariantList Backend::topGames() const {
  // The first three rows in the list's order; fewer when there are fewer games.
  return gameList_().mid(0, 3);
}

QVariantMap Backend::heroGame() const {
  // The game a running boost covers, else the first one with cover art,
  // else the first one.
  const QVariantList& list = gameList_();
  // Order of choice: the game the boost covers, then the first game with cover art, then the first
  // game, and an empty map when there are none.
  for (const QVariant& v : list)
    if (v.toMap().value("active").toBool())
      return v.toMap();
  for (const QVariant& v : list)
    if (!v.toMap().value("img").toString().isEmpty())
      return v.toMap();
  return list.isEmpty() ? QVariantMap() : list.constFirst().toMap();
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

bool Backend::lossProtection() const {
  return m_model.lossProtection;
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
  // The first choice has an empty id and stands for automatic region selection.
  QVariantList out{QVariantMap{{"id", QString()}, {"label", QStringLiteral("Automática")}}};
  // From the entries the relay index has parsed already.
  for (const QString& r : RelayEntry::regionsOf(relayIndex_().entries))
    out << QVariantMap{{"id", r}, {"label", regionName(r)}};
  return out;
}

QVariantList Backend::routeHops() const {
  QVariantList hops{
      QVariantMap{{"label", QStringLiteral("Você")}, {"sub", QStringLiteral("este PC")}, {"ping", 0.0}}};
  const QString key = m_model.routeKey;
  // An empty or "direct" route adds no relay hops, so only the PC and the game remain.
  if (!key.isEmpty() && key != QLatin1String("direct")) {
    const RelayIndex& index = relayIndex_();
    for (const QString& address : key.split(kRouteSeparator)) {
      QString sub = address;
      // A hop's subtitle is its region's name when the relay has a region, otherwise its address.
      if (const auto it = index.byAddress.constFind(address); it != index.byAddress.cend())
        if (!index.entries.at(*it).region.isEmpty())
          sub = regionName(index.entries.at(*it).region);
      hops << QVariantMap{
          {"label", relayLabel_(address)}, {"sub", sub}, {"ping", newestAnsweredRtt_(address)}};
    }
  }
  // The game server's figure: the whole path's cost while a flow has one.
  const QVariantMap status = engineStatus_();
  double gamePing = -1;
  // The whole path's cost_ms takes priority over direct_ms. A missing key reads as null, so with
  // neither, the game hop shows -1.
  if (!status.value("cost_ms").isNull())
    gamePing = finiteOr(status.value("cost_ms").toDouble());
  else if (!status.value("direct_ms").isNull())
    gamePing = finiteOr(status.value("direct_ms").toDouble());
  hops << QVariantMap{
      {"label", QStringLiteral("Jogo")}, {"sub", QStringLiteral("destino")}, {"ping", gamePing}};
  return hops;
}

QVariantMap Backend::session() const {
  return engineStatus_();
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
  // The relay saves nothing while the game server answers none of it.
  if (noServerReply())
    return {};
  double direct = -1;
  // The live direct RTT comes first, then the last direct measurement in the history.
  const QVariant live = engineStatus_().value("direct_ms");
  if (!live.isNull())
    direct = finiteOr(live.toDouble());
  else if (!m_model.directHistory.isEmpty())
    direct = finiteOr(m_model.directHistory.constLast());
  double relay = -1;
  const CostMatrix& matrix = m_engine.matrix();
  for (const auto& [peer, link] : matrix.clientLinks) {
    // Skips links whose loss is 1.0 or more, or NaN, because the negated comparison excludes both.
    if (!(link.loss < 1.0))
      continue;
    const double cost = matrix.score(link);
    // Keeps the lowest finite score. For example, scores 70 and 65 give a relay of 65; with a
    // direct of 80, saved_ms is 15.
    if (std::isfinite(cost) && (relay < 0 || cost < relay))
      relay = cost;
  }
  // Either figure missing gives an empty map. saved_ms can be negative when the relay is slower
  // than the direct path.
  if (direct < 0 || relay < 0)
    return {};
  return {{"direct_ms", direct}, {"relay_ms", relay}, {"saved_ms", direct - relay}};
}

} // namespace tw
