// Linux only (selected by CMake), needs root: the Linux PC tweaks against
// the real kernel where this machine has the thing (TCP settings and
// adapters in network namespaces of their own, a refusing sysfs file, glibc
// reading gai.conf), and against fakes that behave like the real thing only
// where it is out of reach: an EEE-capable NIC driver (a fake `ethtool`),
// the power-profiles daemon, CPU frequency scaling (a sysfs tree) and
// rebooting.
#include "../harness.h"
#include "tempdir.h"

#include "tidewell/os/command.h"
#include "tidewell/os/linuxtuning.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace lt = tw::os::linuxtuning;
using tw::ostest::Failure;
using tw::ostest::Skip;

namespace tw::os::linuxtuning {
// These printers sit in the library's own namespace, so argument-dependent lookup finds them
// wherever a record of these types is streamed. A governor record prints as cpu=governor, for
// example cpu0=powersave.
std::ostream& operator<<(std::ostream& os, const GovernorRecord& r) {
  return os << r.cpu << '=' << r.governor;
}
// Prints the setting's name and the value it held before the change, for example
// net.ipv4.tcp_autocorking=1.
std::ostream& operator<<(std::ostream& os, const SysctlRecord& r) {
  return os << r.name << '=' << r.prev;
}
// An EEE record carries only the adapter name, so that name is all it prints.
std::ostream& operator<<(std::ostream& os, const EeeRecord& r) {
  return os << r.iface;
}
// Prints a vector inside braces, with ';' after each element, for example
// {cpu0=powersave;cpu2=schedutil;}. It must be declared before the PowerRecord printer, which
// streams its governors vector through it.
template <typename T> std::ostream& operator<<(std::ostream& os, const std::vector<T>& v) {
  os << '{';
  for (const T& x : v)
    os << x << ';';
  return os << '}';
}
// An empty profile prints as "profile= ", which is the case whenever the governors were changed
// instead of the daemon's profile.
std::ostream& operator<<(std::ostream& os, const PowerRecord& r) {
  return os << "profile=" << r.profile << " governors=" << r.governors;
}
} // namespace tw::os::linuxtuning

namespace {

// Each test's folders carry its own prefix.
class TempDir : public tw::ostest::TempDir {
public:
  TempDir() : tw::ostest::TempDir("tw-linuxtuning") {}
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because
// inserting a buffer that yields no characters only sets failbit on the string stream. The tests
// rely on this when a calls log was never written.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent folders first, so the fake sysfs and state trees can be written in a
// single call. The trunc flag replaces any earlier content.
void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Mode 0755 lets the fake commands be run once their folder is put first on PATH.
void writeScript(const fs::path& path, const std::string& text) {
  writeAll(path, text);
  fs::permissions(path, fs::perms(0755));
}

// Returns true when fn throws a runtime_error whose text contains part, and false when fn throws
// nothing. A runtime_error with other text becomes a Failure, so a wrong error fails the test
// instead of reading as "did not throw". Other exception types pass through unchanged.
bool throwsWith(const std::function<void()>& fn, const std::string& part) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find(part) != std::string::npos)
      return true;
    throw Failure{std::string("unexpected error text: ") + e.what()};
  }
  return false;
}

// An environment variable set for one scope.
class EnvGuard {
public:
  // Only the pointer to name is kept, so name must outlive the guard. Every caller here passes a
  // string literal.
  EnvGuard(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name))
      m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the value saved at construction, or removes the variable if it did not exist before.
  ~EnvGuard() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // Copying is deleted because two guards would both restore the variable. pathFirst can still
  // return one by value, since C++17 builds a returned temporary directly in the caller without a
  // copy.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// `dir` first on the PATH.
