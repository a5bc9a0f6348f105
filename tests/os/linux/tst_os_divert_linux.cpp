// Linux only (selected by CMake), needs root: the netfilter diversion end to
// end in two fresh network namespaces joined by a veth pair, so the host's
// own tables are never touched. Namespace A (198.51.100.1) runs the
// diversion and a game process; namespace B (198.51.100.2) a UDP receiver.
// The same executable serves as those helper processes (see main).
#include "../harness.h"

#include "child.h"
#include "iptablesrules.h"
#include "queuenamespaces.h"
#include "tempdir.h"
#include "tidewell/os/command.h"
#include "tidewell/os/divert.h"
#include "vethpair.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace std::chrono_literals;
using tw::os::ipv4;
using tw::os::Ipv4Endpoint;
using tw::ostest::count;
using tw::ostest::iptablesTool;
using tw::ostest::ownJump;
using tw::ostest::savedRules;

namespace {

// The receiver in namespace B. Its port 9000 matches the --udp-recv argument that Peers passes.
const Ipv4Endpoint kServer{ipv4(198, 51, 100, 2), 9000};

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Runs a command without its output and keeps only the exit code. It is used to plant a stray
// rule.
int run(const std::vector<std::string>& args) {
  return tw::os::runQuietly(args, 60000).exitCode;
}

// Two namespaces with a veth pair; this thread (and the children it starts)
// lives in A until the end of the scope.
class Namespaces : public tw::ostest::QueueNamespaces {
public:
  // Gives the helper the "twdv" prefix and the text that explains why root is needed.
  Namespaces() : QueueNamespaces("twdv", "needs root (network namespaces, iptables, NFQUEUE)") {}
};

// Receives with a deadline: on timeout the diversion is closed (from this
// thread, which lives in the namespace) so the receiving thread ends.
template <typename Fn> bool within(tw::os::Diversion& d, Fn receive, std::chrono::milliseconds limit = 10s) {
  // The receive runs on its own thread so this thread can enforce the time limit.
  auto f = std::async(std::launch::async, receive);
  if (f.wait_for(limit) == std::future_status::ready)
    return f.get();
  // Closing the diversion ends the pending receive, so f.get() returns instead of hanging. Its
  // result is discarded and the timeout reports false.
  d.close();
  f.get();
  return false;
}

bool receivePacket(tw::os::Diversion& d, tw::os::Packet& p) {
  return within(d, [&] { return d.receive(p); });
}

// Starts the receiver in namespace B through ip netns exec and the game in this thread's namespace
// A. Construction blocks until both have reported in, so every datagram sent afterwards is visible
// to the diversion.
struct Peers {
  explicit Peers(const Namespaces& ns)
      : receiver("ip", "ip", {"netns", "exec", ns.b, tw::ostest::selfExe(), "--udp-recv", "9000"}),
        // A Windows game under the compatibility layer's loader.
        game(tw::ostest::copyNamedByArgv0(tw::ostest::selfExe(), games.path(), kGameArgv0), kGameArgv0,
             {"--game", "198.51.100.2", "9000"}) {
    if (receiver.line() != "ready")
      throw tw::ostest::Failure{"receiver did not start"};
    const auto l = game.line();
    if (!l || l->rfind("port ", 0) != 0)
      throw tw::ostest::Failure{"game did not start"};
    // The game prints "port N"; the number starts after the five characters of "port ".
    gamePort = static_cast<std::uint16_t>(std::stoi(l->substr(5)));
  }
  // The line the receiver prints for a datagram from the game: source A's address and the game's
  // bound port, then the payload.
  std::string fromGame(const std::string& text) const {
    return "recv 198.51.100.1:" + std::to_string(gamePort) + " " + text;
  }
  // The Windows-style argv[0] lets the test check that processNameOf yields just "fakegame.exe".
  static constexpr const char* kGameArgv0 = "C:\\Games\\fakegame.exe";
  tw::ostest::Child receiver;
  // Declared before game so the folder exists when game is built from it, because members are
  // initialized in declaration order.
  tw::ostest::TempDir games{"tw-divert-game"};
  tw::ostest::Child game;
  std::uint16_t gamePort = 0;
};

// Returns "<invalid>" when parsing fails or the payload is unusable, so a failed CHECK_EQ shows a
// readable value.
std::string payloadOf(const tw::os::Packet& p) {
  const auto t = tw::os::parseIpv4(p.data);
  return t && t->payloadValid ? std::string(t->payload.begin(), t->payload.end()) : std::string("<invalid>");
}

} // namespace

