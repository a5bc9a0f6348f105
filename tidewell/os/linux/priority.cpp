#include "../priority.h"

#include "../processes.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace tw::os {

std::vector<ProcessInfo> runningProcesses() {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0 || pid > 0xffffffffUL)
      continue;
    std::string name = processName(static_cast<std::uint32_t>(pid));
    if (!name.empty())
      out.push_back({static_cast<std::uint32_t>(pid), std::move(name)});
  }
  ::closedir(proc);
  return out;
}

std::optional<int> processPriority(std::uint32_t pid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0)
    return std::nullopt;
  return nice;
}

bool setProcessPriority(std::uint32_t pid, int value) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) == 0;
}

std::optional<std::uint64_t> processStartTime(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields
  // are counted from its last ")". The third field comes next; the start
  // time is the 22nd.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field))
      return std::nullopt;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (!end || *end != '\0' || field.empty())
    return std::nullopt;
  return ticks;
}

int loweredPriority() {
  return 10;
}

int raisedPriority() {
  return -10;
}

bool raiseCurrentThreadPriority() {
  // On Linux a nice value set through a thread id applies to that thread.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), raisedPriority()) == 0;
}

} // namespace tw::os