EnvGuard pathFirst(const fs::path& dir) {
  // When PATH is unset, a minimal system path is used, so the real tools the fakes stand beside
  // can still be found.
  const char* path = std::getenv("PATH");
  // Putting dir first makes the fake ethtool, powerprofilesctl or systemctl win over the installed
  // ones for as long as the guard lives.
  return EnvGuard("PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

// Checks the effective user, since that is what the kernel tests when creating namespaces and
// mounting.
void needRoot() {
  if (::geteuid() != 0)
    SKIP("needs root (network and mount namespaces)");
}

// Reports only whether the command succeeded. Its output is discarded.
bool run(const std::vector<std::string>& argv) {
  return tw::os::runQuietly(argv, 30000).succeeded();
}

// Runs `fn` in a child process with a network namespace of its own, whose
// /sys is a sysfs of that namespace (as `ip netns exec` does it) and whose
// mounts go away with it. Failures and skips come back to this process.
void inNamespace(const std::function<void()>& fn) {
  // Checked before the fork, so a skip is raised in this process directly.
  needRoot();
  // O_CLOEXEC keeps the write end out of the commands the child runs. The parent reads until end
  // of file, and an inherited write end in a lingering process would hold that back until the
  // deadline.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    throw Failure{"pipe"};
  // Everything up to _exit runs in the child. Namespace changes made there never reach this
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    // The verdict's first character gives the outcome, P for passed, S for skipped or F for
    // failed, and the rest carries the reason. It starts as a pass and only an exception changes
    // it.
    std::string verdict = "P";
    try {
      // Unsharing the mount namespace as well lets the child remount /sys without touching the
      // host's mounts.
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        SKIP("cannot create network and mount namespaces");
      // Marking every mount private stops the /sys change and later bind mounts from propagating
      // to the host. The old /sys is detached and a fresh sysfs mounted, so /sys/class/net lists
      // this namespace's adapters.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        SKIP("cannot mount a sysfs of the new namespace");
      // A new network namespace starts with loopback down. Some checks and commands may need it
      // up.
      if (!run({"ip", "link", "set", "lo", "up"}))
        throw Failure{"ip link set lo up"};
      // CHECK and SKIP inside fn throw, and the handlers below turn them into the verdict.
      fn();
    } catch (const Skip& s) {
      verdict = "S" + s.reason;
    } catch (const Failure& f) {
      verdict = "F" + f.what;
    } catch (const std::exception& e) {
      verdict = std::string("Fexception ") + e.what();
    }
    // The verdict is written once and the result is not checked. The child then leaves with _exit,
    // which runs none of the static destructors or atexit handlers copied from the parent.
    const ssize_t ignored = ::write(pipe[1], verdict.data(), verdict.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The parent closed its write end just above. Without that, read would never see end of file.
  std::string verdict;
  // One deadline of 90 seconds covers the whole child.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    // The time left is recomputed on each round, so several partial reads share the same deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pipe[0], POLLIN, 0};
    // If the deadline passes or poll times out or fails, the child is killed and reading stops.
    // The verdict then usually stays empty and is reported as a failure below.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[1024];
    // A return of 0 means the child exited and closed its end, which ends the loop normally. Long
    // verdicts arrive over several reads and are appended.
    const ssize_t n = ::read(pipe[0], buf, sizeof(buf));
    if (n <= 0)
      break;
    verdict.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  // waitpid reaps the child in every case. Its status is only reported when no verdict came back.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty verdict means the child crashed, was killed at the deadline, or exited without
  // writing.
  if (verdict.empty())
    throw Failure{"the namespace child ended without a verdict (status " + std::to_string(status) + ")"};
  // An S or F verdict is raised again in this process. A P verdict returns normally.
  if (verdict[0] == 'S')
    throw Skip{verdict.substr(1)};
  if (verdict[0] == 'F')
    throw Failure{verdict.substr(1)};
}

// A network namespace file descriptor of this thread, for setns.
int netnsFd() {
  // After unshare, the thread's namespace link refers to the new namespace. Keeping it open lets
  // setns switch back to it later. It returns -1 on failure, which the caller checks.
  return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// Reads from /proc/sys/net/ipv4 of the current namespace and trims trailing newlines and spaces,
// so "1\n" compares as "1".
std::string sysctl(const char* name) {
  std::string v = readAll(fs::path("/proc/sys/net/ipv4") / name);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
    v.pop_back();
  return v;
}

// The read-back check catches a write that the ofstream silently failed to make.
void setSysctl(const char* name, const std::string& value) {
  std::ofstream(fs::path("/proc/sys/net/ipv4") / name) << value;
  CHECK_EQ(sysctl(name), value);
}

// $2 is the adapter name, so each adapter's state is the file named after it. Each call appends
// its arguments to the calls file before anything else, for example "--set-eee twa eee off", which
// the tests then count.
std::string fakeEthtool() {
  // Answers like ethtool 6.1 over netlink for a driver with EEE; the state
  // of each adapter is a file: "on", "on-inactive" (link down), "off", and
  // no file for a driver without the setting. <if>.refuse makes --set-eee
  // fail the way a refused netlink request does.
  return R"sh(#!/bin/sh
echo "$*" >> "$TW_FAKE_EEE/calls"
state="$TW_FAKE_EEE/$2"
case "$1" in
--show-eee)
  if [ ! -f "$state" ]; then echo "netlink error: Operation not supported" >&2; exit 1; fi
  printf 'EEE settings for %s:\n' "$2"
  case "$(cat "$state")" in
  on) printf '\tEEE status: enabled - active\n\tTx LPI: 17 (us)\n' ;;
  on-inactive) printf '\tEEE status: enabled - inactive\n\tTx LPI: 17 (us)\n' ;;
  *) printf '\tEEE status: disabled\n\tTx LPI: disabled\n' ;;
  esac
  printf '\tSupported EEE link modes:  100baseT/Full\n\t                           1000baseT/Full\n'
  printf '\tAdvertised EEE link modes:  100baseT/Full\n\t                            1000baseT/Full\n'
  printf '\tLink partner advertised EEE link modes:  100baseT/Full\n\t                                         1000baseT/Full\n'
  ;;
--set-eee)
  if [ -f "$TW_FAKE_EEE/$2.refuse" ]; then echo "netlink error: Operation not permitted" >&2; exit 76; fi
  if [ ! -f "$state" ]; then echo "netlink error: Operation not supported" >&2; exit 76; fi
  if [ "$3" != eee ]; then echo "ethtool (--set-eee): unknown parameter '$3'" >&2; exit 1; fi
  echo "$4" > "$state"
  ;;
