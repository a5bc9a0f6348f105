// The diagnostics' parsers, statistics and analysis on real outputs of each
// tool, and the tools themselves run against stand-in programs on the PATH
// (what reaches their command line, and what happens when they are missing).
#include "tidewell/diag/netdiag.h"
#include "tidewell/os/pingtool.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace tw::diag;

namespace {

using Times = std::vector<double>;

// Checks the network diagnostics: parsing of ping, tracert, traceroute and tracepath output in
// several languages, the ping statistics, the scan analysis's findings, score and verdict, and the
// validation of host arguments. The tool tests put shell scripts named ping, traceroute and so on
// in m_bin, and point PATH at that folder, either ahead of the saved PATH or alone. Each script
// records its arguments and prints canned output, so a test can check both the exact command line
// and the parsed result. initTestCase saves PATH before any test changes it, and cleanup restores
// it and deletes every script after each test so none leaks into the next. The helpers at the top
// build statistics maps for the analysis rows.
QVariantMap stats(int sent, const Times& times) {
  return pingStats(sent, times);
}

// Ping statistics as the tools produce them, for the analysis table.
QVariantMap answered(double avg, double loss = 0, double jitter = 1) {
  // Ten of ten received, with min, avg and max equal, so only avg, loss and jitter vary between
  // rows; loss is set directly and is not made to agree with recv.
  return {{"sent", 10}, {"recv", 10}, {"loss", loss},    {"min", avg},
          {"avg", avg}, {"max", avg}, {"jitter", jitter}};
}

QVariantMap silent() {
  // Eight sent and none answered: as in the "no reply" statistics row, loss is 100 and min, avg,
  // max and jitter are null.
  return stats(8, {});
}

} // namespace

class TstNetdiag : public QObject {
  Q_OBJECT

  QTemporaryDir m_bin; // stand-in tools
  // PATH as it was at start, restored by cleanup.
  QByteArray m_path;

