#pragma once
// Linux test helper: a real PulseAudio server of the test's own, in a
// private runtime folder and home (so it never meets the desktop's sound
// server), with one null output "tw_test" as the default sink. While it
// lives, PULSE_SERVER points at it, for this process and the children it
// starts; the destructor stops it and puts the old PULSE_SERVER back. It
// also runs as root (the server warns that it is not meant to, and runs).
// Skips the test case when pulseaudio is not installed.
#include "../harness.h"
#include "tempdir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tw::ostest {

class PulseServer {
public:
  static std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
      const std::string p = std::string(dir) + name;
      if (::access(p.c_str(), X_OK) == 0)
        return p;
    }
    return {};
  }

  PulseServer() : m_dir("tw-pulse") {
    const std::string exe = findProgram("pulseaudio");
    if (exe.empty())
      SKIP("pulseaudio is not installed");
    const std::string runtime = m_dir.str() + "/run", home = m_dir.str() + "/home";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
    m_socket = runtime + "/native";
    m_log = m_dir.str() + "/pulseaudio.log";

    // The sink first: once the socket exists, the sink does too.
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit",
                                  "--use-pid-file=no",
                                  "--log-target=stderr",
                                  "-L",
                                  "module-null-sink sink_name=tw_test",
                                  "-L",
                                  "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      bool keep = true;
      for (const char* drop :
           {"XDG_RUNTIME_DIR=", "HOME=", "DISPLAY=", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="})
        keep = keep && kv.rfind(drop, 0) != 0;
      if (keep)
        env.push_back(kv);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("HOME=" + home);
    // No session bus: the server must not try to start one.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + m_dir.str() + "/no-bus");
    m_pid = spawn_(exe, args, env, m_log);
    if (m_pid <= 0)
      throw Failure{"cannot start pulseaudio"};

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while (::stat(m_socket.c_str(), &st) != 0) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        throw Failure{"pulseaudio ended at start: " + logText()};
      }
      if (std::chrono::steady_clock::now() > until) {
        stop_();
        throw Failure{"pulseaudio did not open its socket: " + logText()};
      }
      ::usleep(20000);
    }
    if (const char* old = std::getenv("PULSE_SERVER"))
      m_oldServer = old;
    ::setenv("PULSE_SERVER", server().c_str(), 1);
    m_exported = true;

    // The null sink is the only one and so the default already; say it
    // explicitly when the command-line tool is there (this also proves that
    // the server answers clients).
    const std::string pactl = findProgram("pactl");
    if (!pactl.empty()) {
      for (;;) {
        std::vector<std::string> envNow;
        for (char** e = environ; *e; ++e)
          envNow.push_back(*e);
        const pid_t p = spawn_(pactl, {"pactl", "set-default-sink", "tw_test"}, envNow, "/dev/null");
        int status = -1;
        if (p > 0)
          ::waitpid(p, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
          break;
        if (std::chrono::steady_clock::now() > until) {
          stop_();
          throw Failure{"pulseaudio does not answer: " + logText()};
        }
        ::usleep(50000);
      }
    }
  }

  ~PulseServer() {
    stop_();
    if (m_exported) {
      if (m_oldServer)
        ::setenv("PULSE_SERVER", m_oldServer->c_str(), 1);
      else
        ::unsetenv("PULSE_SERVER");
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>", also in PULSE_SERVER.
  std::string server() const { return "unix:" + m_socket; }
  const std::string& socketPath() const { return m_socket; }
  pid_t pid() const { return m_pid; }
  // The server's own log (for failure messages).
  std::string logText() const {
    std::ifstream in(m_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  static pid_t spawn_(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env,
                      const std::string& output) {
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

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

  TempDir m_dir;
  std::string m_socket, m_log;
  pid_t m_pid = -1;
  bool m_exported = false;
  std::optional<std::string> m_oldServer;
};

} // namespace tw::ostest