TEST_CASE("outbound UDP is diverted with its metadata; reinject, drop, exempt and inject do what they say") {
  Namespaces ns;
  ns.requireOk();
  const std::string before = savedRules();
  // Empty options give no TCP redirect port, so neither flow events nor TCP redirection are
  // active.
  auto div = tw::os::openDiversion({});
  CHECK(!div->hasFlowEvents());
  CHECK(!div->tcpRedirectActive());
  // Peers start after the diversion opens, so the game's first datagram is already queued.
  Peers peers(ns);

  // Reinjected: metadata, owner, and the receiver gets it unchanged.
  peers.game.send("send one");
  tw::os::Packet p;
  CHECK(receivePacket(*div, p));
  const auto t = tw::os::parseIpv4(p.data);
  CHECK(t.has_value());
  // Protocol 17 is UDP.
  CHECK_EQ(unsigned(t->protocol), 17u);
  CHECK(t->src == (Ipv4Endpoint{ipv4(198, 51, 100, 1), peers.gamePort}));
  CHECK(t->dst == kServer);
  CHECK_EQ(payloadOf(p), std::string("one"));
  CHECK(p.meta.direction == tw::os::Direction::Outbound);
  CHECK_EQ(p.meta.ifIndex, ::if_nametoindex("va"));
  // value_or(12345) makes a missing owner uid fail the check, unless the effective uid really were
  // 12345.
  CHECK_EQ(p.meta.ownerUid.value_or(12345), ::geteuid());
  const auto owner = div->udpPortOwner(peers.gamePort);
  CHECK_EQ(owner.value_or(0), static_cast<std::uint32_t>(peers.game.pid()));
  CHECK_EQ(div->processNameOf(*owner), std::string("fakegame.exe"));
  CHECK(div->reinject(p));
  CHECK_EQ(peers.receiver.line().value_or("<none>"), peers.fromGame("one"));

  // Dropped: the receiver's next datagram is the one after it.
  peers.game.send("send two");
  CHECK(receivePacket(*div, p));
  CHECK_EQ(payloadOf(p), std::string("two"));
  // No line is read for "two". The receiver's next line being "three" proves the dropped datagram
  // never arrived.
  div->drop(p);
  peers.game.send("send three");
  CHECK(receivePacket(*div, p));
  CHECK_EQ(payloadOf(p), std::string("three"));
  CHECK(div->reinject(p));
  CHECK_EQ(peers.receiver.line().value_or("<none>"), peers.fromGame("three"));

  // Injected: the game's socket gets the datagram from the server's address.
  const std::string reply = "reply from the server";
  const auto pkt = tw::os::buildIpv4Udp(kServer, {ipv4(198, 51, 100, 1), peers.gamePort},
                                        std::vector<std::uint8_t>(reply.begin(), reply.end()));
  // Injected on the interface the outbound packet used, with source and destination swapped
  // relative to the game's datagram.
  CHECK(div->injectInbound(pkt, p.meta.ifIndex, 0));
  CHECK_EQ(peers.game.line().value_or("<none>"), "recv 198.51.100.2:9000 " + reply);

  // Our own marked socket is never diverted: nobody gives it a verdict.
  const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The marked socket's datagram reaches the receiver although nothing calls receive. This shows
  // the rules let it bypass the queue.
  CHECK(tw::os::exemptSocket(own));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kServer.addr);
  to.sin_port = htons(kServer.port);
  CHECK(::sendto(own, "marked", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 6);
  const auto marked = peers.receiver.line();
  CHECK(marked.has_value() && marked->find(" marked") != std::string::npos);
  ::close(own);

  // Exempted: this packet goes on, and the rest of its connection skips the
  // queue (no verdict is ever given for "five").
  peers.game.send("send four");
  CHECK(receivePacket(*div, p));
  CHECK_EQ(payloadOf(p), std::string("four"));
  // After exempt, "five" arrives with no receive call, so the whole flow now skips the queue.
  CHECK(div->exempt(p));
  CHECK_EQ(peers.receiver.line().value_or("<none>"), peers.fromGame("four"));
  peers.game.send("send five");
  CHECK_EQ(peers.receiver.line().value_or("<none>"), peers.fromGame("five"));

  // A receive blocked in another thread ends when the diversion is closed.
  auto blocked = std::async(std::launch::async, [&] {
    tw::os::Packet q;
    return div->receive(q);
  });
  // A timeout after 200 ms shows receive is waiting, rather than having returned false at once.
  CHECK(blocked.wait_for(200ms) == std::future_status::timeout); // really blocked, not failed
  div->close();
  CHECK(!blocked.get());
  // Destroying the diversion is part of the cleanup, so it happens before the rules are compared
  // with the snapshot.
  div.reset();
  CHECK_EQ(savedRules(), before);
}

