// Diagnostics: the health scan, the ping / TCP ping / route tools, the
// speed test against our API and the DNS optimiser's ranking and apply.
// Every measurement runs on the thread pool (the speed test on the network
// manager's own thread); only the completions touch what QML sees.
#include "backend.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/pins.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/diag/dnsbench.h"
#include "tidewell/diag/dnsoptimiser.h"
#include "tidewell/diag/netdiag.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <vector>

namespace tw {
namespace {

const char kSpeedFailed[] = "Speedtest falhou — verifique a conexão";
const char kBadHost[] = "Host inválido — use um nome ou IP (ex.: 1.1.1.1)";
const char kBadPort[] = "Porta inválida — use de 1 a 65535";

constexpr int kSpeedDownKb = 6144;
constexpr qint64 kSpeedDownBytes = qint64(kSpeedDownKb) * 1024;
constexpr qint64 kSpeedUpBytes = 2 * 1024 * 1024;
constexpr int kSpeedStallMs = 15000;  // no byte for this long: the phase failed
constexpr int kSpeedPhaseMs = 120000; // a phase never takes longer than this
constexpr qint64 kMaxUpAnswer = 4096; // the upload's JSON answer is tiny
// The scan pings the servers one after another: a list typed by hand could
// be long, the scan must still end.
constexpr int kMaxScanServers = 12;

// A host as the tools hand it to the system's commands: a name or an
// address, nothing a command line could take for an option.
bool plainHost(const QString& host) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$"));
  return re.match(host).hasMatch();
}

// A network interface's name as the system lists it; it reaches a command
// as one argument, so only control characters and quotes are refused.
bool plainInterface(const QString& name) {
  if (name.isEmpty() || name.size() > 256)
    return false;
  for (const QChar c : name)
    if (c.category() == QChar::Other_Control || c == u'"')
      return false;
  return true;
}

struct SpeedRun {
  QElapsedTimer clock;
  qint64 bytes = 0;
  double downMbps = 0;
};

double mbps(qint64 bytes, qint64 ms) {
  return double(bytes) * 8.0 / double(std::max<qint64>(ms, 1)) / 1000.0;
}

// Fails a phase that stalls or drags on.
void limitPhase(QNetworkReply* reply) {
  QTimer::singleShot(kSpeedPhaseMs, reply, [reply] {
    if (reply->isRunning())
      reply->abort();
  });
}

// The resolvers the DNS test and the scan measure: the public ones unless a
// test named its own.
std::vector<diag::Resolver> resolversOf(const Backend::DiagTargets& targets) {
  if (targets.resolvers.isEmpty())
    return diag::defaultResolvers();
  std::vector<diag::Resolver> out;
  for (const Backend::DiagTargets::Resolver& r : targets.resolvers)
    out.push_back(diag::Resolver{r.name, r.ip, r.port});
  return out;
}

} // namespace

// --- properties --------------------------------------------------------------------

QVariantList Backend::dnsResults() const {
  return m_dnsResults;
}

QVariantMap Backend::scanResult() const {
  return m_scanResult;
}

QVariantMap Backend::toolResults() const {
  return m_toolResults;
}

QVariantMap Backend::speed() const {
  return m_speed;
}

// --- health scan ------------------------------------------------------------------------

void Backend::runScan() {
  if (m_scanBusy)
    return;
  // What the scan needs from the UI thread, read here.
  QList<diag::ScanServer> servers;
  QSet<QString> seen;
  for (const RelayEntry& e : relayIndex_().entries) {
    if (!e.isValid() || !plainHost(e.host) || seen.contains(e.address()))
      continue;
    seen.insert(e.address());
    servers.append(diag::ScanServer{e.name.isEmpty() ? e.host : e.name, e.host});
    if (servers.size() >= kMaxScanServers)
      break;
  }
  bool wifi = false;
  for (const QVariant& i : m_netInterfaces)
    wifi = wifi || i.toMap().value(QStringLiteral("wifi")).toBool();
  const std::vector<diag::Resolver> resolvers = resolversOf(m_diagTargets);
  const int dnsTimeoutMs = m_diagTargets.dnsTimeoutMs;

  m_scanBusy = true;
  emit scanChanged();
  const auto progress = [this](double pct, const QString& label) {
    QMetaObject::invokeMethod(
        this, [this, pct, label] { emit scanProgress(pct, label); }, Qt::QueuedConnection);
  };
  diag::ScanTargets targets;
  targets.internet = m_diagTargets.internet;
  quiet_(
      [targets, servers, wifi, resolvers, dnsTimeoutMs, progress]() -> QVariant {
        return diag::runScanStages(
            targets, servers, progress,
            [&]() -> QVariantMap {
              const QVariantList ranked = diag::benchmarkResolvers(resolvers, dnsTimeoutMs);
              return ranked.isEmpty() ? QVariantMap() : ranked.constFirst().toMap();
            },
            wifi);
      },
      [this](const QVariant& v) {
        // A scan that broke keeps the previous result and ends all the same.
        if (v.isValid())
          m_scanResult = v.toMap();
        else
          qCWarning(lcUi, "scan: measurement failed");
        m_scanBusy = false;
        emit scanChanged();
      });
}

