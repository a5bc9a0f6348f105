// tidewell-relay: reference relay server for the Tidewell tunnel protocol.
#include "metrics.h"
#include "workers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include <arpa/inet.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// Only calls the static RelayServer::requestStop; the same handler serves SIGTERM and SIGINT.
void onSignal(int) {
  twr::RelayServer::requestStop();
}

// An IPv4 host:port.
bool parseHostPort(const QString& text, QHostAddress& host, quint16& port) {
  const qsizetype colon = text.lastIndexOf(u':');
  if (colon <= 0)
    return false;
  bool ok = false;
  const uint number = text.mid(colon + 1).toUInt(&ok);
  // Host names and IPv6 are refused, because the host must parse as an IPv4 literal. The port must
  // be a whole number up to 65535, and an empty port fails toUInt.
  host = QHostAddress(text.left(colon));
  if (!ok || number > 65535 || host.protocol() != QAbstractSocket::IPv4Protocol)
    return false;
  port = quint16(number);
  return true;
}

// Takes the same host:port text as parseHostPort and turns it into a socket address, with address
// and port in network byte order.
bool parseListen(const QString& text, sockaddr_in& out) {
  QHostAddress host;
  quint16 port = 0;
  if (!parseHostPort(text, host, port))
    return false;
  // Zeroed first so that sin_zero and every other field carry no leftover bytes.
  out = {};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(host.toIPv4Address());
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

// Each start-up error prints one prefixed line to stderr, and main returns status 2.
int fail(const char* message) {
  std::fprintf(stderr, "tidewell-relay: %s\n", message);
  return 2;
}

} // namespace

