/*
 * Runs the system's ping and route-trace tools through os::runCaptured, reads reply times and hop
 * addresses out of their text, and turns the figures into statistics and a scored verdict. Each
 * public tool entry first passes the host through requireHost, so nothing runs for a refused host.
 * runScanStages chains the stages: trace towards the internet target, ping its first answering
 * hop, ping the target, the optional DNS callback, then each relay, and finally scanAnalysis reads
 * the keys those stages stored.
 */
#include "netdiag.h"

#include "tidewell/os/command.h"
#include "tidewell/os/pingtool.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QLocale>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tw::diag {

namespace {

// A reply time beyond this is not a ping reply but garbage in the output.
constexpr double kMaxReplyMs = 1e6;
// How long one TCP connect may take before that attempt counts as lost.
constexpr int kTcpAttemptMs = 1500;
// The trace tool gets 90 s; output it prints after that is not read.
constexpr int kTraceWaitMs = 90000;

// Finite value or nothing: pingStats stores null times when nothing replied, and this keeps that
// apart from a real 0.
std::optional<double> number(const QVariant& v) {
  if (!v.isValid() || v.isNull())
    return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok && std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// General format, up to six significant digits: 12.5, 20, 33.3333.
// A figure as a Brazilian reads it: decimal comma, one decimal at most
// ("3,5", "33,3", "130").
QString general(double d) {
  static const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
  // Rounds to one decimal first, then prints the decimal only when one is left: 33.333 gives
  // 333.33, rounds to 333, then "33,3"; 20.04 gives 20.0 and prints "20".
  const double rounded = std::round(d * 10) / 10;
  return brazil.toString(rounded, 'f', rounded == std::floor(rounded) ? 0 : 1);
}

void requireHost(const QString& host) {
  if (!isHostArgument(host))
    throw std::runtime_error("Host inválido.");
}

std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Tool output comes in the system's local 8-bit encoding, so accented Portuguese output decodes
// correctly.
QString decoded(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
}

// The address in a trace line's token: dotted IPv4 or IPv6 (without a zone),
// once brackets and punctuation around it are gone.
QString addressIn(QString token) {
  static const QRegularExpression ipv4(
      QStringLiteral(R"(^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)"));
  while (!token.isEmpty() && QStringLiteral("([<,;").contains(token.front()))
    token.remove(0, 1);
  while (!token.isEmpty() && QStringLiteral(")]>,;").contains(token.back()))
    token.chop(1);
  if (ipv4.match(token).hasMatch())
    return token;
  // Words and times have no ':' and are not addresses; over 64 characters is too long for any IPv6
  // text.
  if (!token.contains(u':') || token.size() > 64)
    return {};
  QHostAddress a;
  if (!a.setAddress(token) || a.protocol() != QAbstractSocket::IPv6Protocol)
    return {};
  // The zone is dropped so the result passes isHostArgument and can be pinged later.
  a.setScopeId(QString());
  return a.toString();
}

QVariantMap finding(const QString& severity, const QString& title, const QString& tip) {
  return {{"severity", severity}, {"title", title}, {"tip", tip}};
}

} // namespace

// With replies 20, 30 and 25 of 10 sent: recv 3, loss 70, min 20, max 30, avg 25, jitter (10 + 5)
// / 2 = 7.5.
QVariantMap pingStats(int sent, const std::vector<double>& replyMs) {
  const int recv = int(replyMs.size());
  // Raising sent to recv keeps loss from going negative.
  sent = std::max(sent, recv);
  QVariantMap s{{"sent", sent}, {"recv", recv}};
  // Returning here also covers sent 0, so the loss division below never divides by zero.
  if (recv == 0) {
    s["loss"] = 100.0;
    for (const char* key : {"min", "avg", "max", "jitter"})
      s[key] = QVariant();
    return s;
  }
  s["loss"] = double(sent - recv) * 100.0 / double(sent);
  double sum = 0, jitter = 0;
  for (std::size_t i = 0; i < replyMs.size(); ++i) {
    sum += replyMs[i];
    if (i > 0)
      jitter += std::abs(replyMs[i] - replyMs[i - 1]);
  }
  s["min"] = *std::min_element(replyMs.begin(), replyMs.end());
  s["max"] = *std::max_element(replyMs.begin(), replyMs.end());
  s["avg"] = sum / recv;
  s["jitter"] = recv > 1 ? jitter / (recv - 1) : 0.0;
  return s;
}

// Capture 1 is '=' or '<', capture 2 the number; a decimal comma is read as a point, so
// "tempo=12,5ms" gives 12.5 and "time<1ms" gives 0.5.
std::vector<double> parsePingReplies(const QString& output) {
  static const QRegularExpression reply(
      QStringLiteral(R"((?:time|tempo|zeit|tiempo)\s*([=<])\s*([\d.,]+)\s*ms)"),
      QRegularExpression::CaseInsensitiveOption);
  std::vector<double> times;
  for (const QStringView line : QStringView(output).split(u'\n')) {
    if (line.contains(QLatin1String("(DUP!)")))
      continue; // a copy of a reply already counted
    auto it = reply.globalMatch(line);
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      bool ok = false;
      const double ms = m.captured(2).replace(u',', u'.').toDouble(&ok);
      // A number such as "1.234,5" becomes "1.234.5" and fails to parse; negative or huge values
      // are dropped too.
      if (!ok || !std::isfinite(ms) || ms < 0 || ms >= kMaxReplyMs)
        continue;
      // Windows says "<1ms" for anything below a millisecond: half of it
      // stands for that; a measured time is kept as measured.
      times.push_back(m.captured(1) == u"<" ? ms / 2 : ms);
    }
  }
  return times;
}

