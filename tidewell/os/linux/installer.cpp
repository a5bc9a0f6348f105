#include "../installer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <vector>

extern char** environ;

namespace tw::os {
namespace {

constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
constexpr const char* kPkexec = "/usr/bin/pkexec";

// Set by tests only; empty means kPkexec.
std::string& pkexecOverride() {
  static std::string path;
  return path;
}

// Runs as root once the administrator consented, with only the PATH below
// in its environment. $1 is the digest the program verified; the package
// arrives on standard input, opened by the user's side, so root never opens
// a path the user controls. The copy lives in a folder only root can enter
// until dpkg is done with it, and only a copy with the verified digest is
// installed. The size cap matches the updater's download limit. One line:
// it is an argument of pkexec.
constexpr const char* kPrivilegedScript =
    "umask 077; want=$1; "
    "case $want in *[!0-9a-f]*) exit 2;; esac; [ ${#want} -eq 64 ] || exit 2; "
    "dir=$(mktemp -d /var/cache/tidewell-update.XXXXXX) || exit 1; "
    "trap 'rm -rf -- \"$dir\"' EXIT; trap 'exit 1' HUP INT TERM; "
    "deb=$dir/tidewell.deb; "
    "head -c 536870913 > \"$deb\" || exit 1; "
    "[ \"$(wc -c < \"$deb\")\" -le 536870912 ] || exit 1; "
    "got=$(sha256sum < \"$deb\") || exit 1; "
    "[ \"${got%% *}\" = \"$want\" ] || exit 1; "
    "/usr/bin/dpkg -i -- \"$deb\" < /dev/null";

// The user's side: asks for consent to run the script above, then becomes
// the program again whatever the outcome. $1 is pkexec, $2 the privileged
// script, $3 the digest, $4 the package, the rest the program and its
// arguments: values never become shell text. A package that cannot be
// opened skips the install.
constexpr const char* kUpdateScript =
    "\"$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c \"$2\" tidewell-update \"$3\" "
    "< \"$4\"; shift 4; exec \"$@\"";

bool isSha256Hex(const std::string& digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What the detached processes report back through the pipe.
struct Report {
  char kind; // 'p': pid of the shell; 'e': it could not be set up or run
  long long value;
  char what[24]; // the step that failed, for 'e'
};

void report(int fd, char kind, long long value, const char* what) {
  Report r{};
  r.kind = kind;
  r.value = value;
  for (std::size_t i = 0; what && what[i] && i + 1 < sizeof r.what; ++i)
    r.what[i] = what[i];
  // One write of less than PIPE_BUF bytes: never interleaved with the other process's.
  [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execDetached(char* const argv[], int reportFd, int maxFd) {
  const int nul = ::open("/dev/null", O_RDWR);
  if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(nul, 1) < 0 || ::dup2(nul, 2) < 0) {
    report(reportFd, 'e', errno, "/dev/null");
    ::_exit(127);
  }
  if (nul > 2)
    ::close(nul);
  // Whatever this process ignored or blocked must not carry over to the
  // installer and the program started again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors opened without close-on-exec by anyone in this process get
  // it now; the report pipe already has it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < maxFd; ++fd)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(argv[0], argv, environ);
  report(reportFd, 'e', errno, argv[0]);
  ::_exit(127);
}

std::string describe(const Report& r) {
  std::string out(r.what, ::strnlen(r.what, sizeof r.what));
  out += ": ";
  out += std::strerror(static_cast<int>(r.value));
  return out;
}

} // namespace

InstallKind installKindFor(const std::string& executablePath, const std::string& dpkgInfoDir) {
  if (executablePath.empty())
    return InstallKind::Unmanaged;
  // One absolute path per line, every file and folder the package installed.
  std::ifstream list(dpkgInfoDir + "/tidewell.list");
  std::string line;
  while (std::getline(list, line)) {
    if (line == executablePath)
      return InstallKind::DebianPackage;
  }
  return InstallKind::Unmanaged;
}

InstallKind installKind() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf))
    return InstallKind::Unmanaged;
  std::string exe(buf, static_cast<std::size_t>(n));
  // The package manager replaced the file under the running program.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted))
    exe.resize(exe.size() - deleted.size());
  return installKindFor(exe, kDpkgInfoDir);
}

void setPkexecForTesting(const std::string& path) {
  pkexecOverride() = path;
}

InstallerStart startInstaller(const std::string& path, bool toTray, const std::string& relaunchExe,
                              const std::string& expectedSha256) {
  InstallerStart result;
  if (path.empty()) {
    result.error = "no package to install";
    return result;
  }
  if (relaunchExe.empty()) {
    result.error = "no program to start again after the package install";
    return result;
  }
  if (!isSha256Hex(expectedSha256)) {
    result.error = "no verified SHA-256 of the package: it is not installed without one";
    return result;
  }
  const std::string pkexec = pkexecOverride().empty() ? kPkexec : pkexecOverride();
  struct stat st {};
  if (::stat(pkexec.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(pkexec.c_str(), X_OK) != 0) {
    result.error = pkexec + " is missing: the package cannot be installed with consent";
    return result;
  }

  // Everything the forked processes need is prepared here: after fork only
  // async-signal-safe calls are allowed (this process has other threads).
  std::vector<std::string> args{"/bin/sh",         "-c",           kUpdateScript, "sh",       pkexec,
                                kPrivilegedScript, expectedSha256, path,          relaunchExe};
  if (toTray)
    args.emplace_back("--tray");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  rlimit lim{};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                        : 1024;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Double fork: the intermediate process starts a session of its own (no
  // terminal, no signal from ours), forks the shell and exits at once, so
  // the shell is adopted by init and we leave no zombie behind.
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    result.error = std::string("fork: ") + std::strerror(err);
    return result;
  }
  if (intermediate == 0) {
    ::close(pipeFds[0]);
    if (::setsid() < 0) {
      report(pipeFds[1], 'e', errno, "setsid");
      ::_exit(127);
    }
    const pid_t shell = ::fork();
    if (shell < 0) {
      report(pipeFds[1], 'e', errno, "fork");
      ::_exit(127);
    }
    if (shell == 0)
      execDetached(argv.data(), pipeFds[1], maxFd);
    report(pipeFds[1], 'p', shell, nullptr);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  // Read until every writer is gone: the intermediate has exited and the
  // shell's copy closes at its exec (or after its failure report).
  std::vector<Report> reports;
  Report r{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof r) {
      reports.push_back(r);
      have = 0;
    }
  }
  ::close(pipeFds[0]);

  long long pid = 0;
  for (const Report& rep : reports) {
    if (rep.kind == 'e') {
      result.error = "could not start the package install: " + describe(rep);
      return result;
    }
    if (rep.kind == 'p')
      pid = rep.value;
  }
  if (pid <= 0) {
    result.error = "could not start the package install: the detached start reported nothing";
    return result;
  }
  result.started = true;
  result.pid = pid;
  return result;
}

} // namespace tw::os
