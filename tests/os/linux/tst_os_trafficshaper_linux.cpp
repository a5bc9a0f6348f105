// Linux only, needs root: per-program limits and DSCP marks for real, in two
// fresh network namespaces joined by a veth pair. This thread (and the
// processes it starts) lives in A (198.51.100.1), where the rules and queueing
// disciplines go; a receiver in B (198.51.100.2) measures what arrives. The
// groups live in the machine's cgroup2 hierarchy under a name of this run,
// removed at the end. The same executable serves as the helper processes.
#include "../harness.h"

#include "child.h"
#include "tempdir.h"
#include "tidewell/os/command.h"
#include "tidewell/os/trafficshaper.h"
#include "vethpair.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using tw::ostest::Child;

namespace {

int run(const std::vector<std::string>& args) {
  return tw::os::runQuietly(args, 60000).exitCode;
}

std::string output(const std::vector<std::string>& args) {
  return tw::os::runCaptured(args, 60000).out;
}

std::string iptablesSave() {
  const std::string legacy = "/usr/sbin/iptables-legacy-save";
  return output(
      {::access(legacy.c_str(), X_OK) == 0 ? legacy : std::string("iptables-save"), "-t", "mangle"});
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cgroupMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos)
      continue;
    std::istringstream f(line.substr(0, dash));
    std::string w, mount;
    for (int i = 0; i < 5 && f >> w; ++i)
      mount = w;
    return mount;
  }
  return {};
}

std::string cgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0)
      return line.substr(3);
  return {};
}

const std::string kGroup = "tidewell-test-" + std::to_string(::getpid());

// Two namespaces and a group name of this run; everything of ours is gone
// when it ends.
class Namespaces : public tw::ostest::VethPair {
public:
  Namespaces() {
    if (::geteuid() != 0) {
      m_why = "needs root (network namespaces, cgroups, iptables, tc)";
      return;
    }
    mount = cgroupMount();
    if (mount.empty()) {
      m_why = "no cgroup2 hierarchy is mounted";
      return;
    }
    if (!setUp("twsh", m_why))
      return;
    tw::os::setShaperLinuxSettings({{}, kGroup, "TIDEWELL_QOS"});
    m_ok = true;
  }
  ~Namespaces() {
    if (hasHome()) {
      tw::os::removeAllShaping();
      leave();
    }
    tw::os::setShaperLinuxSettings({});
  }
  void requireOk() const {
    if (!m_ok)
      SKIP(m_why);
  }
  std::string baseDir() const { return mount + "/" + kGroup; }
  // Nothing of ours: no rule, no chain, no discipline, no group.
  bool clean() const {
    const std::string rules = iptablesSave();
    const std::string qdiscs = output({"tc", "qdisc", "show"});
    return rules.find("TIDEWELL_QOS") == std::string::npos && qdiscs.find("7457:") == std::string::npos &&
           !isDir(baseDir());
  }

  std::string mount;

private:
  bool m_ok = false;
  std::string m_why;
};

// The receiver in B: "report" answers, once nothing arrived for 300 ms,
// "<bytes> <bits per second between the first and last datagram> <datagrams
// with DSCP 46> <datagrams>" and starts counting anew.
struct Receiver {
  explicit Receiver(const Namespaces& ns)
      : child("ip", "ip", {"netns", "exec", ns.b, tw::ostest::selfExe(), "--recv", "9000"}) {
    if (child.line() != std::optional<std::string>("ready"))
      throw tw::ostest::Failure{"receiver did not start"};
  }
  struct Report {
    double bytes = 0, bps = 0, ef = 0, count = 0;
  };
  Report report() {
    child.send("report");
    Report r;
    std::istringstream(child.line(20s).value_or("")) >> r.bytes >> r.bps >> r.ef >> r.count;
    return r;
  }
  Child child;
};

// A sender named as its argv[0] says (a Windows path: a Windows program
// under the compatibility layer's loader): on "go" it opens its socket (so
// the socket belongs to the group it is in by then) and sends `what` to the
// receiver, then says "done".
struct Sender {
  Sender(const std::string& argv0, const std::string& what)
      : child(tw::ostest::copyNamedByArgv0(tw::ostest::selfExe(), dir.path(), argv0), argv0,
              {"--send", what}) {
    if (child.line() != std::optional<std::string>("ready"))
      throw tw::ostest::Failure{"sender did not start"};
  }
  void go() {
    child.send("go");
    if (child.line(20s) != std::optional<std::string>("done"))
      throw tw::ostest::Failure{"sender did not finish"};
  }
  tw::ostest::TempDir dir{"tw-sender"};
  Child child;
};