// Hops are positional: index i holds hop i + 1, and a silent hop ("3  * * *") stays as an empty
// string so later hops keep their place.
QStringList parseTraceHops(const QString& output) {
  // "1  10.0.0.1 ..." (tracert, traceroute), "1:  10.0.0.1 ..." (tracepath);
  // tracepath's "1?: [LOCALHOST]" describes this machine, not a hop.
  static const QRegularExpression hopLine(QStringLiteral(R"(^(\d{1,3})(\?)?:?\s+(.*)$)"));
  QStringList hops;
  for (const QStringView raw : QStringView(output).split(u'\n')) {
    const QRegularExpressionMatch m = hopLine.match(raw.trimmed());
    if (!m.hasMatch() || m.hasCaptured(2))
      continue;
    const int n = m.captured(1).toInt();
    QString address;
    const QStringList tokens =
        m.captured(3).split(QRegularExpression(QStringLiteral(R"(\s+)")), Qt::SkipEmptyParts);
    // The last address-like token on the line wins.
    for (const QString& token : tokens)
      if (const QString a = addressIn(token); !a.isEmpty())
        address = a;
    // A line whose number does not follow the last kept hop, or repeat it, is ignored, so a gap in
    // numbering stops collecting.
    if (n == hops.size() + 1)
      hops << address;
    else if (n == hops.size() && n > 0 && hops.last().isEmpty())
      hops.last() = address; // tracepath: a later probe of the same hop answered
  }
  while (!hops.isEmpty() && hops.last().isEmpty())
    hops.removeLast();
  return hops;
}

bool isHostArgument(const QString& host) {
  // 253 is the longest DNS name; a leading '-' would make the tool read the host as an option.
  if (host.isEmpty() || host.size() > 253 || host.front() == u'-')
    return false;
  for (const QChar c : host) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                    u == '-' || u == ':';
    if (!ok)
      return false;
  }
  // "::1" passes, while "a:b" passes the character check but is refused here.
  if (host.contains(u':')) {
    QHostAddress a;
    return a.setAddress(host) && a.protocol() == QAbstractSocket::IPv6Protocol;
  }
  return true;
}

QVariantMap ping(const QString& host, int count, int timeoutSeconds) {
  requireHost(host);
  // Capture wait is (timeout + 1) × count seconds plus 5 s: count 8, timeout 1 gives 21000 ms.
  count = std::clamp(count, 1, 1000);
  timeoutSeconds = std::clamp(timeoutSeconds, 1, 60);
  const auto run = os::runCaptured(argv("ping", os::pingArguments(host.toStdString(), count, timeoutSeconds)),
                                   (timeoutSeconds + 1) * count * 1000 + 5000);
  std::vector<double> replies = parsePingReplies(decoded(run.out));
  // Extra matches beyond the requested count are cut so recv never exceeds sent.
  if (replies.size() > std::size_t(count))
    replies.resize(std::size_t(count));
  return pingStats(count, replies);
}