TEST_CASE("per-datagram cost of receive + reinject (informational)") {
  Namespaces ns;
  ns.requireOk();
  auto div = tw::os::openDiversion({});
  Peers peers(ns);
  constexpr int kCount = 2000;
  peers.game.send("burst " + std::to_string(kCount));
  tw::os::Packet p;
  int seen = 0;
  // Timing starts at the first packet, so the game's startup is excluded. The average divides by
  // seen - 1 intervals.
  std::chrono::steady_clock::time_point first;
  for (; seen < kCount; ++seen) {
    if (!receivePacket(*div, p))
      break;
    if (seen == 0)
      first = std::chrono::steady_clock::now();
    div->reinject(p);
  }
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
  CHECK_EQ(seen, kCount);
  std::printf("diverted %d datagrams: %.2f us each (receive + copy + verdict, sender-bound)\n", seen,
              double(us.count()) / (seen - 1));
  div->close();
}

TEST_CASE("TCP connections are redirected to the local port with their original destination") {
  Namespaces ns;
  ns.requireOk();
  const std::string before = savedRules();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding port 0 on any address lets the kernel pick a free port. getsockname then reads which
  // port it chose.
  CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0);
  CHECK(::listen(listener, 4) == 0);
  socklen_t len = sizeof(any);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
  const std::uint16_t tunnelPort = ntohs(any.sin_port);

  // Passing the listener's port turns on TCP redirection to it, with no problem reported.
  auto div = tw::os::openDiversion({tunnelPort});
  CHECK(div->tcpRedirectActive());
  CHECK(div->tcpRedirectProblem().empty());
  Peers peers(ns);

  peers.game.send("tcp 9100");
  tw::os::Packet syn;
  CHECK(within(*div, [&] { return div->receiveTcpConnect(syn); }));
  const auto t = tw::os::parseIpv4(syn.data);
  CHECK(t.has_value());
  CHECK_EQ(unsigned(t->protocol), 6u);
  CHECK(t->dst == (Ipv4Endpoint{kServer.addr, 9100}));
  // SYN without ACK is the first packet of the handshake, which is what receiveTcpConnect hands
  // out.
  CHECK((t->tcpFlags & tw::os::kTcpSyn) && !(t->tcpFlags & tw::os::kTcpAck));
  // The owner is found by matching the connection's source port and the game's pid in the socket
  // table.
  bool ownerFound = false;
  for (const auto& e : div->tcpSocketTable().value_or(std::vector<tw::os::SocketEntry>{}))
    if (e.local.port == t->src.port && e.pid == static_cast<std::uint32_t>(peers.game.pid()))
      ownerFound = true;
  CHECK(ownerFound);
  CHECK(div->redirectTcp(syn));

  pollfd pf{listener, POLLIN, 0};
  CHECK(::poll(&pf, 1, 10000) == 1);
  sockaddr_in peer{};
  len = sizeof(peer);
  const int conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  CHECK(conn >= 0);
  // The accepted peer port equals the game's source port, so this is the redirected connection
  // itself.
  CHECK_EQ(ntohs(peer.sin_port), t->src.port);
  // The listener still learns where the game meant to connect: 9100 on the server.
  const auto orig = tw::os::originalDestination(conn);
  CHECK(orig.has_value());
  CHECK(*orig == (Ipv4Endpoint{kServer.addr, 9100}));
  CHECK_EQ(peers.game.line().value_or("<none>"), std::string("tcp ok"));
  ::close(conn);

  // Reinjected: the connection goes to the real destination, where nothing
  // listens on that port, and is refused there.
  peers.game.send("tcp 9101");
  CHECK(within(*div, [&] { return div->receiveTcpConnect(syn); }));
  CHECK(tw::os::parseIpv4(syn.data)->dst == (Ipv4Endpoint{kServer.addr, 9101}));
  // Reinjecting the SYN sends it on unchanged. Nothing listens on 9101 in B, so the game reports
  // "tcp refused".
  CHECK(div->reinject(syn));
  CHECK_EQ(peers.game.line().value_or("<none>"), std::string("tcp refused"));

  div->close();
  div.reset();
  ::close(listener);
  CHECK_EQ(savedRules(), before);
}