*) exit 1 ;;
esac
)sh";
}

// Trims the single newline that the fake's echo adds, so a state written as "off\n" reads as
// "off".
std::string eeeState(const fs::path& dir, const std::string& iface) {
  std::string v = readAll(dir / iface);
  if (!v.empty() && v.back() == '\n')
    v.pop_back();
  return v;
}

// Splits the text on newlines. A final newline adds no empty element, so "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

// A sysfs tree of CPUs: name → (offered governors, current governor).
void fakeCpu(const fs::path& sys, const std::string& cpu, const std::string& offered,
             const std::string& current) {
  // The fake tree follows the sysfs layout under <sys>/devices/system/cpu/<cpu>/cpufreq.
  const fs::path dir = sys / "devices/system/cpu" / cpu / "cpufreq";
  // The list of offered governors ends in a space and then a newline, so the code reading it must
  // tolerate both.
  writeAll(dir / "scaling_available_governors", offered + " \n");
  writeAll(dir / "scaling_governor", current + "\n");
}

// Trims one newline. Values the code under test writes without a newline read back the same way.
std::string governor(const fs::path& sys, const std::string& cpu) {
  std::string v = readAll(sys / "devices/system/cpu" / cpu / "cpufreq/scaling_governor");
  if (!v.empty() && v.back() == '\n')
    v.pop_back();
  return v;
}

// The power-profiles daemon's client: "get", "list" and "set" as
// powerprofilesctl 0.12 prints them; "down" in the state makes it fail like
// the client does when the daemon is not running.
std::string fakePowerProfilesCtl() {
  // The log line is written before the "down" check, so even failed calls leave a trace. "list"
  // marks the current profile with "* ", and "set" only accepts a name from the offered file;
  // anything else exits with 1.
  return R"sh(#!/bin/sh
dir="$TW_FAKE_PPD"
echo "$*" >> "$dir/calls"
if [ -f "$dir/down" ]; then
  echo "Couldn't get profile: org.freedesktop.DBus.Error.ServiceUnknown" >&2; exit 1
fi
current=$(cat "$dir/current")
case "$1" in
get) echo "$current" ;;
list)
  for p in $(cat "$dir/offered"); do
    mark="  "; [ "$p" = "$current" ] && mark="* "
    printf '%s%s:\n    CpuDriver:\tintel_pstate\n    PlatformDriver:\tplatform_profile\n\n' "$mark" "$p"
  done ;;
set)
  for p in $(cat "$dir/offered"); do
    if [ "$p" = "$2" ]; then echo "$2" > "$dir/current"; exit 0; fi
  done
  echo "Cannot switch to unavailable profile" >&2; exit 1 ;;
*) exit 1 ;;
esac
)sh";
}

// getent ahosts prints one "address type name" line per address, in the order glibc sorted them.
// Taking the output up to its first space gives the address glibc put first.
std::string firstAddress(const std::string& host) {
  const tw::os::CommandOutput o = tw::os::runCaptured({"getent", "ahosts", host}, 20000);
  CHECK(o.result.succeeded());
  return o.out.substr(0, o.out.find(' '));
}

} // namespace

// --- captured command runs ---

TEST_CASE("a captured run returns standard output, standard error and the exit code") {
  // The output has no trailing newline and the exit code is not zero. This shows the streams are
  // returned exactly as written and that a non-zero code is still reported with started true.
  const auto o = tw::os::runCaptured({"sh", "-c", "printf 'out\\nput'; printf err >&2; exit 7"}, 20000);
  CHECK(o.result.started);
  CHECK(!o.result.timedOut);
  CHECK_EQ(o.result.exitCode, 7);
  CHECK_EQ(o.out, std::string("out\nput"));
  CHECK_EQ(o.err, std::string("err"));
  // Standard input is the null device: cat ends at once.
  const auto cat = tw::os::runCaptured({"cat"}, 20000);
  CHECK(cat.result.succeeded());
  CHECK_EQ(cat.out, std::string());
  // The shell kills itself with signal 9. The result records that signal with exit code -1, and
  // the line printed before the kill is still kept.
  const auto killed = tw::os::runCaptured({"sh", "-c", "echo before; kill -9 $$"}, 20000);
  CHECK_EQ(killed.result.signal, 9);
  CHECK_EQ(killed.result.exitCode, -1);
  CHECK_EQ(killed.out, std::string("before\n"));
  // A program that cannot be found gives started false rather than an exception.
  CHECK(!tw::os::runCaptured({"tidewell-no-such-program-here"}, 5000).result.started);
}