std::string thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

} // namespace

TEST_CASE(
    "a limited program gets about its limit, an unlimited one clearly more, by Windows or native name") {
  Namespaces ns;
  ns.requireOk();
  Receiver receiver(ns);

  struct Row {
    const char* limited; // the name given to the limit
    const char* argv0;   // how the program was started
    bool startedFirst;   // running before the limit (else found by a refresh)
  };
  for (const Row& row :
       {Row{"Blaster.exe", "C:\\Games\\blaster.exe", false}, Row{"steam.exe", "/usr/games/steam", true}}) {
    std::optional<Sender> running;
    if (row.startedFirst)
      running.emplace(row.argv0, "blast");
    tw::os::limitProgram(row.limited, 5'000'000);
    if (!running)
      running.emplace(row.argv0, "blast");
    Sender& sender = *running;
    if (!row.startedFirst) {
      CHECK(!contains(cgroupOf(sender.child.pid()), kGroup));
      tw::os::refreshShaping();
    }
    CHECK(contains(cgroupOf(sender.child.pid()), kGroup + "/p-"));
    CHECK(tw::os::shapingInForce());
    sender.go();
    const Receiver::Report limited = receiver.report();
    CHECK(limited.bps > 3e6);
    CHECK(limited.bps < 7e6);

    // Another program is not held back.
    Sender other("C:\\Games\\other.exe", "blast");
    other.go();
    const Receiver::Report free = receiver.report();
    CHECK(free.bps > 20e6);
    std::printf("       %s limited to 5 Mbit/s: %.1f Mbit/s; another program: %.1f Mbit/s\n", row.limited,
                limited.bps / 1e6, free.bps / 1e6);

    // Removed: the process is back where it was, nothing of ours stays.
    tw::os::removeProgramLimit(row.limited);
    CHECK(!contains(cgroupOf(sender.child.pid()), kGroup));
    CHECK(!tw::os::shapingInForce());
    CHECK(ns.clean());
    tw::os::removeProgramLimit(row.limited); // absent: nothing to do
  }
}

TEST_CASE("a marked program's datagrams carry DSCP 46, another's do not, and the mark goes away") {
  Namespaces ns;
  ns.requireOk();
  Receiver receiver(ns);

  Sender game("C:\\Games\\game.exe", "few");
  tw::os::markProgram("game.exe");
  tw::os::markProgram("game.exe"); // twice: one rule
  CHECK_EQ(output({"iptables-legacy", "-t", "mangle", "-S", "TIDEWELL_QOS"}).find("DSCP") !=
               std::string::npos,
           true);
  game.go();
  Receiver::Report r = receiver.report();
  CHECK(r.count > 0);
  CHECK_EQ(r.ef, r.count);

  Sender other("C:\\Games\\other.exe", "few");
  other.go();
  r = receiver.report();
  CHECK(r.count > 0);
  CHECK_EQ(r.ef, 0.0);

  tw::os::removeProgramMark("game.exe");
  CHECK(ns.clean());
  Sender after("C:\\Games\\game.exe", "few");
  after.go();
  r = receiver.report();
  CHECK(r.count > 0);
  CHECK_EQ(r.ef, 0.0);
}

TEST_CASE("limit and mark share a program's group; a new limit replaces the old; removing all cleans up") {
  Namespaces ns;
  ns.requireOk();
  Sender game("C:\\Games\\both.exe", "few");
  const std::string before = cgroupOf(game.child.pid());
  tw::os::limitProgram("both.exe", 5'000'000);
  tw::os::markProgram("both.exe");
  tw::os::limitProgram("both.exe", 2'500'000);
  tw::os::limitProgram("second.exe", 1'000'000);
  const std::string rules = output({"iptables-legacy", "-t", "mangle", "-S", "TIDEWELL_QOS"});
  std::size_t classify = 0;
  for (auto at = rules.find("CLASSIFY"); at != std::string::npos; at = rules.find("CLASSIFY", at + 1))
    ++classify;
  CHECK_EQ(classify, std::size_t(2));
  CHECK(contains(rules, "tw-rate=2500000"));
  CHECK(!contains(rules, "tw-rate=5000000"));
  const std::string classes = output({"tc", "class", "show", "dev", "va"});
  CHECK(contains(classes, "rate 2500Kbit"));
  CHECK(contains(classes, "rate 1Mbit"));
  CHECK(contains(cgroupOf(game.child.pid()), kGroup + "/p-both"));

  // An interface that appears later gets the limits at the next refresh.
  CHECK_EQ(run({"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vd"}), 0);
  CHECK(!contains(output({"tc", "class", "show", "dev", "vc"}), "rate 1Mbit"));
  tw::os::refreshShaping();
  const std::string later = output({"tc", "class", "show", "dev", "vc"});
  CHECK(contains(later, "rate 2500Kbit"));
  CHECK(contains(later, "rate 1Mbit"));

  // Removing the limit keeps the mark (and the group).
  tw::os::removeProgramLimit("both.exe");
  CHECK(contains(cgroupOf(game.child.pid()), kGroup + "/p-both"));
  CHECK(!contains(output({"tc", "class", "show", "dev", "va"}), "rate 2500Kbit"));

  tw::os::removeAllShaping();
  CHECK(ns.clean());
  CHECK_EQ(cgroupOf(game.child.pid()), before);
}