TEST_CASE("rules left by a killed run let traffic pass and are removed by the next start") {
  Namespaces ns;
  ns.requireOk();
  const std::string before = savedRules();
  {
    // Opens a diversion in a separate process that is killed at the end of this block.
    tw::ostest::Child holder(tw::ostest::selfExe(), "holder", {"--hold"});
    CHECK_EQ(holder.line().value_or("<none>"), std::string("open"));
  } // SIGKILL: no cleanup
  const std::string crashed = savedRules();
  CHECK_EQ(count(crashed, ownJump("OUTPUT", "TIDEWELL")), 1u);
  CHECK(count(crashed, "NFQUEUE") >= 1);
  // A half-written chain from an older run.
  CHECK(run({iptablesTool(""), "-w", "-t", "mangle", "-A", "TIDEWELL_U" + std::to_string(::geteuid()), "-p",
             "icmp", "-j", "RETURN"}) == 0);

  // Nobody is bound to the queue: --queue-bypass lets the game through.
  {
    // The peers exist only in this block, so they are gone before the diversion below opens.
    Peers peers(ns);
    peers.game.send("send meanwhile");
    CHECK_EQ(peers.receiver.line().value_or("<none>"), peers.fromGame("meanwhile"));
  }

  auto div = tw::os::openDiversion({});
  const std::string running = savedRules();
  // Exactly one jump from each hook shows that opening replaced the dead run's rules instead of
  // adding a second set.
  CHECK_EQ(count(running, ownJump("OUTPUT", "TIDEWELL")), 1u);
  CHECK_EQ(count(running, ownJump("POSTROUTING", "TIDEWELL_POST")), 1u);
  // The icmp rule planted in the per-uid chain is gone after opening.
  CHECK_EQ(count(running, "-p icmp"), 0u);
  div->close();
  div.reset();
  CHECK_EQ(savedRules(), before);
}

TEST_CASE("the start-up sweep removes a killed run's rules but never those of an open diversion") {
  Namespaces ns;
  ns.requireOk();
  const std::string before = savedRules();
  // False means there was nothing to remove.
  CHECK(!tw::os::removeDiversionLeftovers()); // nothing there

  auto div = tw::os::openDiversion({});
  const std::string running = savedRules();
  // With this process bound to the queue, the sweep reports nothing and leaves every rule as it
  // was.
  CHECK(!tw::os::removeDiversionLeftovers()); // our queue is bound: not leftovers
  CHECK_EQ(savedRules(), running);
  div->close();
  div.reset();

  {
    tw::ostest::Child holder(tw::ostest::selfExe(), "holder", {"--hold"});
    CHECK_EQ(holder.line().value_or("<none>"), std::string("open"));
  } // SIGKILL: its rules stay
  CHECK_EQ(count(savedRules(), ownJump("OUTPUT", "TIDEWELL")), 1u);
  // True once it has removed the dead run's rules; the second call finds nothing and returns
  // false.
  CHECK(tw::os::removeDiversionLeftovers());
  CHECK_EQ(savedRules(), before);
  CHECK(!tw::os::removeDiversionLeftovers());
}

namespace {
// Descriptors of this process a child would inherit (0-2 aside), with what
// they are.
std::vector<std::string> inheritableDescriptors() {
  // Scans descriptors 3 to 1023. Those that are not open (fcntl fails) or are close-on-exec are
  // skipped. Each entry pairs the number with its /proc target, so a reused number with a new
  // target counts as new.
  std::vector<std::string> out;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC))
      continue;
    // Zero-filled, and readlink is given one byte less than the buffer, so the target always ends
    // with a terminator.
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    [[maybe_unused]] const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    out.push_back(std::to_string(fd) + " -> " + target);
  }
  return out;
}
} // namespace

