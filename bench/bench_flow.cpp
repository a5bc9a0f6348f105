// CPU time per datagram in tw::Flow's two directions, with a real flow routed
// through tidewell-relay to a UDP echo server on loopback:
//
//   sendUp     the game's datagram out: retransmit buffer, path list, UP
//              sealing, the socket write (the kernel's loopback delivery to
//              the relay is charged to this thread, as it would be in use)
//   onReady_   the server's reply in: socket read, open, session check,
//              duplicate window, gap bookkeeping, deliver callback
//
// Each round sends a batch of UP datagrams through sendUp, leaves the event
// loop alone while the echoed DOWNs queue up in the flow's socket, then runs
// the flow's receive slot once, directly. Both are timed with the thread's
// CPU clock, so time spent by the relay and the echo server (other processes
// and threads) is not counted. The same rounds are then repeated with the
// pieces on their own (buildUp, a bare socket write to the relay, a bare
// socket read, openDatagram), so the flow's own bookkeeping is the
// difference. Everything stays on 127.0.0.1 and every wait is bounded.
#include "benchsupport.h"

#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/flow.h"
#include "tidewell/engine/protocol.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <sodium.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

using namespace twbench;

namespace {

struct Options {
  int rounds = 200;
  int batch = 32;
  int reps = 5;
  int payload = 100;
};

// Runs the event loop until pred holds or ms have passed.
bool waitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets queued datagrams arrive without running the event loop (so no
// readyRead is dispatched before the timed read).
void settle() {
  std::this_thread::sleep_for(std::chrono::microseconds(1000));
}

struct Figures {
  std::map<std::string, std::vector<double>> ns; // per datagram, one value per rep
  std::vector<double> perCall;                   // datagrams handled per onReady_ call
};

// Batch timing helper: CPU ns of fn() added to total.
template <class F> void timed(std::int64_t& total, F&& fn) {
  const std::int64_t c0 = threadCpuNs();
  fn();
  total += threadCpuNs() - c0;
}

// One routed flow and the bare pieces it is compared with.
class Rig {
public:
  Rig(const RelayLauncher& relay, const EchoThread& echo, bool encrypt, const Options& o)
      : m_o(o), m_relayPort(relay.port()), m_cred(kSecret, 0, 0, encrypt), m_payload(o.payload, 'g'),
        m_flow(m_cred, "127.0.0.1", echo.port(), {tw::Relay{"127.0.0.1", relay.port()}}, false,
               [this](tw::Flow*, const QByteArray&) { ++m_delivered; }) {}

  // Routes the flow through the relay and warms it up through the event loop.
  bool start() {
    m_flow.start();
    if (!waitFor([&] { return !m_flow.isDirect(); }, 20000)) {
      std::fprintf(stderr, "bench_flow: the flow was not routed through the relay\n");
      return false;
    }
    if (!waitFor([&] { return m_flow.stats()["status"].toMap().value("code").toInt() == 2; }, 5000)) {
      std::fprintf(stderr, "bench_flow: the relay did not confirm the path\n");
      return false;
    }
    for (int i = 0; i < 64; ++i)
      m_flow.sendUp(m_payload);
    if (!waitFor([&] { return m_delivered >= 64; }, 5000)) {
      std::fprintf(stderr, "bench_flow: no replies through the flow\n");
      return false;
    }
    // The pieces on their own: UP for a session the relay has never seen (it
    // opens the datagram and drops it, so nothing comes back), and a local
    // pair of sockets for the read.
    m_otherSession = m_flow.sessionId() + 1;
    m_writer.bind(QHostAddress::AnyIPv4, 0);
    m_reader.bind(QHostAddress::AnyIPv4, 0);
    m_feeder.bind(QHostAddress::AnyIPv4, 0);
    m_upForWrite = tw::protocol::buildUp(m_cred, m_otherSession, 1, m_payload);
    m_down = tw::protocol::buildDown(m_cred, m_flow.sessionId(), 7, m_payload);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
  }

  bool rep(Figures& out) {
    std::int64_t send = 0, receive = 0, build = 0, write = 0, read = 0, open = 0;
    std::uint64_t sent = 0, got = 0, calls = 0, readCount = 0;
    const int batch = m_o.batch;
    for (int r = 0; r < m_o.rounds; ++r) {
      timed(send, [&] {
        for (int k = 0; k < batch; ++k)
          m_flow.sendUp(m_payload);
      });
      sent += std::uint64_t(batch);
      settle();
      const std::uint64_t before = m_delivered;
      timed(receive, [&] { QMetaObject::invokeMethod(&m_flow, "onReady_", Qt::DirectConnection); });
      got += m_delivered - before;
      ++calls;

      timed(build, [&] {
        for (int k = 0; k < batch; ++k) {
          const QByteArray b = tw::protocol::buildUp(m_cred, m_otherSession, quint32(k + 2), m_payload);
          Q_UNUSED(b);
        }
      });
      timed(write, [&] {
        for (int k = 0; k < batch; ++k)
          m_writer.writeDatagram(m_upForWrite, QHostAddress::LocalHost, m_relayPort);
      });
      timed(open, [&] {
        for (int k = 0; k < batch; ++k) {
          const tw::Packet p = tw::openDatagram(m_cred, m_down);
          Q_UNUSED(p);
        }
      });
      for (int k = 0; k < batch; ++k)
        m_feeder.writeDatagram(m_down, QHostAddress::LocalHost, m_reader.localPort());
      settle();
      timed(read, [&] {
        while (m_reader.hasPendingDatagrams()) {
          const QNetworkDatagram d = m_reader.receiveDatagram();
          readCount += d.data().isEmpty() ? 0 : 1;
        }
      });
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents); // stragglers, probe timer
    if (!got || !readCount) {
      std::fprintf(stderr, "bench_flow: nothing came back in a measured round\n");
      return false;
    }
    const double n = double(sent);
    out.ns["Flow::sendUp"].push_back(double(send) / n);
    out.ns["  buildUp alone"].push_back(double(build) / n);
    out.ns["  socket write alone"].push_back(double(write) / n);
    out.ns["Flow::onReady_ (DOWN)"].push_back(double(receive) / double(got));
    out.ns["  socket read alone"].push_back(double(read) / double(readCount));
    out.ns["  openDatagram alone"].push_back(double(open) / n);
    out.perCall.push_back(double(got) / double(calls));
    return true;
  }

private:
  const Options& m_o;
  std::uint16_t m_relayPort;
  tw::RelayCredential m_cred;
  QByteArray m_payload;
  std::uint64_t m_delivered = 0;
  tw::Flow m_flow;
  quint32 m_otherSession = 0;
  QUdpSocket m_writer, m_reader, m_feeder;
  QByteArray m_upForWrite, m_down;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](int lo, int hi) {
      if (i + 1 >= argc)
        throw std::invalid_argument(a + " wants a value");
      const int v = std::stoi(argv[++i]);
      if (v < lo || v > hi)
        throw std::invalid_argument(a + " out of range");
      return v;
    };
    if (a == "--rounds")
      o.rounds = value(1, 10000);
    else if (a == "--batch")
      o.batch = value(1, 200); // the relay keeps the last 256 DOWNs; socket buffers hold a few hundred
    else if (a == "--reps")
      o.reps = value(1, 50);
    else if (a == "--payload")
      o.payload = value(1, 1200);
    else {
      std::fprintf(stderr, "usage: bench_flow [--rounds N] [--batch N] [--reps N] [--payload BYTES]\n");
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
    std::fprintf(stderr, "bench_flow: %s\n", e.what());
    return 2;
  }
  RelayLauncher relay;
  EchoThread echo;
  if (!relay.ok() || !echo.ok()) {
    std::fprintf(stderr, "bench_flow: cannot start the relay or the echo server\n");
    return 1;
  }
  Figures plain, encrypted;
  Rig plainRig(relay, echo, false, o), encryptedRig(relay, echo, true, o);
  if (!plainRig.start() || !encryptedRig.start())
    return 1;
  for (int rep = 0; rep < o.reps; ++rep) // interleaved: the machine's noise hits both alike
    if (!plainRig.rep(plain) || !encryptedRig.rep(encrypted))
      return 1;

  std::printf("== tw::Flow CPU time per datagram: %d-byte payloads, %d rounds x %d datagrams, %d reps ==\n",
              o.payload, o.rounds, o.batch, o.reps);
  std::printf("%-26s %12s %18s %12s %18s\n", "", "plain ns", "(min..max)", "encrypted ns", "(min..max)");
  auto range = [](const std::vector<double>& v) {
    char s[48];
    std::snprintf(s, sizeof s, "%.0f..%.0f", percentile(v, 0), percentile(v, 100));
    return std::string(s);
  };
  for (const char* key : {"Flow::sendUp", "  buildUp alone", "  socket write alone", "Flow::onReady_ (DOWN)",
                          "  socket read alone", "  openDatagram alone"}) {
    const auto& p = plain.ns[key];
    const auto& e = encrypted.ns[key];
    std::printf("%-26s %12.0f %18s %12.0f %18s\n", key, median(p), range(p).c_str(), median(e),
                range(e).c_str());
  }
  auto own = [](Figures& f, const char* whole, const char* a, const char* b) {
    return median(f.ns[whole]) - median(f.ns[a]) - median(f.ns[b]);
  };
  std::printf("%-26s %12.0f %18s %12.0f\n", "sendUp minus the pieces",
              own(plain, "Flow::sendUp", "  buildUp alone", "  socket write alone"), "",
              own(encrypted, "Flow::sendUp", "  buildUp alone", "  socket write alone"));
  std::printf("%-26s %12.0f %18s %12.0f\n", "onReady_ minus the pieces",
              own(plain, "Flow::onReady_ (DOWN)", "  socket read alone", "  openDatagram alone"), "",
              own(encrypted, "Flow::onReady_ (DOWN)", "  socket read alone", "  openDatagram alone"));
  std::printf("DOWN datagrams handled per onReady_ call: %.1f plain, %.1f encrypted (median)\n",
              median(plain.perCall), median(encrypted.perCall));
  std::printf(
      "(medians over the reps; thread CPU time, so the relay's and the echo's work is not counted)\n");
  return 0;
}
