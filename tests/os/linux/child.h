#pragma once
// Linux test helper: a child process with its own argv[0], talked to line by
// line over pipes, waited for with deadlines; killed when it goes out of scope.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tw::ostest {

inline std::string selfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class Child {
public:
  // Runs `path` with argv = {argv0, args...}.
  Child(const std::string& path, const std::string& argv0, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> all{argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawnp(&m_pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Child() {
    kill();
    if (m_in >= 0)
      ::close(m_in);
    if (m_out >= 0)
      ::close(m_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(m_in, l.data(), l.size()) < 0) {
      // the child is gone; the next read reports it
    }
  }

  // Next line of output, or nothing when the deadline passes or the child ends.
  std::optional<std::string> line(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const auto nl = m_buf.find('\n'); nl != std::string::npos) {
        std::string l = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char b[4096];
      const ssize_t n = ::read(m_out, b, sizeof(b));
      if (n <= 0)
        return std::nullopt;
      m_buf.append(b, static_cast<std::size_t>(n));
    }
  }

  // For a child that echoes its input (cat): true once it answers, i.e. once
  // it really runs the new program (/proc shows a half-executed child as its
  // parent or with an empty command line for a moment after the spawn).
  bool echoes() {
    send("ping");
    return line() == std::optional<std::string>("ping");
  }

  void kill() {
    if (m_pid <= 0)
      return;
    ::kill(m_pid, SIGKILL);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
    m_pid = -1;
  }

private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buf;
};

} // namespace tw::ostest