TEST_CASE("an open diversion's descriptors are close-on-exec: a child never holds its queues") {
  Namespaces ns;
  ns.requireOk();
  const auto before = inheritableDescriptors();
  tw::os::DiversionOptions options;
  // Setting a redirect port opens the TCP queue as well as the UDP one, so descriptors for both
  // are checked.
  options.tcpRedirectPort = 45999; // both queues
  auto div = tw::os::openDiversion(options);
  const auto open = inheritableDescriptors();
  div->close();
  div.reset();
  // Compared after close so the diversion is torn down even when the check fails. The open list
  // must hold nothing that was not there before.
  CHECK_EQ(open.size(), before.size());
  for (const std::string& d : open)
    CHECK(std::find(before.begin(), before.end(), d) != before.end());
}

// ---- helper processes -------------------------------------------------------

namespace {

// Flushes after each line because stdout to a pipe is block-buffered, and the parent waits for
// whole lines.
void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Binds the port on every address and prints "recv address:port payload" for each datagram. It
// returns 1 only when bind or recvfrom fails.
int udpReceiverMain(int port) {
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return 1;
  say("ready");
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(u, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
      return 1;
    say("recv " + dotted(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
        std::string(buf, static_cast<std::size_t>(n)));
  }
}

// Binds an ephemeral port and reports it. It then waits on stdin commands and on replies to its
// socket together.
int gameMain(const char* dst, int dport) {
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return 1;
  socklen_t len = sizeof(a);
  ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  say("port " + std::to_string(ntohs(a.sin_port)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(dport));
  std::string in;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {u, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      return 1;
    if (fds[1].revents & POLLIN) {
      char buf[2048];
      sockaddr_in from{};
      len = sizeof(from);
      const ssize_t n = ::recvfrom(u, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        say("recv " + dotted(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
            std::string(buf, static_cast<std::size_t>(n)));
    }
    // Any event on stdin, hangup included, leads to a read. End of input returns 0, so the child
    // ends when the parent closes its stdin.
    if (fds[0].revents) {
      char buf[512];
      const ssize_t n = ::read(0, buf, sizeof(buf));
      if (n <= 0)
        return 0;
      // Commands can arrive split or several per read. They are buffered and cut at newlines, and
      // a partial line stays for the next read.
      in.append(buf, static_cast<std::size_t>(n));
      for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
        const std::string cmd = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (cmd.rfind("send ", 0) == 0) {
          const std::string text = cmd.substr(5);
          ::sendto(u, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        } else if (cmd.rfind("burst ", 0) == 0) {
          const int n = std::stoi(cmd.substr(6));
          for (int i = 0; i < n; ++i)
            ::sendto(u, "burst", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        } else if (cmd.rfind("tcp ", 0) == 0) {
          // Each tcp command dials the server's address on the given port with a new socket. It
          // reports the result and then closes the socket.
          const int t = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in tt = to;
          tt.sin_port = htons(static_cast<std::uint16_t>(std::stoi(cmd.substr(4))));
          const int rc = ::connect(t, reinterpret_cast<sockaddr*>(&tt), sizeof(tt));
          say(rc == 0 ? "tcp ok" : errno == ECONNREFUSED ? "tcp refused" : "tcp failed");
          ::close(t);
        }
      }
    }
  }
}

// Opens the diversion and waits to be killed, like a run that crashes.
int holdMain() {
  // Never closes the diversion. It blocks on stdin until killed, so its rules stay behind as after
  // a crash.
  auto div = tw::os::openDiversion({});
  say("open");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

} // namespace

// The same binary serves as each helper, chosen by argv[1]. A mode given without enough arguments
// falls through to running the tests.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--udp-recv" && argc > 2)
    return udpReceiverMain(std::atoi(argv[2]));
  if (mode == "--game" && argc > 3)
    return gameMain(argv[2], std::atoi(argv[3]));
  if (mode == "--hold")
    return holdMain();
  return tw::ostest::runAll();
}