  // A stand-in for `name` that records its arguments (one a line) in
  // name.args and prints `output`.
  void fakeTool(const QString& name, const QByteArray& output) {
    // The canned output goes to name.out beside the script, and the script finds it through $0, so
    // it works whatever PATH is.
    QFile out(m_bin.filePath(name + ".out"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(output);
    out.close();
    QFile script(m_bin.filePath(name));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // printf '%s\n' "$@" writes each argument on its own line into $0.args, replacing the file on
    // each run, then the canned output is printed.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n/bin/cat \"$0.out\"\n");
    script.close();
    // Owner execute permission lets the script be run as a program.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // Returns an empty list when the tool never ran, since no .args file exists; SkipEmptyParts
  // drops the piece after the final newline.
  QStringList argsOf(const QString& name) {
    QFile f(m_bin.filePath(name + ".args"));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

private slots:
  void initTestCase() {
    QVERIFY(m_bin.isValid());
    // Saved once, before any test changes PATH.
    m_path = qgetenv("PATH");
  }
  // Runs after each test: restores PATH and deletes every file in m_bin, so the next test starts
  // with no fake tools.
  void cleanup() {
    qputenv("PATH", m_path);
    for (const QString& f : QDir(m_bin.path()).entryList(QDir::Files))
      QFile::remove(m_bin.filePath(f));
  }

  // Times are in milliseconds, in reply order. "<1ms" reads as 0.5, and a decimal comma as in
  // "1,5ms" reads as 1.5. Timeouts, unreachable lines and summary lines add nothing, and the
  // localized words time, tempo, Zeit and tiempo are all read.
  void pingReplies_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<Times>("times");
    QTest::newRow("windows english") << "\r\nPinging 1.1.1.1 with 32 bytes of data:\r\n"
                                        "Reply from 1.1.1.1: bytes=32 time=12ms TTL=57\r\n"
                                        "Reply from 1.1.1.1: bytes=32 time<1ms TTL=57\r\n"
                                        "Request timed out.\r\n"
                                        "Reply from 1.1.1.1: bytes=32 time=14ms TTL=57\r\n\r\n"
                                        "Ping statistics for 1.1.1.1:\r\n"
                                        "    Packets: Sent = 4, Received = 3, Lost = 1 (25% loss),\r\n"
                                        "Approximate round trip times in milli-seconds:\r\n"
                                        "    Minimum = 0ms, Maximum = 14ms, Average = 8ms\r\n"
                                     << Times{12, 0.5, 14};
    QTest::newRow("windows portuguese")
        << QString::fromUtf8("\r\nDisparando 1.1.1.1 com 32 bytes de dados:\r\n"
                             "Resposta de 1.1.1.1: bytes=32 tempo=12ms TTL=57\r\n"
                             "Esgotado o tempo limite do pedido.\r\n"
                             "Resposta de 1.1.1.1: bytes=32 tempo=1,5ms TTL=57\r\n"
                             "Resposta de 1.1.1.1: bytes=32 tempo<1ms TTL=57\r\n\r\n"
                             "Estatísticas do Ping para 1.1.1.1:\r\n"
                             "    Pacotes: Enviados = 4, Recebidos = 3, Perdidos = 1 (25% de perda),\r\n"
                             "Aproximar um número redondo de vezes em milissegundos:\r\n"
                             "    Mínimo = 1ms, Máximo = 12ms, Média = 4ms\r\n")
        << Times{12, 1.5, 0.5};
    QTest::newRow("windows german") << QString::fromUtf8(
                                           "Ping wird ausgeführt für 1.1.1.1 mit 32 Bytes Daten:\r\n"
                                           "Antwort von 1.1.1.1: Bytes=32 Zeit=13ms TTL=57\r\n"
                                           "Zeitüberschreitung der Anforderung.\r\n")
                                    << Times{13};
    QTest::newRow("windows spanish") << QString::fromUtf8(
                                            "Haciendo ping a 1.1.1.1 con 32 bytes de datos:\r\n"
                                            "Respuesta desde 1.1.1.1: bytes=32 tiempo=11ms TTL=57\r\n"
                                            "Tiempo de espera agotado para esta solicitud.\r\n")
                                     << Times{11};
    QTest::newRow("windows unreachable") << "Reply from 192.168.0.1: Destination host unreachable.\r\n"
                                            "General failure.\r\n"
                                         << Times{};
    // Three times, not four: the (DUP!) line repeats icmp_seq=2 and is skipped, the unreachable
    // seq 3 adds nothing, and a 1234 ms reply still counts.
    QTest::newRow("linux iputils")
        << "PING 198.51.100.10 (198.51.100.10) 56(84) bytes of data.\n"
           "64 bytes from 198.51.100.10: icmp_seq=1 ttl=63 time=12.3 ms\n"
           "64 bytes from 198.51.100.10: icmp_seq=2 ttl=63 time=0.115 ms\n"
           "64 bytes from 198.51.100.10: icmp_seq=2 ttl=63 time=0.120 ms (DUP!)\n"
           "From 10.77.1.1 icmp_seq=3 Destination Host Unreachable\n"
           "64 bytes from 198.51.100.10: icmp_seq=4 ttl=63 time=1234 ms\n\n"
           "--- 198.51.100.10 ping statistics ---\n"
           "4 packets transmitted, 3 received, +1 duplicates, +1 errors, 25% packet "
           "loss, time 405ms\n"
           "rtt min/avg/max/mdev = 0.115/415.8/1234/0.047 ms\n"
        << Times{12.3, 0.115, 1234};
    QTest::newRow("linux ipv6") << "PING fd77::1(fd77::1) 56 data bytes\n"
                                   "64 bytes from fd77::1: icmp_seq=1 ttl=64 time=2.37 ms\n"
                                << Times{2.37};
    QTest::newRow("linux no reply") << "PING 198.51.100.99 (198.51.100.99) 56(84) bytes of data.\n\n"
                                       "--- 198.51.100.99 ping statistics ---\n"
                                       "2 packets transmitted, 0 received, 100% packet loss, time 201ms\n"
                                    << Times{};
    // Malformed, out-of-range, non-ASCII-digit, negative and nan times are all refused, as is a
    // time with no digits.
    QTest::newRow("garbage numbers") << QString::fromUtf8(
                                            "time=1.2.3ms time=,ms time=99999999999999999999ms\n"
                                            "time=١٢ms tempo=ms time=-5ms time=nan ms\n")
                                     << Times{};
    QTest::newRow("empty") << QString() << Times{};
  }
  void pingReplies() {
    QFETCH(QString, output);
    QFETCH(Times, times);
    QCOMPARE(parsePingReplies(output), times);
  }

  // The result has one slot per hop, in order, with "" for a hop that did not answer; silent hops
  // at the end are dropped. The Portuguese row keeps only hop 1 because hops 2 and 3 are silent.
  void traceHops_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("hops");
    QTest::newRow("tracert english") << "\r\nTracing route to 1.1.1.1 over a maximum of 20 hops\r\n\r\n"
                                        "  1    <1 ms    <1 ms    <1 ms  192.168.0.1 \r\n"
                                        "  2     *        *        *     Request timed out.\r\n"
                                        "  3    11 ms    10 ms    12 ms  100.64.0.1 \r\n"
                                        "  4    12 ms    12 ms    11 ms  1.1.1.1 \r\n\r\n"
                                        "Trace complete.\r\n"
                                     << QStringList{"192.168.0.1", "", "100.64.0.1", "1.1.1.1"};
    QTest::newRow("tracert portuguese")
        << QString::fromUtf8("\r\nRastreando a rota para 1.1.1.1 com no máximo 3 saltos\r\n\r\n"
                             "  1     1 ms    <1 ms    <1 ms  192.168.15.1 \r\n"
                             "  2     *        *        *     Esgotado o tempo limite do pedido.\r\n"
                             "  3     *        *        *     Esgotado o tempo limite do pedido.\r\n\r\n"
                             "Rastreamento concluído.\r\n")
        << QStringList{"192.168.15.1"};
    // A "reports: Destination host unreachable" line still gives its address as the hop.
    QTest::newRow("tracert unreachable") << "  1    <1 ms    <1 ms    <1 ms  192.168.0.1 \r\n"
                                            "  2  10.0.0.1  reports: Destination host unreachable.\r\n"
                                         << QStringList{"192.168.0.1", "10.0.0.1"};
    // The zone suffix %12 is cut off, and 2001:db8:0:0::1 comes back in the compressed form
    // 2001:db8::1.
    QTest::newRow("tracert ipv6") << "Tracing route to 2606:4700:4700::1111 over a maximum of 3 hops\r\n\r\n"
                                     "  1    <1 ms    <1 ms    <1 ms  fe80::1%12 \r\n"
                                     "  2     5 ms     4 ms     4 ms  2001:db8:0:0::1 \r\n"
                                  << QStringList{"fe80::1", "2001:db8::1"};
    QTest::newRow("traceroute")
        << "traceroute to 198.51.100.10 (198.51.100.10), 5 hops max, 60 byte packets\n"
           " 1  10.77.1.1  0.178 ms\n"
           " 2  198.51.100.10  0.022 ms\n"
        << QStringList{"10.77.1.1", "198.51.100.10"};
    QTest::newRow("traceroute silent hop")
        << "traceroute to 198.51.100.10 (198.51.100.10), 5 hops max, 60 byte "
           "packets\n 1  *\n 2  198.51.100.10  0.010 ms\n"
        << QStringList{"", "198.51.100.10"};
    QTest::newRow("traceroute nothing") << "traceroute to 198.51.100.99 (198.51.100.99), 3 hops max, 60 byte "
                                           "packets\n 1  *\n 2  *\n 3  *\n"
                                        << QStringList{};
    // Trailing flags such as !H do not stop the address from being read.
    QTest::newRow("traceroute flags") << " 1  10.77.1.1  0.178 ms\n 2  10.77.9.1  0.3 ms !H\n"
                                      << QStringList{"10.77.1.1", "10.77.9.1"};
    // The [LOCALHOST] probe line and the Resume summary are ignored, and a repeated hop number
    // does not add a slot.
    QTest::newRow("tracepath")
        << " 1?: [LOCALHOST]                      pmtu 1500\n"
           " 1:  10.77.1.1                                             0.035ms \n"
           " 1:  10.77.1.1                                             0.004ms \n"
           " 2:  198.51.100.10                                         0.009ms reached\n"
           "     Resume: pmtu 1500 hops 2 back 2 \n"
        << QStringList{"10.77.1.1", "198.51.100.10"};
    QTest::newRow("tracepath no reply")
        << " 1?: [LOCALHOST]                      pmtu 1500\n"
           " 1:  no reply\n"
           " 2:  198.51.100.10                                         0.108ms "
           "reached\n     Resume: pmtu 1500 hops 2 back 2 \n"
        << QStringList{"", "198.51.100.10"};
    QTest::newRow("tracepath late answer") << " 1?: [LOCALHOST]   pmtu 1500\n 1:  no reply\n"
                                              " 1:  10.77.1.1    0.2ms\n 2:  no reply\n"
                                           << QStringList{"10.77.1.1"};
    QTest::newRow("tracepath ipv6")
        << " 1?: [LOCALHOST]                        0.013ms pmtu 1500\n"
           " 1:  fd77::1                                               0.031ms reached\n"
           " 1:  fd77::1                                               0.005ms reached\n"
           "     Resume: pmtu 1500 hops 1 back 1 \n"
        << QStringList{"fd77::1"};
    QTest::newRow("hops out of order") << " 1  10.0.0.1\n 3  10.0.0.3\n 2  10.0.0.2\n 2  10.0.0.9\n"
                                       << QStringList{"10.0.0.1", "10.0.0.2"};
    QTest::newRow("not addresses")
        << " 1  999.1.1.1 1.2.3 01.2.3.4.5 ::: fe80::zz\n 2  ;rm$(id) 10.0.0.2 `x`\n"
        << QStringList{"", "10.0.0.2"};
    QTest::newRow("empty") << QString() << QStringList{};
  }
  void traceHops() {
    QFETCH(QString, output);
    QFETCH(QStringList, hops);
    QCOMPARE(parseTraceHops(output), hops);
  }

  // loss is (sent − recv) / sent × 100, so 4 sent and 1 received give 75. jitter fits the mean
  // absolute difference of consecutive replies: for 10, 14, 12 that is (4 + 2) / 2 = 3. With no
  // replies, min, avg, max and jitter are null and loss is 100, even when nothing was sent.
  void statistics_data() {
    QTest::addColumn<int>("sent");
    QTest::addColumn<Times>("times");
    QTest::addColumn<QVariantMap>("expected");
    const QVariant null;
    QTest::newRow("three replies") << 3 << Times{10, 14, 12}
                                   << QVariantMap{{"sent", 3},   {"recv", 3},   {"loss", 0.0},  {"min", 10.0},
                                                  {"avg", 12.0}, {"max", 14.0}, {"jitter", 3.0}};
    QTest::newRow("one reply") << 4 << Times{5}
                               << QVariantMap{{"sent", 4},  {"recv", 1},  {"loss", 75.0}, {"min", 5.0},
                                              {"avg", 5.0}, {"max", 5.0}, {"jitter", 0.0}};
    QTest::newRow("half lost") << 4 << Times{10, 20}
                               << QVariantMap{{"sent", 4},   {"recv", 2},   {"loss", 50.0},  {"min", 10.0},
                                              {"avg", 15.0}, {"max", 20.0}, {"jitter", 10.0}};
    QTest::newRow("no reply") << 8 << Times{}
                              << QVariantMap{{"sent", 8},   {"recv", 0},   {"loss", 100.0}, {"min", null},
                                             {"avg", null}, {"max", null}, {"jitter", null}};
    QTest::newRow("nothing sent") << 0 << Times{}
                                  << QVariantMap{{"sent", 0},   {"recv", 0},   {"loss", 100.0}, {"min", null},
                                                 {"avg", null}, {"max", null}, {"jitter", null}};
    // More replies than sent raises sent to 3, so loss stays 0 rather than going negative.
    QTest::newRow("more replies than sent")
        << 2 << Times{1, 2, 3} << QVariantMap{{"sent", 3},  {"recv", 3},  {"loss", 0.0},  {"min", 1.0},
                                              {"avg", 2.0}, {"max", 3.0}, {"jitter", 1.0}};
  }
  void statistics() {
    QFETCH(int, sent);
    QFETCH(Times, times);
    QFETCH(QVariantMap, expected);
    const QVariantMap s = stats(sent, times);
    // The key sets must match exactly, so a missing or extra key fails.
    QCOMPARE(s.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
      // Null is checked on its own because a null QVariant converts to 0.0 and would compare equal
      // to a real zero.
      QCOMPARE(s[it.key()].isNull(), it.value().isNull());
      if (!it.value().isNull())
        QCOMPARE(s[it.key()].toDouble(), it.value().toDouble());
    }
  }

  // The score fits 100 minus 10 per "warn" finding and 25 per "bad" one: one warn and three bad
  // give 100 − 10 − 75 = 15. With no problem the single finding is "good" and the score is 100.
  // Numbers in titles use a decimal comma with at most one decimal place, as in 3,5 ms and 33,3%
  // for 100/3.
  void analysis_data() {
    QTest::addColumn<QVariantMap>("scan");
    QTest::addColumn<int>("score");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("severities");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("tips");
    const QString wifiTip = "Nenhum relay resolve isso — jogue no cabo ou perto do roteador.";
    const QString cableTip = "Nenhum relay resolve isso — verifique cabo e roteador primeiro.";
    const QString routeTip =
        "Perda instável além do roteador — é exatamente o que a otimização de rota resolve.";
    const QString ispTip = "Teste sem downloads/streaming ativos; se persistir, contate sua operadora.";
    const QString offlineTip = "Verifique o modem e a operadora — sem internet, nenhum relay ajuda.";
    const QString noDnsTip =
        "Sem DNS os sites e jogos não encontram os servidores — reinicie o roteador ou use "
        "o Otimizador de DNS na aba Performance.";
    // A server entry needs only name and avg here; at 30 ms it counts as near.
    const QVariantList near{QVariantMap{{"name", "Lab"}, {"avg", 30.0}}};

    QTest::newRow("all fine") << QVariantMap{{"gateway", answered(2)},
                                             {"internet", answered(20)},
                                             {"dns", QVariantMap{{"median_ms", 12.0}}},
                                             {"servers", near}}
                              << 100 << "healthy" << QStringList{"good"} << QStringList{"Conexão saudável"}
                              << QStringList{"Nenhum problema detectado."};
    QTest::newRow("nothing measured")
        << QVariantMap{} << 100 << "healthy" << QStringList{"good"} << QStringList{"Conexão saudável"}
        << QStringList{"Nenhum problema detectado."};
    // A 20 ms router on Wi-Fi is a warning whose tip follows the wifi flag; the same kind of
    // router problem on cable gets the cable tip.
    QTest::newRow("slow router on wi-fi")
        << QVariantMap{{"gateway", answered(20, 0, 2)}, {"internet", answered(25)}, {"wifi", true}} << 90
        << "local" << QStringList{"warn"} << QStringList{"Wi-Fi instável (roteador: 20 ms, perda 0%)"}
        << QStringList{wifiTip};
    QTest::newRow("lossy router on cable")
        << QVariantMap{{"gateway", answered(3.5, 6)}, {"internet", answered(25)}} << 75 << "local"
        << QStringList{"bad"} << QStringList{"rede local instável (roteador: 3,5 ms, perda 6%)"}
        << QStringList{cableTip};
    // Loss of 100/3 prints as 33,3%, and router trouble makes the verdict "local" even with no
    // internet figures.
    QTest::newRow("router jitter, loss in thirds")
        << QVariantMap{{"gateway", answered(4, 100.0 / 3, 9)}} << 75 << "local" << QStringList{"bad"}
        << QStringList{"rede local instável (roteador: 4 ms, perda 33,3%)"} << QStringList{cableTip};
    QTest::newRow("router silent, internet too")
        << QVariantMap{{"gateway", silent()}, {"internet", stats(10, {})}} << 50 << "local"
        << QStringList{"bad", "bad"}
        << QStringList{"O roteador não respondeu", "Sem internet: nenhuma resposta além do roteador"}
        << QStringList{"Verifique o cabo/Wi-Fi e reinicie o roteador.", offlineTip};
    // Statistics read from JSON, with nulls, a whole-number loss and no min or max, must be
    // handled like silent().
    QTest::newRow("router silent, read from json")
        << QJsonDocument::fromJson(R"({"gateway":{"sent":8,"recv":0,"loss":100,"avg":null,"jitter":null}})")
               .toVariant()
               .toMap()
        << 75 << "local" << QStringList{"bad"} << QStringList{"O roteador não respondeu"}
        << QStringList{"Verifique o cabo/Wi-Fi e reinicie o roteador."};
    // Loss past a router that answers well points to routing: 25% loss is "bad", while 3% in the
    // next row is only "warn".
    QTest::newRow("internet loss past a fine router")
        << QVariantMap{{"gateway", answered(2)}, {"internet", answered(30, 25)}} << 75 << "routing"
        << QStringList{"bad"} << QStringList{"Internet com 25% de perda e 30 ms"} << QStringList{routeTip};
    QTest::newRow("internet slightly lossy")
        << QVariantMap{{"internet", answered(40, 3)}} << 90 << "routing" << QStringList{"warn"}
        << QStringList{"Internet com 3% de perda e 40 ms"} << QStringList{routeTip};
    // A lossless internet at 130,5 ms is a warning that keeps the verdict "healthy".
    QTest::newRow("internet slow but steady")
        << QVariantMap{{"internet", answered(130.5)}} << 90 << "healthy" << QStringList{"warn"}
        << QStringList{"Internet com 0% de perda e 130,5 ms"} << QStringList{ispTip};
    // Jitter of 20 ms alone changes the verdict to "routing", without adding a finding or costing
    // score.
    QTest::newRow("internet jittery")
        << QVariantMap{{"internet", answered(40, 0, 20)}} << 100 << "routing" << QStringList{"good"}
        << QStringList{"Conexão saudável"} << QStringList{"Nenhum problema detectado."};
    // 75.9 ms is shown as 75 ms, cut rather than rounded.
    QTest::newRow("slow dns") << QVariantMap{{"dns", QVariantMap{{"median_ms", 75.9}}}} << 90 << "healthy"
                              << QStringList{"warn"} << QStringList{"DNS lento (75 ms)"}
                              << QStringList{"Use o Otimizador de DNS na aba Performance."};
    // A null median means no DNS server answered: one "bad" finding and verdict "nodns".
    QTest::newRow("dns without answers")
        << QVariantMap{{"gateway", answered(2)},
                       {"internet", answered(20)},
                       {"dns", QVariantMap{{"median_ms", QVariant()}}}}
        << 75 << "nodns" << QStringList{"bad"} << QStringList{"Nenhum servidor DNS respondeu"}
        << QStringList{noDnsTip};
    // Nothing past a router that answers: no internet, whatever else the
    // scan saw (the relays cannot answer either), and never a negative time.
    QTest::newRow("internet silent past a fine router")
        << QVariantMap{{"gateway", answered(2)},
                       {"internet", stats(10, {})},
                       {"dns", QVariantMap{{"median_ms", QVariant()}}},
                       {"servers", QVariantList{silent()}}}
        << 25 << "offline" << QStringList{"bad", "bad", "bad"}
        << QStringList{"Sem internet: nenhuma resposta além do roteador", "Nenhum servidor DNS respondeu",
                       "Nenhum servidor Tidewell respondeu"}
        << QStringList{offlineTip, noDnsTip,
                       "Verifique firewall/antivírus e se a porta UDP do relay está liberada."};
    // An empty server list means there are no servers to judge, not a failure.
    QTest::newRow("no directory") << QVariantMap{{"servers", QVariantList{}}} << 100 << "healthy"
                                  << QStringList{"good"} << QStringList{"Conexão saudável"}
                                  << QStringList{"Nenhum problema detectado."};
    // Several silent servers still give a single finding.
    QTest::newRow("no server answered")
        << QVariantMap{{"servers", QVariantList{silent(), silent()}}} << 75 << "healthy" << QStringList{"bad"}
        << QStringList{"Nenhum servidor Tidewell respondeu"}
        << QStringList{"Verifique firewall/antivírus e se a porta UDP do relay está liberada."};
    // Silent servers are skipped and the fastest answering one decides: 151 ms is too far, while
    // in the next row 150 ms is near enough.
    QTest::newRow("servers far away")
        << QVariantMap{{"servers", QVariantList{silent(), answered(180), answered(151)}}} << 90 << "healthy"
        << QStringList{"warn"} << QStringList{"Servidores Tidewell distantes"}
        << QStringList{"Escolha uma região mais próxima."};
    QTest::newRow("one server near enough")
        << QVariantMap{{"servers", QVariantList{answered(300), answered(150)}}} << 100 << "healthy"
        << QStringList{"good"} << QStringList{"Conexão saudável"}
        << QStringList{"Nenhum problema detectado."};
    // Findings come in a fixed order (router, internet, DNS, servers), and a silent router makes
    // the verdict "local" over the other failures.
    QTest::newRow("everything wrong")
        << QVariantMap{{"gateway", silent()},
                       {"internet", stats(10, {})},
                       {"dns", QVariantMap{{"median_ms", 300}}},
                       {"servers", QVariantList{silent()}}}
        << 15 << "local" << QStringList{"bad", "bad", "warn", "bad"}
        << QStringList{"O roteador não respondeu", "Sem internet: nenhuma resposta além do roteador",
                       "DNS lento (300 ms)", "Nenhum servidor Tidewell respondeu"}
        << QStringList{"Verifique o cabo/Wi-Fi e reinicie o roteador.", offlineTip,
                       "Use o Otimizador de DNS na aba Performance.",
                       "Verifique firewall/antivírus e se a porta UDP do relay está liberada."};
  }
  void analysis() {
    QFETCH(QVariantMap, scan);
    QFETCH(int, score);
    QFETCH(QString, verdict);
    QFETCH(QStringList, severities);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, tips);
    const QVariantMap a = scanAnalysis(scan);
    QStringList gotSeverities, gotTitles, gotTips;
    for (const QVariant& f : a["findings"].toList()) {
      gotSeverities << f.toMap()["severity"].toString();
      gotTitles << f.toMap()["title"].toString();
      gotTips << f.toMap()["tip"].toString();
    }
    QCOMPARE(gotTitles, titles);
    QCOMPARE(gotSeverities, severities);
    QCOMPARE(gotTips, tips);
    QCOMPARE(a["score"].toInt(), score);
    QCOMPARE(a["verdict"].toString(), verdict);
    // The analysis echoes the scan's wifi flag, which reads false when absent.
    QCOMPARE(a["wifi"].toBool(), scan.value("wifi").toBool());
  }

  // Accepted hosts are IPv4, IPv6 and plain names of up to 253 characters. Anything starting with
  // '-' is refused, as is anything holding spaces, control characters, shell or cmd
  // metacharacters, quotes, percent signs, slashes or non-ASCII characters, an IPv6 zone or a
  // port.
  void hostArguments_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("usable");
    QTest::newRow("ipv4") << "1.1.1.1" << true;
    QTest::newRow("ipv6") << "2606:4700:4700::1111" << true;
    QTest::newRow("name") << "relay-sp1.example.com" << true;
    QTest::newRow("longest name") << QString(253, 'a') << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("too long") << QString(254, 'a') << false;
    QTest::newRow("option") << "-t" << false;
    QTest::newRow("long option") << "--help" << false;
    QTest::newRow("second argument") << "1.1.1.1 -t" << false;
    QTest::newRow("command separator") << "1.1.1.1;calc" << false;
    QTest::newRow("ampersand") << "1.1.1.1&calc" << false;
    QTest::newRow("pipe") << "a|b" << false;
    QTest::newRow("substitution") << "$(id)" << false;
    QTest::newRow("backticks") << "`id`" << false;
    QTest::newRow("quotes") << "\"a\"" << false;
    QTest::newRow("percent expansion") << "%PATH%" << false;
    QTest::newRow("newline") << "a\nb" << false;
    // The explicit length keeps the embedded NUL in the string.
    QTest::newRow("nul") << QString::fromUtf16(u"a\0b", 3) << false;
    QTest::newRow("tab") << "a\tb" << false;
    QTest::newRow("slash") << "/c" << false;
    QTest::newRow("non-ascii letter") << QString::fromUtf8("exemplo.çom") << false;
    QTest::newRow("fullwidth digit") << QString::fromUtf8("１.1.1.1") << false;
    QTest::newRow("ipv6 zone") << "fe80::1%eth0" << false;
    QTest::newRow("colon, not ipv6") << "host:443" << false;
  }
  void hostArguments() {
    QFETCH(QString, host);
    QFETCH(bool, usable);
    QCOMPARE(isHostArgument(host), usable);
  }