TEST_CASE("a captured run is killed at its time limit and keeps what was printed") {
  const auto start = std::chrono::steady_clock::now();
  // exec makes the started process itself the sleep, so killing it at the limit of 300 ends the
  // sleep too. The elapsed-time check of under five seconds shows that the limit was enforced.
  const auto o = tw::os::runCaptured({"sh", "-c", "echo started; exec sleep 30"}, 300);
  const auto took = std::chrono::steady_clock::now() - start;
  CHECK(o.result.started);
  CHECK(o.result.timedOut);
  CHECK_EQ(o.result.exitCode, -1);
  CHECK(!o.result.succeeded());
  CHECK_EQ(o.out, std::string("started\n"));
  CHECK(took < std::chrono::seconds(5));
}

TEST_CASE("a captured run keeps 1 MiB of each stream and reads the rest without blocking the program") {
  // Each stream gets more than 1 << 20 bytes: 3000000 on stdout and 2500000 on stderr. Exactly 1
  // << 20 are kept from each. The "done" written last to stderr is beyond the cap, which the
  // all-'b' check confirms. The run succeeding shows the rest was still read, so the program never
  // blocked on a full pipe.
  const auto o = tw::os::runCaptured(
      {"sh", "-c",
       "head -c 3000000 /dev/zero | tr '\\0' a; head -c 2500000 /dev/zero | tr '\\0' b >&2; echo done >&2"},
      20000);
  CHECK(o.result.succeeded());
  CHECK_EQ(o.out.size(), std::size_t(1) << 20);
  CHECK_EQ(o.err.size(), std::size_t(1) << 20);
  CHECK(std::all_of(o.out.begin(), o.out.end(), [](char c) { return c == 'a'; }));
  CHECK(std::all_of(o.err.begin(), o.err.end(), [](char c) { return c == 'b'; }));
}

TEST_CASE("a captured run ends with the program even when a background child keeps its output open") {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout and holds it open for five seconds. Finishing in under
  // four seconds shows the run ends when the shell exits, not when the pipe reaches end of file.
  const auto o = tw::os::runCaptured({"sh", "-c", "sleep 5 & echo done"}, 20000);
  CHECK(o.result.succeeded());
  CHECK_EQ(o.out, std::string("done\n"));
  CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(4));
}

// --- TCP ---

TEST_CASE("TCP low latency: applied, recorded exactly and reverted in its own network namespace only") {
  // The first unshare creates namespace B and the second creates A, which stays current. B gets
  // the opposite values, so any write that leaked into it would show.
  inNamespace([] {
    // B: a second namespace with values of its own.
    if (::unshare(CLONE_NEWNET) != 0)
      SKIP("cannot create a second network namespace");
    const int b = netnsFd();
    setSysctl("tcp_autocorking", "0");
    setSysctl("tcp_slow_start_after_idle", "1");
    if (::unshare(CLONE_NEWNET) != 0)
      SKIP("cannot create a network namespace");
    const int a = netnsFd();
    CHECK(a >= 0 && b >= 0);
    setSysctl("tcp_autocorking", "1");
    setSysctl("tcp_slow_start_after_idle", "0");
    setSysctl("ip_forward", "0");

    // Both settings are recorded with their earlier values, even tcp_slow_start_after_idle, which
    // was already 0. ip_forward, set to 0 above, is neither recorded nor changed.
    const auto records = lt::applyTcpLowLatency();
    const std::vector<lt::SysctlRecord> expected{{"net.ipv4.tcp_autocorking", "1"},
                                                 {"net.ipv4.tcp_slow_start_after_idle", "0"}};
    CHECK_EQ(records, expected);
    CHECK_EQ(sysctl("tcp_autocorking"), std::string("0"));
    CHECK_EQ(sysctl("tcp_slow_start_after_idle"), std::string("0"));

    // The check switches to B, confirms B kept its own values, and switches back to A before
    // reverting.
    CHECK(::setns(b, CLONE_NEWNET) == 0);
    CHECK_EQ(sysctl("tcp_autocorking"), std::string("0"));
    CHECK_EQ(sysctl("tcp_slow_start_after_idle"), std::string("1"));
    CHECK(::setns(a, CLONE_NEWNET) == 0);

    lt::revertSysctls(records);
    CHECK_EQ(sysctl("tcp_autocorking"), std::string("1"));
    CHECK_EQ(sysctl("tcp_slow_start_after_idle"), std::string("0"));

    // A hostile record reaches no other setting, and the good entries beside
    // it are still put back.
    setSysctl("tcp_autocorking", "0");
    CHECK(throwsWith(
        [] {
          // The first record names a setting outside the ones applied, the second climbs out with
          // "..", and the third carries a newline in its value. After the throw, ip_forward and
          // tcp_slow_start_after_idle are unchanged while tcp_autocorking is back at 1. So bad
          // entries are skipped, good ones are still applied, and the error comes afterwards.
          lt::revertSysctls({{"net.ipv4.ip_forward", "1"},
                             {"net.ipv4.tcp_autocorking/../ip_forward", "1"},
                             {"net.ipv4.tcp_slow_start_after_idle", "1\n/x"},
                             {"net.ipv4.tcp_autocorking", "1"}});
        },
        "inválido"));
    CHECK_EQ(sysctl("ip_forward"), std::string("0"));
    CHECK_EQ(sysctl("tcp_slow_start_after_idle"), std::string("0"));
    CHECK_EQ(sysctl("tcp_autocorking"), std::string("1"));
  });
}

