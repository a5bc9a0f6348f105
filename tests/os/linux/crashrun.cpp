// Linux: the child is spawned and reaped by pid; the load address of the
// executable comes from the dynamic loader.
#include "../crashrun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tw::ostest {

Ending runToEnd(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  Ending ending;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return ending;
  ending.started = true;

  // Wait with a deadline: a process descriptor becomes readable when the child ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do
      r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r == 0) {
      ::kill(pid, SIGKILL);
      ending.timedOut = true;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ending.timedOut)
    return ending;
  if (WIFEXITED(status)) {
    ending.exited = true;
    ending.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    ending.signal = WTERMSIG(status);
  }
  return ending;
}

std::vector<std::string> argumentsUtf8(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::uintptr_t ownImageBase() {
  // Where the loader mapped the start of the executable's file.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ownImageBase), &info) == 0)
    return 0;
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

void faultInSystemLibrary() {
  std::abort();
}

void prepareToCrash() {
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0) {
    stack.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_STACK, &stack);
  }
}

} // namespace tw::ostest