// --- tools ------------------------------------------------------------------------------

void Backend::runTool_(const QString& tool, const QString& target, std::function<QVariant()> work) {
  QVariantList running = m_toolResults.value(QStringLiteral("running")).toList();
  if (running.contains(tool))
    return; // one run per tool at a time: a later result never overwrites a newer one
  running << tool;
  QVariantMap targets = m_toolResults.value(QStringLiteral("targets")).toMap();
  targets.insert(tool, target);
  m_toolResults.insert(QStringLiteral("running"), running);
  m_toolResults.insert(QStringLiteral("targets"), targets);
  emit toolsChanged();
  quiet_(std::move(work), [this, tool](const QVariant& v) {
    QVariantList still = m_toolResults.value(QStringLiteral("running")).toList();
    still.removeAll(tool);
    m_toolResults.insert(QStringLiteral("running"), still);
    if (v.isValid())
      m_toolResults.insert(tool, v);
    else
      m_toolResults.remove(tool);
    emit toolsChanged();
  });
}

void Backend::pingHost(const QString& host) {
  const QString h = host.trimmed();
  if (!plainHost(h)) {
    emit toast(QString::fromUtf8(kBadHost), false);
    return;
  }
  runTool_(QStringLiteral("ping"), h, [h]() -> QVariant { return diag::ping(h, 8, 1); });
}

void Backend::tcpingHost(const QString& host, int port) {
  const QString h = host.trimmed();
  if (!plainHost(h)) {
    emit toast(QString::fromUtf8(kBadHost), false);
    return;
  }
  if (port < 1 || port > 65535) {
    emit toast(QString::fromUtf8(kBadPort), false);
    return;
  }
  runTool_(QStringLiteral("tcping"), h + u' ' + QString::number(port),
           [h, port]() -> QVariant { return diag::tcpPing(h, quint16(port)); });
}

void Backend::mtrHost(const QString& host) {
  const QString h = host.trimmed();
  if (!plainHost(h)) {
    emit toast(QString::fromUtf8(kBadHost), false);
    return;
  }
  runTool_(QStringLiteral("mtr"), h, [h]() -> QVariant {
    QVariantList hops;
    int n = 0;
    for (const QString& ip : diag::traceRoute(h, 20)) {
      QVariantMap hop;
      if (!ip.isEmpty())
        hop = diag::ping(ip, 4, 1);
      hop.insert(QStringLiteral("hop"), ++n);
      hop.insert(QStringLiteral("ip"), ip);
      hops << hop;
    }
    return hops;
  });
}

// --- speed test ---------------------------------------------------------------------------

void Backend::speedFailed_(const QString& why) {
  qCInfo(lcUi, "speedtest: %s", qUtf8Printable(why));
  m_speedBusy = false;
  m_speed.clear();
  emit speedChanged();
  emit toast(QString::fromUtf8(kSpeedFailed), false);
}

void Backend::runSpeedTest() {
  if (m_speedBusy)
    return;
  m_speedBusy = true;
  m_speedPhase = QStringLiteral("down");
  m_speed.clear();
  emit speedChanged();
  const QList<QByteArray> pins = m_account ? m_account->pins() : apiPins();
  const QUrl url(m_apiBase + QStringLiteral("/v1/speedtest/down?kb=%1").arg(kSpeedDownKb));
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http")) {
    speedFailed_(QStringLiteral("no usable API address"));
    return;
  }
  QNetworkRequest req(url);
  req.setTransferTimeout(kSpeedStallMs);
  auto run = std::make_shared<SpeedRun>();
  run->clock.start();
  QNetworkReply* reply = m_net->get(req);
  pinReply(reply, pins);
  limitPhase(reply);
  // Counted as it comes and dropped: the figure is the whole transfer.
  connect(reply, &QNetworkReply::readyRead, this, [reply, run] {
    run->bytes += reply->skip(reply->bytesAvailable());
    if (run->bytes > kSpeedDownBytes)
      reply->abort(); // more than was asked for: not our server's answer
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, run, pins] {
    reply->deleteLater();
    run->bytes += reply->skip(reply->bytesAvailable());
    const qint64 ms = run->clock.elapsed();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200 || run->bytes != kSpeedDownBytes) {
      speedFailed_(QStringLiteral("download failed (status %1, %2 bytes): %3")
                       .arg(status)
                       .arg(run->bytes)
                       .arg(reply->errorString()));
      return;
    }
    run->downMbps = mbps(run->bytes, ms);
    speedUpload_(pins, run->downMbps);
  });
}