TEST_CASE("TCP low latency: a refused write is rolled back and a missing setting is not supported") {
  TempDir proc;
  const fs::path ipv4 = proc.path() / "net/ipv4";
  // The empty folder stands in for /proc/sys. With neither setting present, the result is the
  // not-supported error and nothing is written.
  CHECK(throwsWith([&] { lt::applyTcpLowLatency(proc.str()); }, "não suportado"));
  writeAll(ipv4 / "tcp_autocorking", "1\n");
  CHECK(throwsWith([&] { lt::applyTcpLowLatency(proc.str()); }, "não suportado"));
  CHECK_EQ(readAll(ipv4 / "tcp_autocorking"), std::string("1\n"));
  // A sysfs file without a write operation: the kernel refuses even root.
  fs::create_symlink("/sys/class/net/lo/ifindex", ipv4 / "tcp_slow_start_after_idle");
  CHECK(throwsWith([&] { lt::applyTcpLowLatency(proc.str()); }, "sem permissão"));
  CHECK_EQ(readAll(ipv4 / "tcp_autocorking"), std::string("1"));
  CHECK_EQ(readAll("/sys/class/net/lo/ifindex"), std::string("1\n"));
}

// --- adapters ---

TEST_CASE("adapter power saving: a veth pair has no EEE, so nothing is recorded (real ethtool)") {
  inNamespace([] {
    CHECK(run({"ip", "link", "add", "twva", "type", "veth", "peer", "name", "twvb"}));
    CHECK(run({"ip", "link", "set", "twva", "up"}));
    CHECK(fs::exists("/sys/class/net/twva"));
    const auto shown = tw::os::runCaptured({"ethtool", "--show-eee", "twva"}, 20000);
    CHECK(shown.result.started); // ethtool comes with the setup script
    CHECK(!shown.result.succeeded());
    // The veth adapter is the only one besides lo, and ethtool refused to show it, so the expected
    // result is an empty list. Reverting an empty list does nothing.
    CHECK_EQ(lt::applyAdapterPowerSaving(), std::vector<lt::EeeRecord>{});
    lt::revertAdapterPowerSaving({});
  });
}

TEST_CASE("adapter power saving: EEE switched off where a driver has it on, put back, rolled back") {
  inNamespace([] {
    CHECK(run({"ip", "link", "add", "twa", "type", "veth", "peer", "name", "twb"}));
    // The two pairs give four adapters whose fake states cover each case: on, off, on while the
    // link is down, and no EEE setting at all.
    CHECK(run({"ip", "link", "add", "twc", "type", "veth", "peer", "name", "twd"}));
    TempDir dir;
    writeScript(dir.path() / "bin/ethtool", fakeEthtool());
    const auto path = pathFirst(dir.path() / "bin");
    const fs::path state = dir.path() / "eee";
    fs::create_directories(state);
    const EnvGuard env("TW_FAKE_EEE", state.string());
    writeAll(state / "twa", "on\n");
    writeAll(state / "twb", "off\n");
    writeAll(state / "twc", "on-inactive\n");
    // twd: no file, a driver without the setting.

    const auto records = lt::applyAdapterPowerSaving();
    // "on-inactive" counts as on, so twc is recorded along with twa. twb was already off, and twd
    // has no setting.
    CHECK_EQ(records, (std::vector<lt::EeeRecord>{{"twa"}, {"twc"}}));
    CHECK_EQ(eeeState(state, "twa"), std::string("off"));
    CHECK_EQ(eeeState(state, "twb"), std::string("off"));
    CHECK_EQ(eeeState(state, "twc"), std::string("off"));
    const auto calls = lines(readAll(state / "calls"));
    CHECK(std::none_of(calls.begin(), calls.end(),
                       [](const std::string& c) { return c.find(" lo") != c.npos; }));
    CHECK(std::count(calls.begin(), calls.end(), "--set-eee twa eee off") == 1);
    CHECK(std::count(calls.begin(), calls.end(), "--set-eee twc eee off") == 1);
    CHECK(std::count(calls.begin(), calls.end(), "--show-eee twd") == 1);
    // Six calls: one --show-eee for each of twa, twb, twc and twd, plus two --set-eee. Loopback is
    // never queried.
    CHECK_EQ(calls.size(), std::size_t(6));

    // Reverting writes "on", so twc ends as "on" rather than "on-inactive". twb was not recorded
    // and stays off.
    lt::revertAdapterPowerSaving(records);
    CHECK_EQ(eeeState(state, "twa"), std::string("on"));
    CHECK_EQ(eeeState(state, "twb"), std::string("off"));
    CHECK_EQ(eeeState(state, "twc"), std::string("on"));

    // The second adapter refuses: the first is switched on again.
    writeAll(state / "twc.refuse", "");
    CHECK(throwsWith([] { lt::applyAdapterPowerSaving(); }, "sem permissão"));
    CHECK_EQ(eeeState(state, "twa"), std::string("on"));
    CHECK_EQ(eeeState(state, "twc"), std::string("on"));

    // A hostile record never reaches ethtool; the good entry still does.
    fs::remove(state / "twc.refuse");
    // twa is set off and the log cleared, so the single call the revert makes is all that will be
    // left in it.
    writeAll(state / "twa", "off\n");
    fs::remove(state / "calls");
    CHECK(throwsWith(
        [] {
          // The bad names include "..", an empty name, a space, a newline and a name of sixteen
          // characters, one more than Linux allows for an interface. The log afterwards holds only
          // the call for twa, so no bad name reached ethtool, not even to be shown.
          lt::revertAdapterPowerSaving(
              {{"../twa"}, {""}, {"."}, {".."}, {"tw a"}, {"twa\n"}, {"0123456789abcdef"}, {"twa"}});
        },
        "inválido"));
    CHECK_EQ(readAll(state / "calls"), std::string("--set-eee twa eee on\n"));
    CHECK_EQ(eeeState(state, "twa"), std::string("on"));
  });
}

