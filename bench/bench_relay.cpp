// End-to-end figures of tidewell-relay on loopback, with the client side
// built from the application's own protocol code (buildOpen, buildUp,
// openDatagram):
//
//  forwarding  datagrams per second through one relay process (its single
//              thread is one core). The client keeps at most --window UP
//              datagrams in flight and counts what arrives:
//                up       UP -> relay -> sink: one forward per datagram
//                up+down  UP -> relay -> echo -> relay -> DOWN back to the
//                         client: two relay operations per datagram, the
//                         second one sealing a DOWN
//              plus the relay's own CPU time per datagram (from /proc), which
//              is less sensitive to the noise of the other processes. The
//              relay runs one worker here: the yardstick has one core.
//  workers     the same UP load spread over 8 flows, through a relay with 1,
//              2, ... workers (up to the CPUs online): the rate, the relay's
//              CPU per second and how its work divides among its threads.
//  latency     request/response round trips, interleaved so all paths see the
//              same noise: direct to the echo server, through one relay and
//              through two relays, plain and encrypted. min/p50/p99 and the
//              difference to the direct path (the relay's added latency).
//
// Two cores: client, relay and echo share them, so compare figures within
// one run. Everything stays on 127.0.0.1 and every phase is bounded in time.
#include "benchsupport.h"

#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/protocol.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <sodium.h>

#include <cstring>
#include <map>
#include <optional>

using namespace twbench;

namespace {

struct Options {
  double seconds = 1.0; // measured part of one forwarding run
  int reps = 3;
  int pairs = 2000;
  int payload = 64;
  int window = 256;
  bool forwarding = true;
  bool workers = true;
  bool latency = true;
};

tw::RelayCredential credential(bool encrypt) {
  return tw::RelayCredential(kSecret, 0, 0, encrypt);
}

quint32 nextSession() {
  static quint32 session = 0x51000000u ^ quint32(::getpid() << 8);
  return ++session;
}

// Sends OPEN for route over fd (connected to the route's entry relay) until
// the STATUS "established" comes back; bounded to about 2 s.
bool openPath(int fd, const tw::RelayCredential& cred, quint32 session, std::uint16_t targetPort,
              const tw::Route& route) {
  static quint32 counter = 0;
  const auto request = tw::protocol::OpenRequest::forRoute(QHostAddress::LocalHost, targetPort, route);
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const QByteArray open = tw::protocol::buildOpen(cred, session, ++counter, request);
    if (::send(fd, open.constData(), std::size_t(open.size()), 0) < 0)
      return false;
    const std::int64_t until = monoNs() + 200'000'000;
    while (monoNs() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0)
        continue;
      try {
        const tw::Packet pkt = tw::openDatagram(cred, QByteArrayView(buf.data(), n));
        if (pkt.type != quint8(tw::PacketType::STATUS) || pkt.id != session)
          continue;
        const auto status = tw::protocol::parseStatus(tw::payloadView(pkt));
        if (status && status->established())
          return true;
      } catch (const tw::BadPacket&) {
      }
    }
  }
  return false;
}

// --- forwarding ------------------------------------------------------------------

struct Forwarding {
  double rate = 0;         // datagrams received per second
  double relayCpuNs = 0;   // relay CPU per datagram (per round trip with echo)
  double clientCpuNs = 0;  // this thread's CPU per datagram
  std::uint64_t count = 0; // datagrams received in the measured interval
  std::uint64_t lost = 0;  // written off after a stall
  bool ranOut = false;     // pre-built datagrams exhausted before the time was up
};

