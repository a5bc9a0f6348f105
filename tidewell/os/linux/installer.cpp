#include "../installer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// Installs the package with the administrator's consent, then becomes the
// program again whatever the outcome. $1 is pkexec, $2 the package, the rest
// the program and its arguments: values never become shell text.
constexpr const char* kUpdateScript = "\"$1\" /usr/bin/dpkg -i -- \"$2\"; shift 2; exec \"$@\"";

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

// An executable file named `name` in an absolute PATH entry; "" when none.
// Empty and relative entries are skipped: they would mean the current folder.
std::string findOnPath(const char* name) {
  const char* env = std::getenv("PATH");
  if (!env)
    return {};
  std::string_view rest(env);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos)
      return {};
    rest.remove_prefix(colon + 1);
  }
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

InstallerStart startInstaller(const std::string& path, bool toTray, const std::string& relaunchExe) {
  InstallerStart result;
  if (path.empty()) {
    result.error = "no package to install";
    return result;
  }
  if (relaunchExe.empty()) {
    result.error = "no program to start again after the package install";
    return result;
  }
  const std::string pkexec = findOnPath("pkexec");
  if (pkexec.empty()) {
    result.error = "pkexec was not found on PATH: the package cannot be installed with consent";
    return result;
  }

  // Everything the forked processes need is prepared here: after fork only
  // async-signal-safe calls are allowed (this process has other threads).
  std::vector<std::string> args{"/bin/sh", "-c", kUpdateScript, "sh", pkexec, path, relaunchExe};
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
