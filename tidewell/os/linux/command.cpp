#include "../command.h"

#include "netrights.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

extern char** environ;

namespace tw::os {

namespace {

// Starts `argv` (looked up on PATH) with stdin on /dev/null and stdout and
// stderr on `out` and `err`, each /dev/null when -1, with the environment
// `env` (this process's when null); the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int out, int err, char* const* env = nullptr) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args)
    raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out < 0)
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err < 0)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), env ? env : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

enum class Child { running, ended, lost };

// Whether `pid` has ended, without waiting; `lost` when it was reaped
// elsewhere and its status is gone.
Child look(pid_t pid, int& status) {
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid)
    return Child::ended;
  if (done < 0 && errno != EINTR)
    return Child::lost;
  return Child::running;
}

// Ends a program past its time and reaps it.
void killAndReap(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void setStatus(CommandResult& result, int status) {
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
}

CommandResult runQuietlyWith(const std::vector<std::string>& argv, int timeoutMs, char* const* env) {
  CommandResult result;
  if (argv.empty())
    return result;
  const pid_t pid = spawn(argv, -1, -1, env);
  if (pid < 0)
    return result;
  result.started = true;

  // Polled with short naps: a child process has no descriptor to wait on
  // with a time limit on every kernel this runs on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto nap = std::chrono::microseconds(200);
  int status = 0;
  for (;;) {
    const Child child = look(pid, status);
    if (child == Child::ended)
      break;
    if (child == Child::lost)
      return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      killAndReap(pid, status);
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(20000));
  }
  setStatus(result, status);
  return result;
}

} // namespace

CommandResult runQuietly(const std::vector<std::string>& argv, int timeoutMs) {
  return runQuietlyWith(argv, timeoutMs, nullptr);
}

CommandResult netrights::runTool(const std::vector<std::string>& argv, int timeoutMs) {
  std::vector<std::string> env = toolEnvironment();
  std::vector<char*> raw;
  for (std::string& e : env)
    raw.push_back(e.data());
  raw.push_back(nullptr);
  const ForChildren rights;
  return runQuietlyWith(argv, timeoutMs, raw.data());
}

// Output is read until both pipes close, even past the kept 1 MiB, so a
// talkative program never blocks on a full pipe. A program that leaves a
// background process holding the pipes is not waited for past its own end.
CommandOutput runCaptured(const std::vector<std::string>& argv, int timeoutMs) {
  CommandOutput output;
  if (argv.empty())
    return output;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return output;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return output;
  }
  // Only our ends are non-blocking: the program writes as to any pipe.
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  const pid_t pid = spawn(argv, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return output;
  }
  CommandResult& result = output.result;
  result.started = true;

  constexpr std::size_t kKept = 1 << 20;
  struct Stream {
    int fd;
    std::string* text;
  };
  Stream streams[2] = {{outPipe[0], &output.out}, {errPipe[0], &output.err}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Once the program has ended, what is left in the pipes is read, but a
  // pipe that stays silent this long is taken as held by a leftover child.
  constexpr auto kDrainGrace = std::chrono::milliseconds(200);
  std::optional<std::chrono::steady_clock::time_point> exitedAt;
  bool reaped = false;
  bool lost = false;
  int status = 0;
  std::vector<char> buf(64 * 1024);

  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    for (const Stream& s : streams)
      if (s.fd >= 0)
        fds[n++] = {s.fd, POLLIN, 0};
    if (!reaped) {
      const Child child = look(pid, status);
      if (child != Child::running) {
        reaped = true;
        lost = child == Child::lost;
        exitedAt = std::chrono::steady_clock::now();
      }
    }
    if (n == 0 && reaped)
      break;
    const auto now = std::chrono::steady_clock::now();
    if (!reaped && now >= deadline) {
      killAndReap(pid, status);
      result.timedOut = true;
      break;
    }
    if (reaped && (now >= deadline || now >= *exitedAt + kDrainGrace))
      break;
    // Short waits while the program runs: its end is noticed by waitpid, not
    // by the pipes, which a leftover child may keep open.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    wait = std::min(wait, std::chrono::milliseconds(n == 0 ? 5 : 50));
    if (n == 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    const int ready = ::poll(fds, n, static_cast<int>(wait.count()) + 1);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    for (Stream& s : streams) {
      if (s.fd < 0)
        continue;
      const ssize_t got = ::read(s.fd, buf.data(), buf.size());
      if (got > 0) {
        const std::size_t keep =
            std::min(static_cast<std::size_t>(got), kKept - std::min(kKept, s.text->size()));
        s.text->append(buf.data(), keep);
        if (exitedAt)
          exitedAt = std::chrono::steady_clock::now(); // still talking: keep reading
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
  }
  for (const Stream& s : streams)
    if (s.fd >= 0)
      ::close(s.fd);
  if (result.timedOut || lost)
    return output;
  setStatus(result, status);
  return output;
}

} // namespace tw::os
