#pragma once
// Linux test helper: a real X server (Xvfb, 1280x720, 24 bits) of the test's
// own on a free display number, which Xvfb picks and reports through
// -displayfd. While it lives, DISPLAY names it (for this process and the
// children it starts); the destructor stops the server and puts the old
// DISPLAY back. Skips the test case when Xvfb is not installed.
#include "../harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tw::ostest {

class XvfbServer {
public:
  // Path of the Xvfb program, or empty when it is not installed.
  static std::string program() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb", "/bin/Xvfb"})
      if (::access(p, X_OK) == 0)
        return p;
    return {};
  }

  // extraArgs go to Xvfb after the usual ones (e.g. {"-extension",
  // "MIT-SHM"} for a server without that extension).
  explicit XvfbServer(const std::vector<std::string>& extraArgs = {}) {
    const std::string exe = program();
    if (exe.empty())
      SKIP("Xvfb is not installed");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw Failure{"pipe failed"};
    std::vector<std::string> args{"Xvfb",        "-displayfd", "1",   "-screen", "0",
                                  "1280x720x24", "-nolisten",  "tcp", "-noreset"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&m_pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      m_pid = -1;
      throw Failure{"cannot start Xvfb"};
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char b[64];
      const ssize_t n = ::read(out[0], b, sizeof(b));
      if (n <= 0)
        break;
      number.append(b, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
      number.pop_back();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      stop_();
      throw Failure{"Xvfb did not report its display"};
    }
    m_display = ":" + number;
    if (const char* old = std::getenv("DISPLAY"))
      m_oldDisplay = old;
    ::setenv("DISPLAY", m_display.c_str(), 1);
  }

  ~XvfbServer() {
    stop_();
    if (!m_display.empty()) {
      if (m_oldDisplay)
        ::setenv("DISPLAY", m_oldDisplay->c_str(), 1);
      else
        ::unsetenv("DISPLAY");
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", also in DISPLAY.
  const std::string& display() const { return m_display; }
  pid_t pid() const { return m_pid; }

private:
  void stop_() {
    if (m_pid <= 0)
      return;
    ::kill(m_pid, SIGTERM);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &st, 0);
        break;
      }
      ::usleep(10000);
    }
    m_pid = -1;
  }

  pid_t m_pid = -1;
  std::string m_display;
  std::optional<std::string> m_oldDisplay;
};

} // namespace tw::ostest
