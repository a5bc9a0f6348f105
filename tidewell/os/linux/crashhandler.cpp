#include "../crashhandler.h"
#include "../fixedtext.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

// Everything the signal handler touches is prepared at install time and lives
// in static storage: a crashed process may hold the allocator's or stdio's
// locks, so the handler itself uses only async-signal-safe calls (open, read,
// write, close, mkdir, sigaction, raise) and formats text with the small
// routines below.

namespace tw::os {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 24;
constexpr int kCapturedFrames = 64; // the handler's own frames come first
constexpr std::size_t kAltStackSize = 128 * 1024;
constexpr std::size_t kNameSize = 256;

char g_dir[PATH_MAX];
char g_dirWork[PATH_MAX];
char g_markerPath[PATH_MAX];
bool g_installed = false;
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

void* g_frames[kCapturedFrames];

struct Frame {
  std::uintptr_t address = 0;
  std::uintptr_t base = 0;
  bool found = false;
  char name[kNameSize] = {};
};
Frame g_resolved[kMaxFrames + 1]; // the faulting address, then the stack
int g_resolvedCount = 0;

// /proc/self/maps, read a chunk at a time and parsed line by line.
char g_chunk[4096];
char g_line[PATH_MAX + 256];
char g_lastPath[PATH_MAX];
std::uintptr_t g_lastBase = 0;

char g_text[8192];

// ---- formatting into fixed buffers, no allocation ----

using Text = FixedText;

void copyString(char* to, std::size_t cap, const char* from, std::size_t n) {
  if (n >= cap)
    n = cap - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

std::uintptr_t parseHex(const char*& p) {
  std::uintptr_t v = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      v = (v << 4) | static_cast<std::uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = (v << 4) | static_cast<std::uintptr_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = (v << 4) | static_cast<std::uintptr_t>(c - 'A' + 10);
    else
      return v;
  }
}

void skipField(const char*& p) {
  while (*p && *p != ' ')
    ++p;
  while (*p == ' ')
    ++p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
// A module's load base is the start of the first mapping of its file.
void onMapsLine(const char* line) {
  const char* p = line;
  const std::uintptr_t start = parseHex(p);
  if (*p != '-')
    return;
  ++p;
  const std::uintptr_t end = parseHex(p);
  while (*p == ' ')
    ++p;
  skipField(p); // perms
  skipField(p); // offset
  skipField(p); // dev
  skipField(p); // inode
  if (*p != '/')
    return; // anonymous memory, [stack], [vdso], ...
  std::size_t pathLen = std::strlen(p);
  constexpr char kDeleted[] = " (deleted)";
  constexpr std::size_t kDeletedLen = sizeof kDeleted - 1;
  if (pathLen > kDeletedLen && std::memcmp(p + pathLen - kDeletedLen, kDeleted, kDeletedLen) == 0)
    pathLen -= kDeletedLen;
  if (std::strlen(g_lastPath) != pathLen || std::memcmp(g_lastPath, p, pathLen) != 0) {
    copyString(g_lastPath, sizeof g_lastPath, p, pathLen);
    g_lastBase = start;
  }
  for (int i = 0; i < g_resolvedCount; ++i) {
    Frame& f = g_resolved[i];
    if (f.found || f.address < start || f.address >= end)
      continue;
    const char* name = g_lastPath;
    for (const char* q = g_lastPath; *q; ++q)
      if (*q == '/')
        name = q + 1;
    copyString(f.name, sizeof f.name, name, std::strlen(name));
    f.base = g_lastBase;
    f.found = true;
  }
}

void resolveModules() {
  g_lastPath[0] = '\0';
  g_lastBase = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  std::size_t lineLen = 0;
  for (;;) {
    const ssize_t n = ::read(fd, g_chunk, sizeof g_chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = g_chunk[i];
      if (c == '\n') {
        g_line[lineLen] = '\0';
        onMapsLine(g_line);
        lineLen = 0;
      } else if (lineLen + 1 < sizeof g_line) {
        g_line[lineLen++] = c; // an overlong line is cut; its path then matches nothing useful
      }
    }
  }
  if (lineLen > 0) {
    g_line[lineLen] = '\0';
    onMapsLine(g_line);
  }
  ::close(fd);
}

void putFrame(Text& t, const Frame& f) {
  if (f.found) {
    t.put(f.name);
    t.put("+0x");
    t.hex(f.address - f.base);
  } else {
    t.put("0x");
    t.hex(f.address);
  }
}

const char* signalName(int sig) {
  switch (sig) {
  case SIGSEGV: return "SIGSEGV";
  case SIGBUS: return "SIGBUS";
  case SIGILL: return "SIGILL";
  case SIGFPE: return "SIGFPE";
  case SIGABRT: return "SIGABRT";
  default: return "?";
  }
}

// Where the thread was when the signal arrived: the instruction pointer of the
// interrupted context (si_addr is the faulting data address for SIGSEGV).
std::uintptr_t interruptedAt(const siginfo_t* info, void* context) {
  [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  if (uc)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  if (uc)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#endif
  return info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
}

void makeDirectories() {
  std::size_t n = std::strlen(g_dir);
  copyString(g_dirWork, sizeof g_dirWork, g_dir, n);
  for (std::size_t i = 1; i < n; ++i) {
    if (g_dirWork[i] != '/')
      continue;
    g_dirWork[i] = '\0';
    ::mkdir(g_dirWork, 0777);
    g_dirWork[i] = '/';
  }
  ::mkdir(g_dirWork, 0777);
}

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeMarker(int sig, std::uintptr_t at) {
  const int captured = ::backtrace(g_frames, kCapturedFrames);
  // The capture starts inside this handler; the stack of interest starts at
  // the interrupted instruction when the unwinder got through the signal frame.
  int first = 0;
  for (int i = 0; i < captured; ++i) {
    if (reinterpret_cast<std::uintptr_t>(g_frames[i]) == at) {
      first = i;
      break;
    }
  }
  g_resolvedCount = 0;
  g_resolved[g_resolvedCount++] = Frame{at, 0, false, {}};
  for (int i = first; i < captured && g_resolvedCount < kMaxFrames + 1; ++i)
    g_resolved[g_resolvedCount++] = Frame{reinterpret_cast<std::uintptr_t>(g_frames[i]), 0, false, {}};
  resolveModules();

  Text t{g_text, sizeof g_text};
  t.put("signal ");
  t.dec(sig);
  t.put(" (");
  t.put(signalName(sig));
  t.put(") at 0x");
  t.hex(at);
  t.put(" in ");
  putFrame(t, g_resolved[0]);
  t.put("\nstack: ");
  for (int i = 1; i < g_resolvedCount; ++i) {
    if (i > 1)
      t.put(" <- ");
    putFrame(t, g_resolved[i]);
  }

  makeDirectories();
  const int fd = ::open(g_markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  writeAll(fd, g_text, t.len);
  ::close(fd);
}

void dieOf(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: delivered, with the default action, as
  // soon as it returns. A fault would repeat anyway; abort() and kill() would not.
  ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (g_busy.test_and_set()) {
    // Another thread is writing the record and ends the process when done;
    // give it time, then die of this signal.
    for (int i = 0; i < 100; ++i) {
      timespec ts{0, 100 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
    dieOf(sig);
    errno = savedErrno;
    return;
  }
  writeMarker(sig, interruptedAt(info, context));
  dieOf(sig);
  errno = savedErrno;
}

} // namespace

void installCrashHandler(const std::string& dataDirUtf8) {
  std::string dir = dataDirUtf8;
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  constexpr char kMarker[] = "/crash.marker";
  if (dir.empty() || dir.size() + sizeof kMarker > sizeof g_markerPath)
    return;
  copyString(g_dir, sizeof g_dir, dir.data(), dir.size());
  const std::string marker = (dir == "/" ? std::string() : dir) + kMarker;
  copyString(g_markerPath, sizeof g_markerPath, marker.data(), marker.size());
  if (g_installed)
    return;
  g_installed = true;

  // Load the unwinder now: its first use loads libgcc_s, which a crashed
  // process must not do.
  void* warm[2];
  ::backtrace(warm, 2);

  // A stack of its own for the handler, so a stack overflow is still caught
  // (on this thread: the alternate stack is per thread). A guard page below it.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  void* mem =
      ::mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem != MAP_FAILED) {
    ::mprotect(mem, guard, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0)
      ::munmap(mem, kAltStackSize + guard);
  }

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals)
    sigaddset(&sa.sa_mask, sig);
  for (int sig : kFatalSignals)
    ::sigaction(sig, &sa, nullptr);
}

} // namespace tw::os