  // A refused host reaches no tool: the stand-ins never run.
  void refusedHostsRunNothing() {
    // The fake tools come first on PATH, so any host that got past validation would run one and
    // leave a .args file behind.
    fakeTool("ping", "Reply from 1.1.1.1: bytes=32 time=5ms TTL=57\n");
    // The trace program's name comes from traceProgram under the original PATH, so whichever
    // program it picks gets a fake.
    fakeTool(QString::fromStdString(tw::os::traceProgram()), " 1  10.0.0.1  1 ms\n");
    qputenv("PATH", m_bin.path().toUtf8() + ":" + m_path);
    // Each host must be refused by ping, tcpPing and traceRoute alike with std::runtime_error
    // "Host inválido."; QFAIL marks any call that returned instead of throwing.
    for (const QString& host : {QString("-f"), QString("1.1.1.1 -l 65500"), QString("a;b"), QString()}) {
      for (const auto& tool : std::initializer_list<std::function<void()>>{
               [&] { ping(host, 4, 1); }, [&] { tcpPing(host, 443, 1); }, [&] { traceRoute(host, 3); }}) {
        try {
          tool();
          QFAIL(qPrintable("accepted " + host));
        } catch (const std::runtime_error& e) {
          QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8("Host inválido."));
        }
      }
    }
    // No .args file means neither fake ever ran.
    QVERIFY(!QFile::exists(m_bin.filePath("ping.args")));
    QVERIFY(argsOf(QString::fromStdString(tw::os::traceProgram())).isEmpty());
  }

  // The tools' command lines and how their output becomes statistics.
  void toolsThroughTheirPrograms() {
    // Four replies are printed even though only three are requested.
    fakeTool("ping", "64 bytes from 192.0.2.1: icmp_seq=1 ttl=63 time=10 ms\n"
                     "64 bytes from 192.0.2.1: icmp_seq=2 ttl=63 time=14 ms\n"
                     "64 bytes from 192.0.2.1: icmp_seq=3 ttl=63 time=12 ms\n"
                     "64 bytes from 192.0.2.1: icmp_seq=4 ttl=63 time=12 ms\n");
    fakeTool("traceroute", " 1  10.0.0.1  1 ms\n 2  *\n 3  192.0.2.1  9 ms\n 4  *\n");
    // PATH holds only m_bin, so only the fakes can run, and traceProgram picks traceroute because
    // it is present.
    qputenv("PATH", m_bin.path().toUtf8());
    QCOMPARE(tw::os::traceProgram(), std::string("traceroute"));

    const QVariantMap s = ping("192.0.2.1", 3, 2);
    // ping(host, 3, 2) becomes -c 3 and -W 2, with numeric output, a 0.2 s interval and the host
    // last.
    QCOMPARE(argsOf("ping"), (QStringList{"-n", "-c", "3", "-W", "2", "-i", "0.2", "192.0.2.1"}));
    QCOMPARE(s["sent"].toInt(), 3); // a fourth line past the count is not a reply to us
    QCOMPARE(s["recv"].toInt(), 3);
    // The first three replies, 10, 14 and 12, give avg 12 and jitter 3, as in the statistics
    // table.
    QCOMPARE(s["avg"].toDouble(), 12.0);
    QCOMPARE(s["jitter"].toDouble(), 3.0);

    QCOMPARE(traceRoute("2001:db8::1", 4), (QStringList{"10.0.0.1", "", "192.0.2.1"}));
    QCOMPARE(argsOf("traceroute"), (QStringList{"-n", "-q", "1", "-w", "1", "-m", "4", "2001:db8::1"}));
  }

  // Without traceroute, tracepath; without either tool, no replies and no hops.
  void missingTools() {
    // After cleanup m_bin is empty, so with PATH set to it no ping or trace program exists;
    // traceProgram then names tracepath.
    qputenv("PATH", m_bin.path().toUtf8());
    QCOMPARE(tw::os::traceProgram(), std::string("tracepath"));
    // traceArguments builds tracepath's list by default and tracert's when that program is named,
    // with the 5 hop limit in both.
    QCOMPARE(tw::os::traceArguments("192.0.2.1", 5),
             (std::vector<std::string>{"-n", "-m", "5", "192.0.2.1"}));
    QCOMPARE(tw::os::traceArguments("192.0.2.1", 5, "tracert"),
             (std::vector<std::string>{"-d", "-h", "5", "-w", "800", "192.0.2.1"}));
    // A missing ping throws nothing: sent stays 2, loss is 100 and avg is null. A missing trace
    // tool gives no hops.
    const QVariantMap s = ping("192.0.2.1", 2, 1);
    QCOMPARE(s["sent"].toInt(), 2);
    QCOMPARE(s["loss"].toDouble(), 100.0);
    QVERIFY(s["avg"].isNull());
    QCOMPARE(traceRoute("192.0.2.1", 3), QStringList{});

    // The scan then finds no router and a silent internet.
    QStringList labels;
    // runScanStages reports each stage's label through the callback in the order below. The server
    // named Bad, with host "x;y", is still listed with a null avg rather than aborting the scan.
    const QVariantMap scan = runScanStages({"192.0.2.1"}, {{"Lab", "192.0.2.2"}, {"Bad", "x;y"}},
                                           [&](double, const QString& label) { labels << label; });
    QCOMPARE(labels,
             (QStringList{"Rede local", "Internet", "DNS", "Servidores", QString::fromUtf8("Concluído")}));
    // With no router found there is no gateway key, and no dns or wifi key either.
    QVERIFY(!scan.contains("gateway"));
    QVERIFY(!scan.contains("dns"));
    QVERIFY(!scan.contains("wifi"));
    QCOMPARE(scan["internet"].toMap()["loss"].toDouble(), 100.0);
    const QVariantList servers = scan["servers"].toList();
    QCOMPARE(servers.size(), 2);
    QCOMPARE(servers[1].toMap()["name"].toString(), QString("Bad"));
    QVERIFY(servers[1].toMap()["avg"].isNull());
    // The analysis is stored inside the scan, and with the internet silent it says "offline".
    QCOMPARE(scan["analysis"].toMap()["verdict"].toString(), QString("offline"));
  }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstNetdiag)
#include "tst_netdiag.moc"