// --- power plan ---

TEST_CASE("power plan: the performance governor on every CPU that offers it, put back, rolled back") {
  TempDir dir;
  const fs::path sys = dir.path() / "sys";
  writeScript(dir.path() / "bin/powerprofilesctl", fakePowerProfilesCtl());
  const auto path = pathFirst(dir.path() / "bin");
  const EnvGuard env("TW_FAKE_PPD", dir.str());
  // With the daemon down, the plan falls back to the governors in the fake sysfs tree.
  writeAll(dir.path() / "down", ""); // no daemon
  fakeCpu(sys, "cpu0", "performance powersave", "powersave");
  fakeCpu(sys, "cpu1", "ondemand powersave", "ondemand"); // no performance
  fakeCpu(sys, "cpu2", "conservative ondemand userspace powersave performance schedutil", "schedutil");
  fakeCpu(sys, "cpu10", "performance schedutil", "schedutil");
  // policy0 and cpuidle also begin with "cpu" but are not CPUs. The expected record shows they are
  // ignored.
  fs::create_directories(sys / "devices/system/cpu/cpufreq/policy0");
  fs::create_directories(sys / "devices/system/cpu/cpuidle");

  const auto record = lt::applyPowerPlan(sys.string());
  // The order is cpu0, cpu2, cpu10, numeric rather than by text, which would put cpu10 before
  // cpu2. cpu1 does not offer performance and is left out.
  const lt::PowerRecord expected{"", {{"cpu0", "powersave"}, {"cpu2", "schedutil"}, {"cpu10", "schedutil"}}};
  CHECK_EQ(record, expected);
  for (const char* cpu : {"cpu0", "cpu2", "cpu10"})
    CHECK_EQ(governor(sys, cpu), std::string("performance"));
  CHECK_EQ(governor(sys, "cpu1"), std::string("ondemand"));
  lt::revertPowerPlan(record, sys.string());
  CHECK_EQ(governor(sys, "cpu0"), std::string("powersave"));
  CHECK_EQ(governor(sys, "cpu2"), std::string("schedutil"));
  CHECK_EQ(governor(sys, "cpu10"), std::string("schedutil"));

  // cpu3's governor file refuses writes (a sysfs file without a write
  // operation, which refuses even root): cpu0 and cpu2 are put back.
  const fs::path cpu3 = sys / "devices/system/cpu/cpu3/cpufreq";
  fs::create_directories(cpu3);
  writeAll(cpu3 / "scaling_available_governors", "performance powersave\n");
  fs::create_symlink("/sys/class/net/lo/operstate", cpu3 / "scaling_governor");
  // The link points at a sysfs file that refuses writes, so cpu3 fails after the other CPUs were
  // already changed. The checks below show they were all put back.
  CHECK(throwsWith([&] { lt::applyPowerPlan(sys.string()); }, "sem permissão"));
  CHECK_EQ(governor(sys, "cpu0"), std::string("powersave"));
  CHECK_EQ(governor(sys, "cpu2"), std::string("schedutil"));
  CHECK_EQ(governor(sys, "cpu10"), std::string("schedutil"));
  // Removing cpu3 leaves the tree as it was before this step.
  fs::remove_all(sys / "devices/system/cpu/cpu3");

  // Hostile records reach no other file; the good one is still put back.
  const std::string before = readAll(sys / "devices/system/cpu/cpu1/cpufreq/scaling_governor");
  CHECK(throwsWith(
      [&] {
        lt::revertPowerPlan({"",
                             {{"cpu1/../cpu1", "performance"},
                              {"cpu1", "performance\nx"},
                              {"cpu1", "../../x"},
                              {"cpu99999", "performance"},
                              {"cpu0", "userspace"}}},
                            sys.string());
      },
      "inválido"));
  CHECK_EQ(readAll(sys / "devices/system/cpu/cpu1/cpufreq/scaling_governor"), before);
  CHECK_EQ(governor(sys, "cpu0"), std::string("userspace"));

  // No CPU offers it.
  TempDir bare;
  // This step still runs with the fake daemon down, so no profile is available either, and the
  // error is raised with cpu0 left as it was.
  fakeCpu(bare.path(), "cpu0", "ondemand powersave", "ondemand");
  CHECK(throwsWith([&] { lt::applyPowerPlan(bare.str()); }, "plano de energia não suportado neste PC"));
  CHECK_EQ(governor(bare.path(), "cpu0"), std::string("ondemand"));
}

