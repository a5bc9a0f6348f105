// Linux only (selected by CMake), needs root: diversions of several users on
// one machine. Two fresh network namespaces of this run joined by a veth
// pair (vethpair.h), so the host's own tables are never touched: in A the
// diversions and senders running as user A, user B and root; in B a UDP
// server that prints what it gets. Each diversion reinjects everything it
// receives and records it, so the server hears every datagram and the
// records tell who took which. The same executable serves as those helper
// processes (see main).
#include "../harness.h"

#include "child.h"
#include "iptablesrules.h"
#include "queuenamespaces.h"
#include "tempdir.h"
#include "tidewell/os/command.h"
#include "tidewell/os/divert.h"
#include "tidewell/os/linux/netrights.h"
#include "vethpair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using tw::ostest::Child;
using tw::ostest::count;
using tw::ostest::iptablesTool;
using tw::ostest::ownJump;
using tw::ostest::savedRules;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kUserA = 65534; // nobody
constexpr std::uint32_t kUserB = 64123; // no account
const char* const kTextInUse =
    "A fila de pacotes deste usuário já está em uso por outro processo (outra cópia do Tidewell?).";

int run(const std::vector<std::string>& args) {
  return tw::os::runQuietly(args, 60000).exitCode;
}

std::string uidText(std::uint32_t uid) {
  return std::to_string(uid);
}