TEST_CASE("without rights or without cgroup2 the calls fail honestly and leave nothing") {
  Namespaces ns;
  ns.requireOk();
  Child nobody(tw::ostest::selfExe(), "unprivileged", {"--unprivileged"});
  const std::string text = nobody.line().value_or("<none>");
  CHECK(contains(text, "sem permissão"));

  tw::os::setShaperLinuxSettings({"/nonexistent-cgroup2", kGroup, "TIDEWELL_QOS"});
  CHECK(contains(thrown([] { tw::os::limitProgram("x.exe", 1'000'000); }), "não suportado"));
  CHECK(contains(thrown([] { tw::os::markProgram("x.exe"); }), "não suportado"));
  tw::os::setShaperLinuxSettings({{}, kGroup, "TIDEWELL_QOS"});

  for (const char* hostile : {"../../x.exe", "a;b.exe", "$(id).exe", "a/b", ".", "..", "", "x\n.exe"})
    CHECK(contains(thrown([hostile] { tw::os::limitProgram(hostile, 1'000'000); }), "inválido"));
  CHECK(ns.clean());
}

namespace {

int receiverMain(int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  const int big = 8 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  double bytes = 0, ef = 0, count = 0;
  std::chrono::steady_clock::time_point first, last;
  bool reportWanted = false;
  char buf[2048];
  for (;;) {
    pollfd p[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
    const int n = ::poll(p, 2, reportWanted ? 300 : -1);
    if (n == 0 && reportWanted) {
      const double secs = std::chrono::duration<double>(last - first).count();
      std::printf("%.0f %.0f %.0f %.0f\n", bytes, secs > 0 ? bytes * 8 / secs : 0.0, ef, count);
      std::fflush(stdout);
      bytes = ef = count = 0;
      reportWanted = false;
      continue;
    }
    if (p[1].revents) {
      char line[64];
      if (::read(0, line, sizeof line) <= 0)
        return 0;
      reportWanted = true;
    }
    if (p[0].revents & POLLIN) {
      iovec iov{buf, sizeof buf};
      char control[64];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(s, &m, 0);
      if (got <= 0)
        continue;
      const auto now = std::chrono::steady_clock::now();
      if (count == 0)
        first = now;
      last = now;
      bytes += static_cast<double>(got);
      ++count;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && (*CMSG_DATA(c) >> 2) == 46)
          ++ef;
    }
  }
}

// "blast": as fast as it can for 2 s; "few": 20 datagrams.
int senderMain(const std::string& what) {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  if (::read(0, line, sizeof line) <= 0)
    return 1;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  ::inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
  char payload[1200] = {};
  if (what == "blast") {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
      ::sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    for (int i = 0; i < 20; ++i)
      ::sendto(s, payload, 100, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::printf("done\n");
  std::fflush(stdout);
  // Stays (and keeps its group) until killed.
  while (::read(0, line, sizeof line) > 0) {
  }
  return 0;
}

int unprivilegedMain() {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
    std::printf("cannot drop rights\n");
    return 1;
  }
  std::printf("%s\n", thrown([] { tw::os::limitProgram("x.exe", 1'000'000); }).c_str());
  std::fflush(stdout);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--recv" && argc > 2)
    return receiverMain(std::atoi(argv[2]));
  if (mode == "--send" && argc > 2)
    return senderMain(argv[2]);
  if (mode == "--unprivileged")
    return unprivilegedMain();
  return tw::ostest::runAll();
}