// The bare forwarder (bare_forwarder.cpp), started per run: it is told its
// target when it starts.
class BareLauncher {
public:
  explicit BareLauncher(std::uint16_t target) {
    m_proc.start(QStringLiteral(TIDEWELL_BARE_FORWARDER), {QString::number(target)});
    if (!m_proc.waitForStarted(5000) || !m_proc.waitForReadyRead(5000))
      return;
    const QByteArray line = m_proc.readLine();
    const qsizetype colon = line.lastIndexOf(':');
    m_port = colon > 0 ? std::uint16_t(line.mid(colon + 1).trimmed().toUInt()) : 0;
  }
  ~BareLauncher() {
    m_proc.terminate();
    if (!m_proc.waitForFinished(2000))
      m_proc.kill();
    m_proc.waitForFinished(2000);
  }
  std::uint16_t port() const { return m_port; }
  std::int64_t cpuNs() const { return processCpuNs(m_proc.processId()); }

private:
  QProcess m_proc;
  std::uint16_t m_port = 0;
};

// Through the relay (bare false: OPEN, then sealed UPs, taking turns among
// `flows` flows) or through the bare forwarder (the game's payloads as they
// are).
std::optional<Forwarding> forward(const RelayLauncher& relay, EchoThread& echo, bool encrypt, bool withEcho,
                                  bool bare, const Options& o, int flows = 1) {
  const tw::RelayCredential cred = credential(encrypt);
  const int client = udpSocket(true);
  const int sink = withEcho ? -1 : udpSocket(true);
  if (client < 0 || (!withEcho && sink < 0))
    return std::nullopt;
  std::vector<quint32> sessions;
  for (int i = 0; i < flows; ++i)
    sessions.push_back(nextSession());
  const std::uint16_t target = withEcho ? echo.port() : localPort(sink);
  std::optional<BareLauncher> bareForwarder;
  if (bare)
    bareForwarder.emplace(target);
  const std::uint16_t via = bare ? bareForwarder->port() : relay.port();
  const auto forwarderCpuNs = [&] { return bare ? bareForwarder->cpuNs() : relay.cpuNs(); };
  if (via == 0 || !connectTo(client, via))
    return std::nullopt;
  std::optional<Forwarding> result;
  bool opened = true;
  for (const quint32 session : sessions)
    opened = opened && (bare || openPath(client, cred, session, target,
                                         tw::Route(tw::Relay{"127.0.0.1", relay.port()})));
  if (opened) {
    // Every UP carries its own number (the exit drops repeated ones), so they
    // are sealed up front into one arena and only sent in the timed part.
    const QByteArray payload(o.payload, 'g');
    const std::size_t len =
        bare ? std::size_t(o.payload) : tw::Envelope::sealedSize(std::size_t(o.payload), encrypt);
    const std::size_t want = std::size_t(700'000 * (o.seconds + 0.3));
    const std::size_t count = std::max<std::size_t>(1000, std::min(want, (std::size_t(256) << 20) / len));
    std::vector<std::uint8_t> arena(count * len);
    for (std::size_t i = 0; i < count; ++i) {
      const QByteArray up = bare ? payload
                                 : tw::protocol::buildUp(cred, sessions[i % sessions.size()],
                                                         quint32(i / sessions.size() + 1), payload);
      std::memcpy(arena.data() + i * len, up.constData(), len);
    }

    constexpr int kBatch = 64;
    mmsghdr tx[kBatch], rx[kBatch];
    iovec txIov[kBatch], rxIov[kBatch];
    std::vector<std::uint8_t> rxBuf(std::size_t(kBatch) * 2048);
    for (int i = 0; i < kBatch; ++i) {
      rxIov[i] = {rxBuf.data() + std::size_t(i) * 2048, 2048};
      rx[i] = {};
      rx[i].msg_hdr.msg_iov = &rxIov[i];
      rx[i].msg_hdr.msg_iovlen = 1;
    }
    const int rxFd = withEcho ? client : sink;

    std::size_t next = 0;
    std::uint64_t received = 0, lost = 0;
    const std::int64_t start = monoNs();
    const std::int64_t measureFrom = start + 250'000'000; // warm-up: caches, socket buffers, frequency
    const std::int64_t stop = measureFrom + std::int64_t(o.seconds * 1e9);
    std::int64_t lastProgress = start, t0 = 0, relay0 = 0, cpu0 = 0;
    std::uint64_t received0 = 0;
    bool measuring = false;
    Forwarding f;
    for (std::int64_t now = start; now < stop; now = monoNs()) {
      if (!measuring && now >= measureFrom) {
        measuring = true;
        t0 = now;
        received0 = received;
        relay0 = forwarderCpuNs();
        cpu0 = threadCpuNs();
      }
      const std::uint64_t inFlight = next - received - lost;
      const bool canSend = inFlight < std::uint64_t(o.window) && next < count;
      if (canSend) {
        const int n = int(std::min<std::size_t>({kBatch, std::size_t(o.window) - inFlight, count - next}));
        for (int i = 0; i < n; ++i) {
          txIov[i] = {arena.data() + (next + std::size_t(i)) * len, len};
          tx[i] = {};
          tx[i].msg_hdr.msg_iov = &txIov[i];
          tx[i].msg_hdr.msg_iovlen = 1;
        }
        const int s = ::sendmmsg(client, tx, unsigned(n), MSG_DONTWAIT);
        if (s > 0)
          next += std::size_t(s);
      } else if (next >= count && inFlight == 0) {
        f.ranOut = true;
        break;
      }
      const int r = ::recvmmsg(rxFd, rx, kBatch, MSG_DONTWAIT, nullptr);
      if (r > 0) {
        received += std::uint64_t(r);
        lastProgress = now;
      } else if (!canSend) {
        // Window full: sleep until something arrives instead of spinning on
        // the core the relay may need.
        pollfd p{rxFd, POLLIN, 0};
        ::poll(&p, 1, 1);
      }
      if (r <= 0 && next - received - lost > 0 && now - lastProgress > 20'000'000) {
        lost = next - received; // nothing for 20 ms: what is in flight was dropped
        lastProgress = now;
      }
    }
    if (measuring) {
      const std::int64_t t1 = monoNs();
      f.count = received - received0;
      f.rate = double(f.count) / (double(t1 - t0) / 1e9);
      const std::int64_t relay1 = forwarderCpuNs();
      if (f.count && relay0 >= 0 && relay1 >= 0)
        f.relayCpuNs = double(relay1 - relay0) / double(f.count);
      if (f.count)
        f.clientCpuNs = double(threadCpuNs() - cpu0) / double(f.count);
      f.lost = lost;
      result = f;
    }
  }
  ::close(client);
  if (sink >= 0)
    ::close(sink);
  return result;
}

void runForwarding(const Options& o) {
  RelayLauncher relay({"--workers", "1"});
  EchoThread echo;
  if (!relay.ok() || !echo.ok()) {
    std::fprintf(stderr, "bench_relay: cannot start the relay or the echo server\n");
    return;
  }
  std::printf("\n== forwarding through one relay: %d-byte payloads, window %d, %.1f s per run, %d runs ==\n",
              o.payload, o.window, o.seconds, o.reps);
  struct Config {
    const char* name;
    bool encrypt, echo, bare;
  };
  const Config configs[] = {
      {"up       plain", false, false, false}, {"up       encrypted", true, false, false},
      {"up+down  plain", false, true, false},  {"up+down  encrypted", true, true, false},
      {"bare     up", false, false, true},     {"bare     up+down", false, true, true},
  };
  std::map<int, std::vector<Forwarding>> runs;
  for (int rep = 0; rep < o.reps; ++rep) // configurations interleaved: the noise hits them alike
    for (int c = 0; c < int(std::size(configs)); ++c)
      if (const auto f = forward(relay, echo, configs[c].encrypt, configs[c].echo, configs[c].bare, o))
        runs[c].push_back(*f);
      else
        std::fprintf(stderr, "bench_relay: %s: the path did not open\n", configs[c].name);

  std::printf("%-20s %12s %14s %12s %12s %14s %12s %6s\n", "mode", "datagrams/s", "(min..max)", "relay busy",
              "relay ns/dg", "1 core: dg/s", "client ns/dg", "lost");
  for (int c = 0; c < int(std::size(configs)); ++c) {
    const auto& rs = runs[c];
    if (rs.empty())
      continue;
    std::vector<double> rate, relayCpu, clientCpu;
    std::uint64_t lost = 0;
    bool ranOut = false;
    for (const auto& r : rs) {
      rate.push_back(r.rate);
      relayCpu.push_back(r.relayCpuNs);
      clientCpu.push_back(r.clientCpuNs);
      lost += r.lost;
      ranOut |= r.ranOut;
    }
    char span[64];
    std::snprintf(span, sizeof span, "%.0fk..%.0fk", percentile(rate, 0) / 1e3, percentile(rate, 100) / 1e3);
    std::vector<double> busy;
    for (const auto& r : rs)
      busy.push_back(r.rate * r.relayCpuNs / 1e9);
    std::printf("%-20s %12.0f %14s %11.0f%% %12.0f %14.0f %12.0f %6llu%s\n", configs[c].name, median(rate),
                span, 100 * median(busy), median(relayCpu), 1e9 / median(relayCpu), median(clientCpu),
                static_cast<unsigned long long>(lost),
                ranOut ? "  (pre-built datagrams ran out: shorter interval)" : "");
  }
  std::printf(
      "medians of the runs. relay busy: share of the wall time the relay's thread ran; below 100%% it\n"
      "was waiting for datagrams or for a CPU. relay ns/dg: its CPU time per datagram (UP and DOWN for\n"
      "up+down); 1 core: the rate that CPU cost allows on a core of its own. bare: a forwarder that\n"
      "only reads and sends in batches (bare_forwarder), the yardstick.\n");
  // Per CPU-second of the forwarding process: what the relay does of what
  // the bare forwarder does, each against the bare run of the same shape.
  const auto medianCpu = [&](int c) {
    std::vector<double> v;
    for (const auto& r : runs[c])
      v.push_back(r.relayCpuNs);
    return v.empty() ? 0.0 : median(v);
  };
  for (int c = 0; c < 4; ++c) {
    const double relayNs = medianCpu(c), bareNs = medianCpu(configs[c].echo ? 5 : 4);
    if (relayNs > 0 && bareNs > 0)
      std::printf("%-20s %.2f of the bare forwarder per CPU-second\n", configs[c].name, bareNs / relayNs);
  }
}

// --- workers ----------------------------------------------------------------------

void runWorkers(const Options& o) {
  const int cpus = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  constexpr int kFlows = 8;
  std::printf("\n== UP through a relay with 1..%d workers: %d flows, %d-byte plain payloads, %.1f s per run, "
              "%d runs ==\n",
              std::max(2, cpus), kFlows, o.payload, o.seconds, o.reps);
  std::printf("%-8s %12s %14s %18s   %s\n", "workers", "datagrams/s", "(min..max)", "relay CPU-s per s",
              "share of the relay's CPU, busiest threads");
  EchoThread echo;
  for (int workers = 1; workers <= std::max(2, cpus); ++workers) {
    RelayLauncher relay({"--workers", QString::number(workers)});
    if (!relay.ok() || !echo.ok()) {
      std::fprintf(stderr, "bench_relay: cannot start the relay with %d workers\n", workers);
      return;
    }
    std::vector<double> rate, busy;
    std::vector<std::int64_t> spent;
    for (int rep = 0; rep < o.reps; ++rep) {
      const auto before = threadsCpuNs(relay.pid());
      const auto f = forward(relay, echo, false, false, false, o, kFlows);
      const auto after = threadsCpuNs(relay.pid());
      if (!f || before.size() != after.size())
        continue;
      rate.push_back(f->rate);
      busy.push_back(f->rate * f->relayCpuNs / 1e9);
      spent.resize(after.size());
      for (std::size_t t = 0; t < after.size(); ++t)
        spent[t] += after[t] - before[t];
    }
    if (rate.empty())
      continue;
    std::sort(spent.rbegin(), spent.rend());
    std::int64_t total = 0;
    for (const std::int64_t ns : spent)
      total += ns;
    std::string shares;
    for (int t = 0; t < std::min<int>(int(spent.size()), workers + 1); ++t)
      shares += (t ? " " : "") +
                std::to_string(int(std::lround(100.0 * double(spent[std::size_t(t)]) /
                                               double(std::max<std::int64_t>(1, total))))) +
                "%";
    char span[64];
    std::snprintf(span, sizeof span, "%.0fk..%.0fk", percentile(rate, 0) / 1e3, percentile(rate, 100) / 1e3);
    std::printf("%-8d %12.0f %14s %18.2f   %s\n", workers, median(rate), span, median(busy), shares.c_str());
  }
  std::printf(
      "the client and the echo server share the same CPUs: with as many workers as CPUs the relay\n"
      "competes with its own load, so read the spread of its work over its threads as well as the rate.\n");
}

// --- latency ----------------------------------------------------------------------

struct Path {
  std::string name;
  int fd = -1;
  bool relayed = false;
  tw::RelayCredential cred;
  quint32 session = 0;
  std::vector<double> us;
  int lost = 0;
};

// One request/response pair; the clock stops when the matching reply is read.
std::optional<double> roundTrip(Path& p, quint32 index, const QByteArray& payloadTemplate,
                                std::vector<char>& buf) {
  QByteArray payload = payloadTemplate;
  std::memcpy(payload.data(), &index, sizeof index);
  const QByteArray out = p.relayed ? tw::protocol::buildUp(p.cred, p.session, index, payload) : payload;
  const std::int64_t t0 = monoNs();
  if (::send(p.fd, out.constData(), std::size_t(out.size()), 0) < 0)
    return std::nullopt;
  const std::int64_t until = t0 + 200'000'000;
  for (std::int64_t now = t0; now < until; now = monoNs()) {
    pollfd pf{p.fd, POLLIN, 0};
    if (::poll(&pf, 1, int((until - now) / 1'000'000) + 1) <= 0)
      continue;
    const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    const std::int64_t t1 = monoNs();
    if (n <= 0)
      continue;
    if (!p.relayed) {
      if (n == payload.size() && std::memcmp(buf.data(), payload.constData(), std::size_t(n)) == 0)
        return double(t1 - t0) / 1e3;
      continue; // a late reply to an earlier request
    }
    try {
      const tw::Packet pkt = tw::openDatagram(p.cred, QByteArrayView(buf.data(), n));
      if (pkt.type == quint8(tw::PacketType::DOWN) && pkt.id == p.session && tw::payloadView(pkt) == payload)
        return double(t1 - t0) / 1e3;
    } catch (const tw::BadPacket&) {
    }
  }
  return std::nullopt;
}

void runLatency(const Options& o) {
  RelayLauncher r1, r2;
  EchoThread echo;
  if (!r1.ok() || !r2.ok() || !echo.ok()) {
    std::fprintf(stderr, "bench_relay: cannot start the relays or the echo server\n");
    return;
  }
  BareLauncher bare(echo.port());
  const tw::Relay a{"127.0.0.1", r1.port()}, b{"127.0.0.1", r2.port()};
  std::vector<Path> paths;
  auto add = [&](std::string name, bool encrypt, std::optional<tw::Route> route, std::uint16_t via = 0) {
    Path p;
    p.name = std::move(name);
    p.fd = udpSocket(false);
    p.relayed = route.has_value();
    p.cred = credential(encrypt);
    p.session = nextSession();
    const std::uint16_t to = route ? r1.port() : via ? via : echo.port();
    if (p.fd < 0 || !connectTo(p.fd, to) ||
        (route && !openPath(p.fd, p.cred, p.session, echo.port(), *route))) {
      std::fprintf(stderr, "bench_relay: path %s did not open\n", p.name.c_str());
      if (p.fd >= 0)
        ::close(p.fd);
      return;
    }
    paths.push_back(std::move(p));
  };
  add("direct", false, std::nullopt);
  if (bare.port())
    add("bare forwarder", false, std::nullopt, bare.port());
  add("1 relay  plain", false, tw::Route(a));
  add("1 relay  encrypted", true, tw::Route(a));
  add("2 relays plain", false, tw::Route(a, b));
  add("2 relays encrypted", true, tw::Route(a, b));

  const QByteArray payload(o.payload, 'q');
  std::vector<char> buf(4096);
  for (quint32 i = 1; i <= 50; ++i) // warm-up, not recorded
    for (Path& p : paths)
      roundTrip(p, i, payload, buf);
  for (quint32 i = 0; i < quint32(o.pairs); ++i)
    for (Path& p : paths) {
      if (const auto us = roundTrip(p, 1000 + i, payload, buf))
        p.us.push_back(*us);
      else
        ++p.lost;
    }

  std::printf("\n== round trip game -> [relays] -> echo -> [relays] -> game: %d pairs per path, %d-byte "
              "payloads ==\n",
              o.pairs, o.payload);
  std::printf("%-20s %9s %9s %9s   %-28s %s\n", "path", "min us", "p50 us", "p99 us",
              "added vs direct (min/p50/p99)", "lost");
  const Path* direct = paths.empty() || paths.front().relayed ? nullptr : &paths.front();
  for (const Path& p : paths) {
    const double mn = percentile(p.us, 0), p50 = percentile(p.us, 50), p99 = percentile(p.us, 99);
    char added[64] = "";
    if (direct && &p != direct)
      std::snprintf(added, sizeof added, "%+.1f / %+.1f / %+.1f", mn - percentile(direct->us, 0),
                    p50 - percentile(direct->us, 50), p99 - percentile(direct->us, 99));
    std::printf("%-20s %9.1f %9.1f %9.1f   %-28s %d\n", p.name.c_str(), mn, p50, p99, added, p.lost);
  }
  auto p50Of = [&](const std::string& name) {
    for (const Path& p : paths)
      if (p.name == name)
        return percentile(p.us, 50);
    return std::nan("");
  };
  if (direct)
    for (const char* mode : {"plain", "encrypted"}) {
      const double d = percentile(direct->us, 50);
      const double one = p50Of(std::string("1 relay  ") + mode), two = p50Of(std::string("2 relays ") + mode);
      const double bareHop = p50Of("bare forwarder") - d;
      std::printf("added per relay, p50, %-9s: %.1f us (one relay), %.1f us (two relays / 2); a bare hop "
                  "%.1f us: %.2fx\n",
                  mode, one - d, (two - d) / 2, bareHop, bareHop > 0 ? (one - d) / bareHop : 0.0);
    }
  for (Path& p : paths)
    ::close(p.fd);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](double lo, double hi) {
      if (i + 1 >= argc)
        throw std::invalid_argument(a + " wants a value");
      const double v = std::stod(argv[++i]);
      if (!(v >= lo && v <= hi))
        throw std::invalid_argument(a + " out of range");
      return v;
    };
    if (a == "--seconds")
      o.seconds = value(0.1, 10);
    else if (a == "--reps")
      o.reps = int(value(1, 20));
    else if (a == "--pairs")
      o.pairs = int(value(10, 100000));
    else if (a == "--payload")
      o.payload = int(value(4, 1200));
    else if (a == "--window")
      o.window = int(value(1, 4096));
    else if (a == "--forwarding")
      o.latency = o.workers = false;
    else if (a == "--workers")
      o.latency = o.forwarding = false;
    else if (a == "--latency")
      o.forwarding = o.workers = false;
    else {
      std::fprintf(
          stderr,
          "usage: bench_relay [--forwarding|--workers|--latency] [--seconds S] [--reps N] [--pairs N]\n"
          "                   [--payload BYTES] [--window N]\n");
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (sodium_init() < 0)
    return 1;
  Options o;
  try {
    if (!parse(argc, argv, o))
      return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_relay: %s\n", e.what());
    return 2;
  }
  std::printf("bench_relay: %ld CPUs online; client, relay(s) and echo share them\n",
              ::sysconf(_SC_NPROCESSORS_ONLN));
  if (o.forwarding)
    runForwarding(o);
  if (o.workers)
    runWorkers(o);
  if (o.latency)
    runLatency(o);
  return 0;
}