TEST_CASE("power plan: the power-profiles daemon's performance profile when it offers one") {
  TempDir dir;
  const fs::path sys = dir.path() / "sys";
  writeScript(dir.path() / "bin/powerprofilesctl", fakePowerProfilesCtl());
  const auto path = pathFirst(dir.path() / "bin");
  const EnvGuard env("TW_FAKE_PPD", dir.str());
  fakeCpu(sys, "cpu0", "performance powersave", "powersave");
  writeAll(dir.path() / "offered", "performance balanced power-saver\n");
  writeAll(dir.path() / "current", "power-saver\n");

  const auto record = lt::applyPowerPlan(sys.string());
  // The record holds the daemon's earlier profile and no governors, because the profile switch was
  // enough.
  CHECK_EQ(record, (lt::PowerRecord{"power-saver", {}}));
  CHECK_EQ(readAll(dir.path() / "current"), std::string("performance\n"));
  CHECK_EQ(governor(sys, "cpu0"), std::string("powersave")); // left to the daemon
  lt::revertPowerPlan(record, sys.string());
  CHECK_EQ(readAll(dir.path() / "current"), std::string("power-saver\n"));

  // A hostile profile never reaches the command line.
  fs::remove(dir.path() / "calls");
  // The bad values are shell text, an option, a different case and a space. No calls file appears,
  // and the fake logs every call first, so none of them reached powerprofilesctl.
  for (const std::string bad : {"balanced; reboot", "--help", "Balanced", "bal anced"})
    CHECK(throwsWith([&] { lt::revertPowerPlan({bad, {}}, sys.string()); }, "inválido"));
  CHECK(!fs::exists(dir.path() / "calls"));

  // A machine whose daemon has no performance profile: the governors.
  writeAll(dir.path() / "offered", "balanced power-saver\n");
  writeAll(dir.path() / "current", "balanced\n");
  // When the daemon offers no performance profile, the plan falls back to the governors, and the
  // daemon's current profile stays "balanced".
  const auto governors = lt::applyPowerPlan(sys.string());
  CHECK_EQ(governors, (lt::PowerRecord{"", {{"cpu0", "powersave"}}}));
  CHECK_EQ(readAll(dir.path() / "current"), std::string("balanced\n"));
  CHECK_EQ(governor(sys, "cpu0"), std::string("performance"));
  lt::revertPowerPlan(governors, sys.string());
  CHECK_EQ(governor(sys, "cpu0"), std::string("powersave"));
}

// --- IPv4 preference ---