QVariantMap tcpPing(const QString& host, quint16 port, int attempts) {
  requireHost(host);
  // Zero attempts gives loss 100 with no times.
  attempts = std::clamp(attempts, 0, 1000);
  QHostAddress address;
  // A literal address is used as is; otherwise the first looked-up address, and a failed lookup
  // counts every attempt as lost.
  if (!address.setAddress(host)) {
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
      return pingStats(attempts, {});
    address = info.addresses().constFirst();
  }
  std::vector<double> replies;
  for (int i = 0; i < attempts; ++i) {
    // A new socket per attempt; abort below closes it so each connect is timed from scratch.
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy); // the path itself is measured
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(address, port);
    if (socket.waitForConnected(kTcpAttemptMs))
      replies.push_back(double(clock.nsecsElapsed()) / 1e6);
    socket.abort();
  }
  return pingStats(attempts, replies);
}

QStringList traceRoute(const QString& host, int maxHops) {
  requireHost(host);
  maxHops = std::clamp(maxHops, 1, 64);
  const std::string program = os::traceProgram();
  const auto run =
      os::runCaptured(argv(program, os::traceArguments(host.toStdString(), maxHops, program)), kTraceWaitMs);
  QStringList hops = parseTraceHops(decoded(run.out));
  // The tool may print more lines than the hop limit asked.
  if (hops.size() > maxHops)
    hops = hops.mid(0, maxHops);
  return hops;
}

QVariantMap scanAnalysis(const QVariantMap& scan) {
  // Each "bad" finding costs 25 and each "warn" 10; the score is floored at 0.
  int score = 100;
  QString verdict = QStringLiteral("unknown");
  QVariantList findings;
  const auto add = [&](const QString& severity, const QString& title, const QString& tip) {
    findings << finding(severity, title, tip);
    score -= severity == QLatin1String("bad") ? 25 : 10;
  };
  const bool wifi = scan.value("wifi").toBool();
  const QString link = wifi ? QStringLiteral("Wi-Fi") : QStringLiteral("rede local");

  if (scan.contains("gateway")) {
    const QVariantMap g = scan.value("gateway").toMap();
    const auto avg = number(g.value("avg"));
    if (!avg) {
      verdict = "local";
      add("bad", "O roteador não respondeu", "Verifique o cabo/Wi-Fi e reinicie o roteador.");
    } else {
      // Without a loss figure the router counts as lossless, but an internet target without one
      // counts as fully lost below.
      const double loss = number(g.value("loss")).value_or(0);
      const double jitter = number(g.value("jitter")).value_or(0);
      // Router at 20 ms with no loss: 20 > 15, so verdict "local" and a warn, score 90.
      if (loss > 1 || jitter > 8 || *avg > 15) {
        verdict = "local";
        add(loss >= 5 ? "bad" : "warn",
            QStringLiteral("%1 instável (roteador: %2 ms, perda %3%)")
                .arg(link, general(*avg), general(loss)),
            wifi ? QStringLiteral("Nenhum relay resolve isso — jogue no cabo ou perto do roteador.")
                 : QStringLiteral("Nenhum relay resolve isso — verifique cabo e roteador primeiro."));
      }
    }
  }

  if (scan.contains("internet")) {
    const QVariantMap i = scan.value("internet").toMap();
    const auto avg = number(i.value("avg"));
    const double loss = number(i.value("loss")).value_or(100);
    const double jitter = number(i.value("jitter")).value_or(0);
    if (!avg || loss >= 100) {
      // Nothing answers past the router: no route to optimise.
      if (verdict == QLatin1String("unknown"))
        verdict = "offline";
      add("bad", QStringLiteral("Sem internet: nenhuma resposta além do roteador"),
          QStringLiteral("Verifique o modem e a operadora — sem internet, nenhum relay ajuda."));
    } else {
      QString status = "good";
      if (loss >= 20)
        status = "bad";
      else if (loss > 2 || *avg > 120 || jitter > 30)
        status = "warn";
      if (verdict == QLatin1String("unknown"))
        verdict = loss <= 1 && jitter <= 12 && *avg <= 150 ? "healthy" : "routing";
      if (status != QLatin1String("good"))
        add(status, QStringLiteral("Internet com %1% de perda e %2 ms").arg(general(loss), general(*avg)),
            verdict == QLatin1String("routing")
                ? QStringLiteral(
                      "Perda instável além do roteador — é exatamente o que a otimização de rota resolve.")
                : QStringLiteral(
                      "Teste sem downloads/streaming ativos; se persistir, contate sua operadora."));
    }
  }

  if (scan.contains("dns")) {
    const auto median = number(scan.value("dns").toMap().value("median_ms"));
    // Shown truncated: 75.8 ms prints as "75".
    if (median && *median > 60)
      add("warn", QStringLiteral("DNS lento (%1 ms)").arg(qint64(*median)),
          "Use o Otimizador de DNS na aba Performance.");
    // Not even the fastest resolver answered: names do not resolve at all.
    // With the internet up that is the problem to name first.
    if (!median) {
      // "nodns" replaces "healthy" or "routing" but not a local or offline verdict.
      if (verdict != QLatin1String("local") && verdict != QLatin1String("offline"))
        verdict = "nodns";
      add("bad", "Nenhum servidor DNS respondeu",
          "Sem DNS os sites e jogos não encontram os servidores — reinicie o roteador ou use o Otimizador de "
          "DNS na aba Performance.");
    }
  }

  const QVariantList servers = scan.value("servers").toList();
  if (!servers.isEmpty()) {
    std::optional<double> best;
    // Only the fastest server matters; silent servers are skipped.
    for (const QVariant& server : servers)
      if (const auto avg = number(server.toMap().value("avg")))
        best = best ? std::min(*best, *avg) : *avg;
    if (!best)
      add("bad", "Nenhum servidor Tidewell respondeu",
          "Verifique firewall/antivírus e se a porta UDP do relay está liberada.");
    else if (*best > 150)
      add("warn", "Servidores Tidewell distantes", "Escolha uma região mais próxima.");
  }

  if (findings.isEmpty())
    findings << finding("good", "Conexão saudável", "Nenhum problema detectado.");
  if (verdict == QLatin1String("unknown"))
    verdict = "healthy";
  return {{"score", std::max(score, 0)}, {"findings", findings}, {"verdict", verdict}, {"wifi", wifi}};
}