// Gives up root for `uid` (group `uid`, no supplementary groups) for good.
bool becomeUser(std::uint32_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

class Lab : public tw::ostest::QueueNamespaces {
public:
  Lab() : QueueNamespaces("twdu", "needs root (network namespaces, iptables, NFQUEUE, switching users)") {}
};

// The server in namespace B and one sender per user in A (empty uid: root,
// this process's user).
struct Peers {
  explicit Peers(const Lab& lab)
      : server("ip", "ip", {"netns", "exec", lab.b, tw::ostest::selfExe(), "--udp-server", "9000"}),
        a(tw::ostest::selfExe(), "sender-a", {"--sender", uidText(kUserA)}),
        b(tw::ostest::selfExe(), "sender-b", {"--sender", uidText(kUserB)}),
        root(tw::ostest::selfExe(), "sender-root", {"--sender", "root"}) {
    CHECK_EQ(server.line().value_or("<none>"), std::string("ready"));
    CHECK_EQ(a.line().value_or("<none>"), "ready " + uidText(kUserA));
    CHECK_EQ(b.line().value_or("<none>"), "ready " + uidText(kUserB));
    CHECK_EQ(root.line().value_or("<none>"), std::string("ready 0"));
  }
  // Sends `text` from `sender` and waits until the server has it.
  void deliver(Child& sender, const std::string& text) {
    sender.send("send " + text);
    CHECK_EQ(server.line().value_or("<nothing within 10 s>"), text);
  }
  Child server, a, b, root;
};

// A user's diversion that reinjects every packet it receives, recording its
// payload and owner ("text@uid") before the verdict: whatever it took is in
// the record by the time the server has it.
class Recorder {
public:
  explicit Recorder(std::uint32_t uid, std::uint16_t tcpPort = 0)
      : m_div(tw::os::openDiversion({tcpPort, uid})), m_thread([this] { loop_(); }) {}
  ~Recorder() { close(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void close() {
    m_div->close();
    if (m_thread.joinable())
      m_thread.join();
  }
  // Everything taken so far, in order, separated by spaces.
  std::string seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

private:
  void loop_() {
    tw::os::Packet p;
    while (m_div->receive(p)) {
      const auto t = tw::os::parseIpv4(p.data);
      const std::string text =
          t && t->payloadValid ? std::string(t->payload.begin(), t->payload.end()) : std::string("<invalid>");
      {
        std::lock_guard lock(m_mutex);
        m_seen += (m_seen.empty() ? "" : " ") + text + "@" +
                  (p.meta.ownerUid ? std::to_string(*p.meta.ownerUid) : std::string("?"));
      }
      m_div->reinject(p);
    }
  }

  std::unique_ptr<tw::os::Diversion> m_div;
  std::mutex m_mutex;
  std::string m_seen;
  std::thread m_thread;
};

// The text openDiversion throws, or "<opened>".
std::string openError(const tw::os::DiversionOptions& options) {
  try {
    auto div = tw::os::openDiversion(options);
    div->close();
    return "<opened>";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The queue a rule line of iptables-save sends its packets to.
std::string queueNumber(const std::string& rules, const std::string& chain) {
  const std::string rule = "-A " + chain + " -p udp -j NFQUEUE --queue-num ";
  const auto at = rules.find(rule);
  return at == std::string::npos
             ? std::string()
             : rules.substr(at + rule.size(), rules.find(' ', at + rule.size()) - at - rule.size());
}

// The packets counted by the rule line of iptables-save -c that contains
// `fragment`; -1 without such a line.
long packetsOf(const std::string& rules, const std::string& fragment) {
  const auto at = rules.find(fragment);
  if (at == std::string::npos)
    return -1;
  const auto start = rules.rfind('\n', at) + 1; // npos + 1 == 0 for the first line
  return rules[start] == '[' ? std::atol(rules.c_str() + start + 1) : -1;
}

// Sets variables of this process for a scope, then restores them.
class ScopedEnv {
public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

TEST_CASE(
    "each user's diversion takes that user's UDP only; opening or closing one leaves the other's alone") {
  Lab lab;
  lab.requireOk();
  const std::string before = savedRules();
  Peers peers(lab);

  auto a = std::make_unique<Recorder>(kUserA);
  peers.deliver(peers.a, "a1");
  peers.deliver(peers.b, "b1");
  peers.deliver(peers.root, "r1");

  // B's start keeps A's rules and A's packets with A.
  auto b = std::make_unique<Recorder>(kUserB);
  const std::string both = savedRules();
  for (const std::uint32_t uid : {kUserA, kUserB}) {
    CHECK_EQ(count(both, ownJump("OUTPUT", "TIDEWELL", uid)), 1u);
    CHECK_EQ(count(both, ownJump("POSTROUTING", "TIDEWELL_POST", uid)), 1u);
  }
  const std::string queueA = queueNumber(both, "TIDEWELL_U" + uidText(kUserA));
  const std::string queueB = queueNumber(both, "TIDEWELL_U" + uidText(kUserB));
  CHECK(!queueA.empty() && !queueB.empty() && queueA != queueB);
  peers.deliver(peers.a, "a2");
  peers.deliver(peers.b, "b2");
  peers.deliver(peers.root, "r2");

  // A's stop removes A's rules only.
  a->close();
  const std::string onlyB = savedRules();
  CHECK_EQ(count(onlyB, "_U" + uidText(kUserA)), 0u);
  CHECK_EQ(count(onlyB, "_U" + uidText(kUserB)), count(both, "_U" + uidText(kUserB)));
  peers.deliver(peers.a, "a3");
  peers.deliver(peers.b, "b3");
  peers.deliver(peers.root, "r3");
  b->close();
  CHECK_EQ(savedRules(), before);

  const std::string ua = "@" + uidText(kUserA), ub = "@" + uidText(kUserB);
  CHECK_EQ(a->seen(), "a1" + ua + " a2" + ua);
  CHECK_EQ(b->seen(), "b2" + ub + " b3" + ub);
}

TEST_CASE("an open diversion survives the start-up sweeps and a second start for its user, told the queue is "
          "in use") {
  Lab lab;
  lab.requireOk();
  const std::string before = savedRules();
  Peers peers(lab);
  auto a = std::make_unique<Recorder>(kUserA);
  const std::string running = savedRules();

  // A's queue is bound: nothing of A's is a leftover, for any user's sweep.
  for (const std::uint32_t uid : {kUserA, kUserB, std::uint32_t(::geteuid())}) {
    CHECK(!tw::os::removeDiversionLeftovers(uid));
    CHECK_EQ(savedRules(), running);
  }

  // A second start for A, here (UDP only, with the TCP redirect) or in
  // another process, is refused for what it is and changes nothing.
  CHECK_EQ(openError({0, kUserA}), std::string(kTextInUse));
  CHECK_EQ(openError({45998, kUserA}), std::string(kTextInUse));
  {
    Child other(tw::ostest::selfExe(), "other", {"--hold", uidText(kUserA)});
    CHECK_EQ(other.line().value_or("<none>"), std::string("error ") + kTextInUse);
  }
  CHECK_EQ(savedRules(), running);
  peers.deliver(peers.a, "a1");

  // B's killed run leaves its rules; B's sweep removes them and only them.
  {
    Child holder(tw::ostest::selfExe(), "holder", {"--hold", uidText(kUserB)});
    CHECK_EQ(holder.line().value_or("<none>"), std::string("open"));
  } // SIGKILL: no cleanup
  CHECK_EQ(count(savedRules(), ownJump("OUTPUT", "TIDEWELL", kUserB)), 1u);
  CHECK(!tw::os::removeDiversionLeftovers(kUserA));
  CHECK(tw::os::removeDiversionLeftovers(kUserB));
  CHECK_EQ(savedRules(), running);
  CHECK(!tw::os::removeDiversionLeftovers(kUserB));
  peers.deliver(peers.a, "a2");
  peers.deliver(peers.b, "b1");

  a->close();
  CHECK_EQ(savedRules(), before);
  const std::string ua = "@" + uidText(kUserA);
  CHECK_EQ(a->seen(), "a1" + ua + " a2" + ua);
}

TEST_CASE("another user's packet fed into a diversion's queue goes on at once, never seen") {
  Lab lab;
  lab.requireOk();
  Peers peers(lab);
  Recorder a(kUserA);
  const std::string queueA = queueNumber(savedRules(), "TIDEWELL_U" + uidText(kUserA));
  CHECK(!queueA.empty());
  // A rule not of ours sends B's UDP into A's queue.
  CHECK(run({iptablesTool(""), "-w", "-t", "mangle", "-I", "OUTPUT", "1", "-p", "udp", "-m", "owner",
             "--uid-owner", uidText(kUserB), "-j", "NFQUEUE", "--queue-num", queueA}) == 0);
  peers.deliver(peers.b, "b1");
  peers.deliver(peers.a, "a1");
  peers.deliver(peers.b, "b2");
  // B's datagrams did go through that queue (the rule counted them).
  CHECK_EQ(packetsOf(savedRules(true), "--uid-owner " + uidText(kUserB) + " -j NFQUEUE"), 2l);
  a.close();
  CHECK_EQ(a.seen(), "a1@" + uidText(kUserA));
}

TEST_CASE("iptables runs from its own path with a fixed environment, whatever this process's") {
  Lab lab;
  lab.requireOk();
  Peers peers(lab);
  // A PATH that offers another iptables, and variables that make iptables
  // load code and take locks elsewhere.
  tw::ostest::TempDir dir("tw-divert-env");
  for (const char* name : {"iptables", "iptables-legacy"}) {
    std::ofstream(dir.path() / name) << "#!/bin/sh\ntouch '" << (dir.path() / "ran").string() << "'\n";
    fs::permissions(dir.path() / name, fs::perms::owner_all);
  }
  const std::string lock = (dir.path() / "caller.lock").string();
  ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", dir.str() + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("XTABLES_LIBDIR", "/nonexistent-evil");
  env.set("XTABLES_LOCKFILE", lock);
  env.set("TW_PROBE_ENV", "1");
  // The library folder would break iptables had it reached it.
  CHECK(run({iptablesTool(""), "-w", "-m", "owner", "-h"}) != 0);

  std::set<std::string> names;
  for (const std::string& e : tw::os::netrights::toolEnvironment()) {
    names.insert(e.substr(0, e.find('=')));
    if (e.starts_with("PATH="))
      CHECK_EQ(e, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  }
  CHECK(names.count("PATH") == 1 && names.count("TW_PROBE_ENV") == 0 && names.count("XTABLES_LIBDIR") == 0);
  for (const std::string& name : names)
    CHECK(name == "PATH" || name == "LANG" || name == "LC_ALL" || name == "XTABLES_LOCKFILE");

  Recorder a(kUserA);
  peers.deliver(peers.a, "a1");
  a.close();
  CHECK_EQ(a.seen(), "a1@" + uidText(kUserA));
  CHECK(!fs::exists(dir.path() / "ran"));
  CHECK(!fs::exists(lock));
}

namespace {
// What xtablesLockFile() and toolEnvironment() give `uid` in a process of
// its own with these variables ("-": unset): "lock <file>" and
// "env <entries joined by ;>", or "system lock" when the user may open the
// system's lock file.
std::vector<std::string> lockAs(std::uint32_t uid, const std::string& home, const std::string& runtime,
                                const std::string& session) {
  Child c(tw::ostest::selfExe(), "lock", {"--lockfile", uidText(uid), home, runtime, session});
  std::vector<std::string> out;
  while (const auto l = c.line())
    out.push_back(*l);
  return out;
}

void makeDir(const fs::path& p, std::uint32_t owner, fs::perms mode) {
  fs::create_directories(p);
  CHECK(::chown(p.c_str(), owner, owner) == 0);
  fs::permissions(p, mode);
}
} // namespace

TEST_CASE("a user's iptables lock file is in a folder only they may write, never a shared one") {
  if (::geteuid() != 0)
    SKIP("needs root (switching users)");
  tw::ostest::TempDir dir("tw-divert-lock");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path home = dir.path() / "home", taken = dir.path() / "taken";
  const fs::path service = dir.path() / "service", session = dir.path() / "session";
  const fs::path open = dir.path() / "open", roots = dir.path() / "roots";
  makeDir(home, kUserA, fs::perms(0755));
  makeDir(taken / ".cache", kUserA, fs::perms(0755));
  makeDir(taken / ".cache" / "tidewell", 0, fs::perms(0755)); // made first by someone else
  makeDir(service, kUserA, fs::perms(0700));
  makeDir(session, kUserA, fs::perms(0700));
  makeDir(open, kUserA, fs::perms(0777));
  makeDir(roots, 0, fs::perms(0700));

  const std::string inHome = (home / ".cache" / "tidewell" / "xtables.lock").string();
  struct Case {
    const char* what;
    std::string home, runtime, session, expected;
  } cases[] = {
      {"the service's runtime folder (the first listed)", home, service.string() + ":" + session.string(),
       session, (service / "tidewell-xtables.lock").string()},
      {"else the session's", home, "-", session, (session / "tidewell-xtables.lock").string()},
      {"folders of others or open to others are passed over for one in the home", home, roots, open, inHome},
      {"none when the home's folder was taken by someone else", taken, "-", "-", ""},
  };
  for (const Case& c : cases) {
    const auto out = lockAs(kUserA, c.home, c.runtime, c.session);
    if (!out.empty() && out[0] == "system lock")
      SKIP("this system lets any user take iptables' own lock file");
    CHECK_EQ(out.size(), 2u);
    CHECK_EQ(out[0], std::string("lock ") + c.expected);
    const std::string lockVar = c.expected.empty() ? "" : ";XTABLES_LOCKFILE=" + c.expected;
    CHECK_EQ(out[1], "env PATH=/usr/sbin:/usr/bin:/sbin:/bin;LANG=C.UTF-8;LC_ALL=C.UTF-8" + lockVar);
  }
  struct stat st {};
  CHECK(::lstat((home / ".cache" / "tidewell").c_str(), &st) == 0);
  CHECK(S_ISDIR(st.st_mode) && st.st_uid == kUserA && (st.st_mode & 07777) == 0700);
}

// ---- helper processes -------------------------------------------------------

namespace {

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int udpServerMain(int port) {
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return 1;
  say("ready");
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recv(u, buf, sizeof(buf), 0);
    if (n < 0)
      return 1;
    say(std::string(buf, static_cast<std::size_t>(n)));
  }
}

// Sends each "send <text>" line of its input to the server, as `user`
// ("root": as it was started).
int senderMain(const std::string& user) {
  if (user != "root" && !becomeUser(static_cast<std::uint32_t>(std::stoul(user))))
    return 1;
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(tw::os::ipv4(198, 51, 100, 2));
  to.sin_port = htons(9000);
  say("ready " + std::to_string(::geteuid()));
  std::string in;
  char buf[512];
  for (ssize_t n; (n = ::read(0, buf, sizeof(buf))) > 0;) {
    in.append(buf, static_cast<std::size_t>(n));
    for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
      const std::string cmd = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (cmd.rfind("send ", 0) == 0)
        ::sendto(u, cmd.data() + 5, cmd.size() - 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
  return 0;
}

// Opens a diversion for `uid` and waits to be killed, like a run that
// crashes; "error <text>" when it cannot.
int holdMain(std::uint32_t uid) {
  std::unique_ptr<tw::os::Diversion> div;
  try {
    div = tw::os::openDiversion({0, uid});
  } catch (const std::runtime_error& e) {
    say(std::string("error ") + e.what());
    return 1;
  }
  say("open");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int lockfileMain(std::uint32_t uid, char** vars) {
  const char* names[] = {"HOME", "RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"};
  for (int i = 0; i < 3; ++i)
    if (std::string(vars[i]) == "-")
      ::unsetenv(names[i]);
    else
      ::setenv(names[i], vars[i], 1);
  if (!becomeUser(uid))
    return 1;
  if (const int fd = ::open("/run/xtables.lock", O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    say("system lock");
    return 0;
  }
  say("lock " + tw::os::netrights::xtablesLockFile());
  std::string env;
  for (const std::string& e : tw::os::netrights::toolEnvironment())
    env += (env.empty() ? "" : ";") + e;
  say("env " + env);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--udp-server" && argc > 2)
    return udpServerMain(std::atoi(argv[2]));
  if (mode == "--sender" && argc > 2)
    return senderMain(argv[2]);
  if (mode == "--hold" && argc > 2)
    return holdMain(static_cast<std::uint32_t>(std::stoul(argv[2])));
  if (mode == "--lockfile" && argc > 5)
    return lockfileMain(static_cast<std::uint32_t>(std::stoul(argv[2])), argv + 3);
  return tw::ostest::runAll();
}
