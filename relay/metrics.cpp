/*
 * Renders every worker's counters as Prometheus text exposition and serves that text, with a
 * health check, through QHttpServer. metricsText walks a fixed order of metric families and feeds
 * them to Writer, which keeps the current family name and prefixes each sample line with it, so a
 * family call must come before its samples. Traffic is labelled by worker and socket, while STATUS
 * errors, TCP refusals and drops are summed over all workers. The /metrics route calls metricsText
 * on each request, so every scrape reads the counters as they stand at that moment.
 */
#include "metrics.h"

#include "workers.h"

#include "tidewell/engine/protocol.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>

#include <algorithm>
#include <array>

namespace twr {
namespace {

// The media type and format version attached to every /metrics answer.
constexpr const char* kContentType = "text/plain; version=0.0.4";

// The STATUS errors a relay answers with, always listed (0 until one is
// sent) so a rate over them exists from the start.
constexpr std::array kKnownStatusErrors{
    tw::protocol::kStatusTargetNotAllowed, tw::protocol::kStatusTargetUnreachable,
    tw::protocol::kStatusNextUnresolved,   tw::protocol::kStatusUnknownFlow,
    tw::protocol::kStatusRefused,          tw::protocol::kStatusBadOpen,
    tw::protocol::kStatusNextSilent,
};

// Label values of Drop, in its order.
constexpr std::array<const char*, std::size_t(Drop::Count)> kDropReasons{
    "not_envelope", "no_credential", "not_authentic", "replayed_open", "test_knob",
};

// Appends HELP, TYPE and sample lines to one buffer; each sample takes the name given by the
// latest family call.
class Writer {
public:
  void family(const char* name, const char* type, const char* help) {
    m_name = name;
    m_out += "# HELP ";
    m_out += name;
    m_out += ' ';
    m_out += help;
    m_out += "\n# TYPE ";
    m_out += name;
    m_out += ' ';
    m_out += type;
    m_out += '\n';
  }
  // A sample of the current family; labels as written between the braces
  // (empty: none).
  void sample(const QByteArray& labels, std::uint64_t value) { line(labels, QByteArray::number(value)); }
  // Fixed notation with six decimals, so 1.5 is written as 1.500000.
  void sample(const QByteArray& labels, double value) { line(labels, QByteArray::number(value, 'f', 6)); }
  // Moves the text out; it is called once, after the last sample is written.
  QByteArray take() { return std::move(m_out); }

private:
  void line(const QByteArray& labels, const QByteArray& value) {
    m_out += m_name;
    if (!labels.isEmpty()) {
      m_out += '{';
      m_out += labels;
      m_out += '}';
    }
    m_out += ' ';
    m_out += value;
    m_out += '\n';
  }
  QByteArray m_out;
  // Empty until the first family call, so a sample written before then would have no name.
  const char* m_name = "";
};

// Worker 3 gives worker="3", the label shared by every per-worker sample.
QByteArray workerLabel(int worker) {
  return "worker=\"" + QByteArray::number(worker) + '"';
}

// Samples of a per-worker traffic counter, by worker and socket.
template <typename Get> void traffic(Writer& w, const RelayWorkers& workers, Get get) {
  // Two samples per worker: one for its share of the listening port and one for its flows' exit
  // sockets.
  for (int i = 0; i < workers.workers(); ++i) {
    const RelayServer& s = workers.worker(i);
    w.sample(workerLabel(i) + ",socket=\"listen\"", get(s.listenTraffic()));
    w.sample(workerLabel(i) + ",socket=\"exit\"", get(s.stats().exit));
  }
}

} // namespace

QByteArray metricsText(const RelayWorkers& workers) {
  Writer w;
  const int count = workers.workers();

  w.family("tidewell_relay_datagrams_received_total", "counter",
           "UDP datagrams a worker read: on the relay's port from clients and relays (socket=\"listen\"), "
           "on its flows' sockets from game servers (socket=\"exit\").");
  traffic(w, workers, [](const Traffic& t) { return t.datagramsIn.get(); });
  w.family("tidewell_relay_datagrams_sent_total", "counter",
           "UDP datagrams a worker sent, by socket as for tidewell_relay_datagrams_received_total.");
  traffic(w, workers, [](const Traffic& t) { return t.datagramsOut.get(); });
  w.family("tidewell_relay_received_bytes_total", "counter", "UDP payload bytes a worker read, by socket.");
  traffic(w, workers, [](const Traffic& t) { return t.bytesIn.get(); });
  w.family("tidewell_relay_sent_bytes_total", "counter", "UDP payload bytes a worker sent, by socket.");
  traffic(w, workers, [](const Traffic& t) { return t.bytesOut.get(); });

  w.family("tidewell_relay_worker_busy_seconds_total", "counter",
           "Seconds a worker spent handling events rather than waiting for them (its load).");
  for (int i = 0; i < count; ++i)
    w.sample(workerLabel(i), double(workers.worker(i).stats().busyNanos.get()) * 1e-9);

  w.family("tidewell_relay_flows", "gauge", "UDP flows a worker holds.");
  for (int i = 0; i < count; ++i)
    w.sample(workerLabel(i), workers.worker(i).stats().flows.get());
  w.family("tidewell_relay_tcp_bridges", "gauge", "TCP connections a worker carries for clients.");
  for (int i = 0; i < count; ++i)
    w.sample(workerLabel(i), workers.worker(i).stats().tcpBridges.get());
  w.family("tidewell_relay_flows_limit", "gauge", "UDP flows the relay holds at most (all workers).");
  // The limits are relay-wide, so each gets one unlabelled sample.
  w.sample({}, std::uint64_t(workers.usage().maxFlows()));
  w.family("tidewell_relay_tcp_bridges_limit", "gauge",
           "TCP connections the relay carries at most (all workers).");
  w.sample({}, std::uint64_t(workers.usage().maxTcp()));
  w.family("tidewell_relay_workers", "gauge", "Worker threads.");
  w.sample({}, std::uint64_t(count));

  w.family("tidewell_relay_refusals_total", "counter",
           "STATUS errors the relay answered with, by code: 4 target not allowed, 5 target unreachable, "
           "6 next relay unresolved, 7 unknown flow, 8 refused (relay full, user's flow limit, flow paths "
           "taken), 9 bad OPEN, 10 next relay silent.");
  // Each code below kStatusCodes is summed over the workers. Known codes are always written, but
  // any other code appears only once its sum is non-zero.
  for (std::size_t code = 0; code < WorkerStats::kStatusCodes; ++code) {
    std::uint64_t sum = 0;
    for (int i = 0; i < count; ++i)
      sum += workers.worker(i).stats().statusErrors[code].get();
    const bool known = std::find(kKnownStatusErrors.begin(), kKnownStatusErrors.end(), int(code)) !=
                       kKnownStatusErrors.end();
    if (known || sum > 0)
      w.sample("code=\"" + QByteArray::number(qulonglong(code)) + '"', sum);
  }
  w.family("tidewell_relay_tcp_refusals_total", "counter",
           "TCP opens refused: destination not allowed or unreachable, TCP limits reached, --refuse-tcp.");
  std::uint64_t tcpRefusals = 0;
  for (int i = 0; i < count; ++i)
    tcpRefusals += workers.worker(i).stats().tcpRefusals.get();
  w.sample({}, tcpRefusals);

  w.family("tidewell_relay_datagrams_dropped_total", "counter",
           "Received datagrams that went no further, by reason: larger than a relay datagram (oversized), "
           "not an envelope, no key for its uid (unknown mode or expired), not opened by the key, a "
           "replayed OPEN, a test knob.");
  // Oversized datagrams are counted by each socket's traffic rather than by Drop. They are
  // therefore added up from both sockets and written ahead of the Drop reasons.
  std::uint64_t oversized = 0;
  for (int i = 0; i < count; ++i)
    oversized +=
        workers.worker(i).listenTraffic().oversized.get() + workers.worker(i).stats().exit.oversized.get();
  w.sample("reason=\"oversized\"", oversized);
  // Index r is both the Drop value and the label position, so kDropReasons must follow the order
  // of Drop.
  for (std::size_t r = 0; r < kDropReasons.size(); ++r) {
    std::uint64_t sum = 0;
    for (int i = 0; i < count; ++i)
      sum += workers.worker(i).stats().drops[r].get();
    w.sample(QByteArray("reason=\"") + kDropReasons[r] + '"', sum);
  }
  return w.take();
}

MetricsServer::MetricsServer(const RelayWorkers& workers) : m_workers(workers) {
  m_http.route("/metrics", QHttpServerRequest::Method::Get,
               [this] { return QHttpServerResponse(QByteArray(kContentType), metricsText(m_workers)); });
  m_http.route("/healthz", QHttpServerRequest::Method::Get,
               [] { return QHttpServerResponse(QByteArray("text/plain"), QByteArray("ok\n")); });
  // Everything else gets the server's own 404.
}

quint16 MetricsServer::listen(const QHostAddress& address, quint16 port) {
  // Passes on QHttpServer's result: the bound port, or 0 on failure.
  return m_http.listen(address, port);
}

} // namespace twr