QVariantMap runScanStages(const ScanTargets& targets, const QList<ScanServer>& servers,
                          const ScanProgress& progress, const DnsStage& dnsStage, bool wifi) {
  // Wraps the optional callback so an empty std::function is never called.
  const auto report = [&](double fraction, const QString& label) {
    if (progress)
      progress(fraction, label);
  };
  QVariantMap scan;

  report(0.1, QStringLiteral("Rede local"));
  const QStringList route =
      isHostArgument(targets.internet) ? traceRoute(targets.internet, 3) : QStringList();
  const auto router =
      std::find_if(route.begin(), route.end(), [](const QString& hop) { return !hop.isEmpty(); });
  if (router != route.end())
    scan["gateway"] = ping(*router, 8, 1);

  report(0.4, QStringLiteral("Internet"));
  scan["internet"] = isHostArgument(targets.internet) ? ping(targets.internet, 10, 1) : pingStats(10, {});

  report(0.6, QStringLiteral("DNS"));
  if (dnsStage) {
    const QVariantMap fastest = dnsStage();
    if (!fastest.isEmpty())
      scan["dns"] = fastest;
  }

  report(0.8, QStringLiteral("Servidores"));
  QVariantList measured;
  for (const ScanServer& server : servers) {
    // Checking first keeps a bad server host from throwing out of the whole scan; it counts as six
    // pings unanswered.
    QVariantMap stats = isHostArgument(server.host) ? ping(server.host, 6, 1) : pingStats(6, {});
    stats["name"] = server.name;
    measured << stats;
  }
  scan["servers"] = measured;

  // Stored only when true; the analysis reads a missing key as false.
  if (wifi)
    scan["wifi"] = true;
  // Computed before the "analysis" key exists, so it sees only the measurements.
  scan["analysis"] = scanAnalysis(scan);
  report(1.0, QStringLiteral("Concluído"));
  return scan;
}

} // namespace tw::diag
