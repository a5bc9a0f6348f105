#include "../memorytuning.h"

#include "hwparse.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace tw::os {
namespace {

enum class DropResult { Done, NoRights, Missing, Failed };

// "1" drops the clean page cache only: dentries and inodes stay, and dirty
// pages are untouched, so nothing has to be written back first.
DropResult dropPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return DropResult::NoRights;
    return errno == ENOENT ? DropResult::Missing : DropResult::Failed;
  }
  ssize_t n;
  do
    n = ::write(fd, "1", 1);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n == 1)
    return DropResult::Done;
  return err == EACCES || err == EPERM ? DropResult::NoRights : DropResult::Failed;
}

// MemFree, not MemAvailable: the page cache counts as available already, so
// emptying it moves MemAvailable hardly at all while it frees gigabytes.
std::optional<std::uint64_t> freeBytes(const std::string& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (!in)
    return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return linux_hw::meminfoBytes(text, "MemFree");
}

} // namespace

bool timerResolutionAvailable() {
  return false;
}

bool requestTimerResolution() {
  return false;
}

bool releaseTimerResolution() {
  return false;
}

bool setGlobalTimerRequests(bool, const std::string&) {
  return false;
}

bool purgeStandbyList(const MemoryProcFiles& files) {
  return dropPageCache(files.dropCaches) == DropResult::Done;
}

std::uint64_t cleanRam(const MemoryProcFiles& files) {
  const auto before = freeBytes(files.meminfo);
  switch (dropPageCache(files.dropCaches)) {
  case DropResult::Done: break;
  case DropResult::NoRights:
    throw std::runtime_error("limpeza de memória: sem permissão para esvaziar o cache (requer root)");
  case DropResult::Missing: throw std::runtime_error("limpeza de memória não suportada neste sistema");
  case DropResult::Failed: throw std::runtime_error("limpeza de memória: o sistema recusou esvaziar o cache");
  }
  const auto after = freeBytes(files.meminfo);
  return before && after && *after > *before ? *after - *before : 0;
}

} // namespace tw::os
