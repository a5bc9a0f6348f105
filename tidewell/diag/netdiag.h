#pragma once
// Network measurements for the diagnostics page: the system's ping and
// route-trace tools (Windows `ping`/`tracert` in English or Portuguese;
// Linux `ping` and `traceroute`, else `tracepath`), TCP connect times, and
// the health scan's analysis. Everything blocks: call it on a worker.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace tw::diag {

// Ping statistics: {sent, recv, loss (percent), min, avg, max, jitter}; the
// times are null without replies. Jitter is the mean absolute difference of
// consecutive replies (0 with one). More replies than `sent` count as sent.
QVariantMap pingStats(int sent, const std::vector<double>& replyMs);

// Reply times in a ping tool's output (Windows in English, Portuguese,
// German or Spanish; Linux iputils). Windows' "<1ms" counts as 0.5 (a
// time below a millisecond); duplicates (iputils "(DUP!)") and unreadable
// numbers are left out.
std::vector<double> parsePingReplies(const QString& output);
// Hop addresses in a route-trace output (`tracert -d`, `traceroute -n`,
// `tracepath -n`), IPv4 or IPv6, empty strings for hops that did not answer,
// trailing empty hops removed.
QStringList parseTraceHops(const QString& output);

// Whether user text may be handed to a tool as its host: 1 to 253 ASCII
// letters, digits, '.', '-' and ':', not starting with '-'; with a ':' it
// must be an IPv6 address.
bool isHostArgument(const QString& host);

// The tools. A host isHostArgument refuses throws std::runtime_error("Host
// inválido.") before anything runs (the caller shows the message). A tool
// that cannot start or times out gives no replies / no hops.
QVariantMap ping(const QString& host, int count, int timeoutSeconds);
// `attempts` connects one after another, 1500 ms each; the name is looked up
// once, before the first (the lookup is not timed).
QVariantMap tcpPing(const QString& host, quint16 port, int attempts = 6);
QStringList traceRoute(const QString& host, int maxHops);

// The scan's analysis: {score, findings, verdict, wifi}.
QVariantMap scanAnalysis(const QVariantMap& scan);

// What the scan measures; tests point these at their own addresses.
struct ScanTargets {
  QString internet = QStringLiteral("1.1.1.1"); // the route is traced towards it and it is pinged
};

// A relay server the scan pings.
struct ScanServer {
  QString name;
  QString host;
};

// The scan's progress: fraction done (0..1) and the stage's label.
using ScanProgress = std::function<void(double fraction, const QString& label)>;
// The DNS stage: the fastest resolver's benchmark entry, empty for none.
using DnsStage = std::function<QVariantMap()>;

// The whole scan, stage by stage, reporting each start through `progress`
// (may be empty): "Rede local" (the route towards targets.internet, 3 hops;
// its first answering hop is the router, pinged 8 times → `gateway`),
// "Internet" (10 pings → `internet`), "DNS" (`dns` from the dnsStage when
// one is given and it returns an entry), "Servidores" (6 pings per server
// → `servers`, each with `name`; a server whose host is not usable counts
// as silent) and "Concluído". `wifi` is stored when true; `analysis` is
// scanAnalysis of the result. Blocking, tens of seconds on a bad network.
QVariantMap runScanStages(const ScanTargets& targets, const QList<ScanServer>& servers,
                          const ScanProgress& progress = {}, const DnsStage& dnsStage = {},
                          bool wifi = false);

} // namespace tw::diag