TEST_CASE("IPv4 preference: a new gai.conf with glibc's table, honoured by glibc, removed again") {
  TempDir etc;
  const fs::path file = etc.path() / "gai.conf";
  // With no gai.conf in the folder, the record says the file did not exist, so reverting may
  // delete it.
  const auto record = lt::applyPreferIpv4(etc.str());
  CHECK(!record.existed);
  const std::string written = readAll(file);
  CHECK_EQ(written, std::string("precedence ::1/128  50  # tidewell\n"
                                "precedence ::/0  40  # tidewell\n"
                                "precedence 2002::/16  30  # tidewell\n"
                                "precedence ::/96  20  # tidewell\n"
                                "precedence ::ffff:0:0/96  100  # tidewell\n"));
  // A newly created file gets mode 0644.
  CHECK((fs::status(file).permissions() & fs::perms::all) == fs::perms(0644));
  // A second apply finds the file that now exists and leaves it unchanged, recognising its own
  // marked lines.
  CHECK(lt::applyPreferIpv4(etc.str()).existed);
  CHECK_EQ(readAll(file), written); // not added twice

  // glibc reads it: IPv4 first now, while IPv6 addresses keep their default
  // order among themselves (native before 6to4). getent is a new process,
  // which reads the file afresh.
  if (::geteuid() == 0 && fs::exists("/etc/gai.conf")) {
    const std::string hosts = (etc.path() / "hosts").string();
    // twdual has an IPv4 and a native IPv6 address. twsix has a 6to4 address (2002::/16) listed
    // before a native one.
    writeAll(hosts, "192.0.2.10 twdual\n2001:db8::10 twdual\n2002:c000:201::1 twsix\n2001:db8::20 twsix\n");
    const std::string empty = (etc.path() / "empty").string();
    writeAll(empty, "");
    const std::string ourFile = file.string();
    inNamespace([&] {
      CHECK(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
      // An empty gai.conf gives glibc's built-in table: native IPv6 first for twdual, and native
      // before 6to4 for twsix even though the hosts file lists 6to4 first.
      CHECK(::mount(empty.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) == 0);
      CHECK_EQ(firstAddress("twdual"), std::string("2001:db8::10"));
      CHECK_EQ(firstAddress("twsix"), std::string("2001:db8::20"));
      // With the written table, ::ffff:0:0/96 at 100 ranks IPv4 first. 2002::/16 at 30 still ranks
      // below ::/0 at 40, so twsix keeps its order.
      CHECK(::mount(ourFile.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) == 0);
      CHECK_EQ(firstAddress("twdual"), std::string("192.0.2.10"));
      CHECK_EQ(firstAddress("twsix"), std::string("2001:db8::20"));
    });
  }

  // Because the file did not exist before, revert deletes it. A second revert finds nothing to
  // remove and does not throw.
  lt::revertPreferIpv4(record, etc.str());
  CHECK(!fs::exists(file));
  lt::revertPreferIpv4(record, etc.str()); // nothing left to do

  // Created by us, but the user added a line since: only ours go.
  lt::applyPreferIpv4(etc.str());
  std::ofstream(file, std::ios::app) << "label ::1/128 0\n";
  lt::revertPreferIpv4(record, etc.str());
  CHECK_EQ(readAll(file), std::string("label ::1/128 0\n"));
}

TEST_CASE("IPv4 preference: an existing gai.conf gets our lines and gets back exactly what it had") {
  TempDir etc;
  const fs::path file = etc.path() / "gai.conf";
  // Without a precedence line (the commented-out ones do not count): our
  // line comes with glibc's default table.
  const std::string plain = "# Configuration for getaddrinfo(3).\n"
                            "#precedence ::ffff:0:0/96  100\n"
                            "label ::1/128 0\n"
                            "\n"
                            "reload no\n";
  writeAll(file, plain);
  fs::permissions(file, fs::perms(0640));
  // Without any uncommented precedence line, all five lines of the table are appended after the
  // unchanged original text.
  const auto record = lt::applyPreferIpv4(etc.str());
  CHECK(record.existed);
  const std::string withOurs = readAll(file);
  CHECK_EQ(withOurs.substr(0, plain.size()), plain);
  CHECK_EQ(lines(withOurs).size(), lines(plain).size() + 5);
  CHECK(withOurs.find("precedence ::/0  40  # tidewell\n") != std::string::npos);
  CHECK((fs::status(file).permissions() & fs::perms::all) == fs::perms(0640));
  lt::revertPreferIpv4(record, etc.str());
  CHECK_EQ(readAll(file), plain);
  // Revert restores the exact bytes and keeps mode 0640 instead of applying the 0644 used for new
  // files.
  CHECK((fs::status(file).permissions() & fs::perms::all) == fs::perms(0640));

  // With the user's own precedence lines: only our line, and the file is
  // kept on revert even with nothing else in it but those lines.
  const std::string own = "precedence ::1/128 50\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 10\n";
  writeAll(file, own);
  // Because the user already has precedence lines, only the IPv4 line is appended. Revert gives
  // back exactly the user's three lines, and the file is kept.
  const auto second = lt::applyPreferIpv4(etc.str());
  CHECK(second.existed);
  CHECK_EQ(readAll(file), own + "precedence ::ffff:0:0/96  100  # tidewell\n");
  lt::revertPreferIpv4(second, etc.str());
  CHECK_EQ(readAll(file), own);

  // An empty existing file stays, empty.
  writeAll(file, "");
  // An empty file that already existed is recorded as existing, so revert leaves it in place,
  // empty.
  const auto third = lt::applyPreferIpv4(etc.str());
  lt::revertPreferIpv4(third, etc.str());
  CHECK(fs::exists(file));
  CHECK_EQ(readAll(file), std::string());

  // A folder that is not there.
  CHECK(throwsWith([&] { lt::applyPreferIpv4((etc.path() / "missing").string()); }, "IPv4"));
}

// --- restart ---

TEST_CASE("restart asks systemd to reboot") {
  TempDir dir;
  // The fake systemctl logs its arguments to calls. When the refuse file exists, it prints "Access
  // denied" on stderr and exits with 1.
  writeScript(dir.path() / "systemctl", "#!/bin/sh\necho \"$@\" >> \"" + (dir.path() / "calls").string() +
                                            "\"\n[ -f \"" + (dir.path() / "refuse").string() +
                                            "\" ] && { echo 'Access denied' >&2; exit 1; }\nexit 0\n");
  const auto path = pathFirst(dir.path());
  lt::restartPc();
  CHECK_EQ(readAll(dir.path() / "calls"), std::string("reboot\n"));
  writeAll(dir.path() / "refuse", "");
  // The thrown error carries the command's stderr text.
  CHECK(throwsWith([] { lt::restartPc(); }, "Access denied"));
}

TEST_MAIN()