void Backend::speedUpload_(const QList<QByteArray>& pins, double downMbps) {
  m_speedPhase = QStringLiteral("up");
  emit speedChanged();
  QNetworkRequest req(QUrl(m_apiBase + QStringLiteral("/v1/speedtest/up")));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
  req.setTransferTimeout(kSpeedStallMs);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QNetworkReply* reply = m_net->post(req, QByteArray(kSpeedUpBytes, 'Z'));
  pinReply(reply, pins);
  limitPhase(reply);
  connect(reply, &QNetworkReply::finished, this, [this, reply, clock, downMbps] {
    reply->deleteLater();
    const qint64 ms = clock->elapsed();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only the server's word that every byte arrived makes a figure.
    const QJsonObject answer = QJsonDocument::fromJson(reply->read(kMaxUpAnswer)).object();
    if (reply->error() != QNetworkReply::NoError || status != 200 || !answer.value("ok").toBool() ||
        answer.value("bytes").toDouble(-1) != double(kSpeedUpBytes)) {
      speedFailed_(QStringLiteral("upload failed (status %1): %2").arg(status).arg(reply->errorString()));
      return;
    }
    m_speed = QVariantMap{{QStringLiteral("down_mbps"), downMbps},
                          {QStringLiteral("up_mbps"), mbps(kSpeedUpBytes, ms)},
                          {QStringLiteral("ok"), true}};
    m_speedBusy = false;
    qCInfo(lcUi, "speedtest: down %.1f Mbps, up %.1f Mbps", downMbps, m_speed.value("up_mbps").toDouble());
    emit speedChanged();
  });
}

// --- DNS --------------------------------------------------------------------------------

void Backend::storeDns_(const QVariantList& results) {
  m_dnsResults = results;
  m_dnsBest.clear();
  for (const QVariant& v : results) {
    const QVariantMap e = v.toMap();
    if (!e.value(QStringLiteral("median_ms")).isNull()) {
      m_dnsBest = e;
      break;
    }
  }
  emit dnsChanged();
}

void Backend::testDns() {
  const std::vector<diag::Resolver> resolvers = resolversOf(m_diagTargets);
  const int timeoutMs = m_diagTargets.dnsTimeoutMs;
  auto results = std::make_shared<QVariantList>();
  bgOp(
      QStringLiteral("DNS"), QString(),
      [results, resolvers, timeoutMs] { *results = diag::benchmarkResolvers(resolvers, timeoutMs); },
      [this, results] {
        // Stored before the operation's result is announced.
        QMetaObject::invokeMethod(
            this, [this, list = *results] { storeDns_(list); }, Qt::QueuedConnection);
        return QStringLiteral("Teste de DNS concluído");
      });
}

void Backend::applyDns(const QString& iface) {
  if (m_dnsBest.isEmpty()) {
    emit toast(m_dnsResults.isEmpty()
                   ? QStringLiteral("Teste os servidores DNS primeiro para descobrir o mais rápido.")
                   : QStringLiteral("Nenhum servidor DNS respondeu no último teste — nada para aplicar."),
               false);
    return;
  }
  const QString name = iface.trimmed();
  if (!plainInterface(name)) {
    emit toast(QStringLiteral("Interface de rede inválida"), false);
    return;
  }
  tweakStore();
  const std::shared_ptr<TweakStore> store = m_tweakStore;
  const QString ip = m_dnsBest.value(QStringLiteral("ip")).toString();
  const QString label = m_dnsBest.value(QStringLiteral("name")).toString();
  bgOp(
      QStringLiteral("Otimizador de DNS"), QString(),
      [store, name, ip] { diag::setInterfaceDns(*store, name, QStringList{ip}); },
      [label] { return QStringLiteral("Sua conexão agora usa o DNS mais rápido: ") + label + u'.'; });
}

} // namespace tw