// Turns the options into a RelayConfig, checking each one and stopping at the first bad value. It
// then installs the stop signals, starts the workers and, with --metrics, the HTTP endpoint, and
// runs until the workers stop.
int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tidewell-relay");
  // libsodium is initialised before any key is derived or any packet is sealed.
  if (sodium_init() < 0)
    return fail("libsodium failed to initialise");

  QCommandLineParser p;
  p.setApplicationDescription(
      "Reference relay server for the Tidewell tunnel protocol.\n"
      "Host names of relays (PEERS, the \"via\" of an OPEN) are looked up off the event loop and cached;\n"
      "an OPEN waits up to 5 s for its next relay's name, a PEERS reports null for a name not known in "
      "time.\n"
      "Each credential uid holds at most --max-flows-per-user flows and --max-tcp-per-user TCP connections;\n"
      "Each worker serves the flows whose ids fall to it, on a socket of its own on the same port;\n"
      "SIGTERM or SIGINT stops the relay cleanly.");
  p.addHelpOption();
  const QCommandLineOption listen("listen",
                                  "UDP address to serve on (default 0.0.0.0:7000; port 0 picks one).",
                                  "host:port", "0.0.0.0:7000");
  const QCommandLineOption secret("secret", "Shared secret accepted with uid = exp = 0.", "text");
  const QCommandLineOption master("master-key",
                                  "Master key (hex) for per-user keys derived per uid and expiry.", "hex");
  const QCommandLineOption masterFile(
      "master-key-file", "The master key (hex) read from this file instead (not shown in the process list).",
      "file");
  const QCommandLineOption allowPrivate("allow-private",
                                        "Forward to loopback and private game servers and next relays.");
  const QCommandLineOption delay("delay-ms", "Test: delay every datagram the relay sends.", "ms", "0");
  const QCommandLineOption drop("drop", "Test: ignore this fraction (0..1) of received datagrams.",
                                "fraction", "0");
  const QCommandLineOption noPong("no-pong", "Test: do not answer PING.");
  const QCommandLineOption refuseTcp("refuse-tcp", "Test: refuse every TCP open.");
  const QCommandLineOption dropEvery("drop-every", "Test: ignore every Nth received datagram.", "n", "0");
  const QCommandLineOption dropDownEvery("drop-down-every", "Test: do not send every Nth new DOWN.", "n",
                                         "0");
  const QCommandLineOption downSeqStart("down-seq-start", "Test: first DOWN number of a flow.", "n", "1");
  const QCommandLineOption ignoreLost("ignore-lost", "Test: never answer LOST.");
  const QCommandLineOption noUpRepair("no-up-repair", "Test: never ask the client for missing UP numbers.");
  const QCommandLineOption noFec("no-fec",
                                 "Test: ignore the loss protection an OPEN asks for (as older relays do).");
  const QCommandLineOption rewriteTarget("rewrite-target", "Test: reach game server FROM at TO instead.",
                                         "from:to");
  const QCommandLineOption resolveDelay(
      "test-resolve-delay-ms", "Test: every host name lookup (PEERS, OPEN \"via\") first waits this long.",
      "ms", "0");
  const QCommandLineOption flowIdle(
      "flow-idle", "Seconds of silence after which a flow is forgotten (fractions allowed).", "secs", "60");
  const QCommandLineOption maxFlows(
      "max-flows", "Flows held at most, lowered at start to what the descriptor limit allows.", "n", "8192");
  const QCommandLineOption maxTcp(
      "max-tcp", "TCP connections held at most, lowered at start to what the descriptor limit allows.", "n",
      "1024");
  const QCommandLineOption maxFlowsPerUser(
      "max-flows-per-user",
      "Flows one credential uid may hold; further OPENs get STATUS code 8 (the shared secret is one uid, 0).",
      "n", "256");
  const QCommandLineOption maxTcpPerUser(
      "max-tcp-per-user", "TCP connections one credential uid may hold; further opens are refused.", "n",
      "128");
  // hardware_concurrency may report 0, so the default worker count is at least 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const QCommandLineOption workers(
      "workers",
      QStringLiteral("Worker threads, each on its own socket (default: one per core, %1 here).").arg(cores),
      "n", QString::number(cores));
  const QCommandLineOption metrics(
      "metrics",
      "Serve GET /metrics (Prometheus text format) and GET /healthz over plain HTTP on this address, "
      "meant for a local one such as 127.0.0.1:9101 (port 0 picks one).",
      "host:port");
  p.addOptions({listen,       workers,    secret,     master,          masterFile,    allowPrivate,
                delay,        drop,       noPong,     refuseTcp,       dropEvery,     dropDownEvery,
                downSeqStart, ignoreLost, noUpRepair, noFec,           rewriteTarget, resolveDelay,
                flowIdle,     maxFlows,   maxTcp,     maxFlowsPerUser, maxTcpPerUser, metrics});
  // process() handles --help and rejects unknown options before any value is read.
  p.process(app);

  twr::RelayConfig config;
  if (!parseListen(p.value(listen), config.listen))
    return fail("--listen wants an IPv4 host:port");
  QHostAddress metricsHost;
  quint16 metricsPort = 0;
  // Checked before anything is bound, so a bad address ends start-up early.
  if (p.isSet(metrics) && !parseHostPort(p.value(metrics), metricsHost, metricsPort))
    return fail("--metrics wants an IPv4 host:port");
  if (p.isSet(secret)) {
    config.secret = p.value(secret).toStdString();
    if (config.secret->empty()) // it would accept packets sealed with no key at all
      return fail("--secret must not be empty");
  }
  if (p.isSet(master) || p.isSet(masterFile)) {
    // When both options are set, the file's content replaces the --master-key value.
    QByteArray hex = p.value(master).toLatin1();
    if (p.isSet(masterFile)) {
      QFile f(p.value(masterFile));
      if (!f.open(QIODevice::ReadOnly))
        return fail("--master-key-file cannot be read");
      // Only the first line is used; its length is bounded, and the newline and surrounding
      // whitespace are trimmed.
      hex = f.readLine(4096).trimmed();
    }
    const QByteArray bytes = QByteArray::fromHex(hex);
    // Input that yields no bytes, such as an empty file, is refused.
    if (bytes.isEmpty())
      return fail("--master-key wants hexadecimal bytes");
    config.masterKey = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // With neither mode configured, no packet could be opened.
  if (!config.secret && !config.masterKey)
    return fail("give --secret, --master-key (or --master-key-file) or both");
  config.allowPrivateTargets = p.isSet(allowPrivate);
  // ok is shared by every conversion below and by the count lambda; each conversion sets it anew.
  bool ok = true;
  config.delayMs = p.value(delay).toInt(&ok);
  if (!ok || config.delayMs < 0 || config.delayMs > 10000)
    return fail("--delay-ms wants 0..10000");
  config.dropRate = p.value(drop).toDouble(&ok);
  if (!ok || config.dropRate < 0 || config.dropRate > 1)
    return fail("--drop wants a fraction 0..1");
  config.noPong = p.isSet(noPong);
  config.refuseTcp = p.isSet(refuseTcp);
  config.dropEvery = p.value(dropEvery).toInt(&ok);
  if (!ok || config.dropEvery < 0)
    return fail("--drop-every wants a count");
  config.dropDownEvery = p.value(dropDownEvery).toInt(&ok);
  if (!ok || config.dropDownEvery < 0)
    return fail("--drop-down-every wants a count");
  // Zero is refused, so the DOWN numbers of a flow start at 1 or later.
  config.downSeqStart = p.value(downSeqStart).toUInt(&ok);
  if (!ok || config.downSeqStart == 0)
    return fail("--down-seq-start wants a number from 1");
  config.ignoreLost = p.isSet(ignoreLost);
  config.noUpRepair = p.isSet(noUpRepair);
  config.noFec = p.isSet(noFec);
  if (p.isSet(rewriteTarget)) {
    const QStringList pair = p.value(rewriteTarget).split(u':');
    const QHostAddress from(pair.value(0)), to(pair.value(1));
    if (pair.size() != 2 || from.protocol() != QAbstractSocket::IPv4Protocol ||
        to.protocol() != QAbstractSocket::IPv4Protocol)
      return fail("--rewrite-target wants two IPv4 addresses, from:to");
    // Both addresses are kept as the host-order IPv4 numbers that Qt returns.
    config.rewriteTarget = std::make_pair(from.toIPv4Address(), to.toIPv4Address());
  }
  config.resolveDelayMs = p.value(resolveDelay).toInt(&ok);
  if (!ok || config.resolveDelayMs < 0 || config.resolveDelayMs > 600000)
    return fail("--test-resolve-delay-ms wants 0..600000");
  config.flowIdleSecs = p.value(flowIdle).toDouble(&ok);
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!ok || !(config.flowIdleSecs > 0) || config.flowIdleSecs > 86400)
    return fail("--flow-idle wants a positive number of seconds");
  // A shared check for the four limits: any unsigned number up to 1000000 is accepted, and it is
  // written into the given config field only on success.
  const auto count = [&](const QCommandLineOption& o, std::size_t& out) {
    const qulonglong v = p.value(o).toULongLong(&ok);
    if (!ok || v > 1000000)
      return false;
    out = static_cast<std::size_t>(v);
    return true;
  };
  if (!count(maxFlows, config.maxFlows))
    return fail("--max-flows wants a count up to 1000000");
  if (!count(maxTcp, config.maxTcp))
    return fail("--max-tcp wants a count up to 1000000");
  if (!count(maxFlowsPerUser, config.maxFlowsPerUser))
    return fail("--max-flows-per-user wants a count up to 1000000");
  if (!count(maxTcpPerUser, config.maxTcpPerUser))
    return fail("--max-tcp-per-user wants a count up to 1000000");

  // Installed before the socket is announced: a SIGTERM right after the
  // "listening" line still ends the loop and exits normally.
  struct sigaction sa {};
  // sa is value-initialised, so no flags are set and the mask is emptied explicitly.
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // Read after the handlers are in place, but still before any socket exists.
  const int workerCount = p.value(workers).toInt(&ok);
  if (!ok || workerCount < 1 || workerCount > 256)
    return fail("--workers wants 1..256");

  twr::RelayWorkers server(config, workerCount);
  // start binds the shared UDP port, and any failure here is reported as a bind failure.
  if (!server.start())
    return fail("cannot bind the UDP socket");
  std::unique_ptr<twr::MetricsServer> metricsServer;
  if (p.isSet(metrics)) {
    // Created only after start, because MetricsServer requires workers that have started and that
    // outlive it.
    metricsServer = std::make_unique<twr::MetricsServer>(server);
    // Overwritten with the bound port, so a requested port 0 is printed as the one the kernel
    // picked; a 0 back means the listen failed.
    metricsPort = metricsServer->listen(metricsHost, metricsPort);
    if (metricsPort == 0)
      return fail(qPrintable(QStringLiteral("cannot listen for --metrics on %1").arg(p.value(metrics))));
  }
  // Read back from the bound socket, so --listen with port 0 prints the real port.
  const sockaddr_in bound = server.localAddress();
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  std::printf("tidewell-relay: listening on %s:%u\n", ip, ntohs(bound.sin_port));
  if (metricsServer)
    std::printf("tidewell-relay: metrics on %s:%u\n", qPrintable(metricsHost.toString()), metricsPort);
  // Flushed at once so that a reader waiting on the listening line gets it even when stdout is a
  // pipe.
  std::fflush(stdout);
  // Without metrics no Qt event loop is needed: the workers run from the main thread, and their
  // result becomes the exit code.
  if (!metricsServer)
    return server.run();

  // The metrics endpoint needs the main thread's event loop: the workers run
  // on threads of their own, and the loop ends once they have stopped.
  int result = 0;
  std::thread relayThread([&] {
    // result is written here and read only after join.
    result = server.run();
    // Queued so that quit runs on the main thread's loop, which ends app.exec below.
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  // Repeated here in case exec ended while the workers still run, so that join does not wait on a
  // live relay.
  twr::RelayServer::requestStop();
  relayThread.join();
  return result;
}
