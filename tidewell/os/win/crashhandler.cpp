#include "../crashhandler.h"
#include "../fixedtext.h"

#include "wide.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <windows.h>

#include <psapi.h>

// The filter runs in a process that has just faulted: the faulting thread may
// hold the heap lock, the loader lock or a C runtime lock, and after a stack
// overflow it has almost no stack left. Everything needed is prepared at
// install time: the paths, the minidump writer's address and a thread that
// writes the record. The faulting thread only hands its exception over and
// waits; the writer allocates nothing, takes no lock and formats text into
// static buffers with the small routines below.

namespace tw::os {
namespace {

// dbghelp.dll, looked up at run time (declared from its published documentation).
enum MinidumpType : DWORD { kMiniDumpNormal = 0x00000000 };
#pragma pack(push, 4)
struct MinidumpExceptionInformation {
  DWORD threadId;
  EXCEPTION_POINTERS* exceptionPointers;
  BOOL clientPointers;
};
#pragma pack(pop)
static_assert(sizeof(MinidumpExceptionInformation) == 16, "dbghelp packs its structures to 4 bytes");
using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, MinidumpType type,
                                          const MinidumpExceptionInformation* exception,
                                          const void* userStreams, const void* callback);

constexpr int kMaxFrames = 24;
constexpr DWORD kCapturedFrames = 62;
constexpr std::size_t kPathChars = 4096;
constexpr DWORD kWriterTimeoutMs = 30000;

wchar_t g_dir[kPathChars];
wchar_t g_dirWork[kPathChars];
wchar_t g_markerPath[kPathChars];
wchar_t g_dumpPath[kPathChars];
MiniDumpWriteDumpFn g_writeDump = nullptr;
bool g_installed = false;
volatile LONG g_busy = 0;
volatile DWORD g_ownerThreadId = 0; // the thread whose fault is being recorded

// The record's writer: a thread of its own, with a whole stack, which also
// lets dbghelp see the faulting thread's stack from outside. It lives as long
// as the thread that installed the handler.
HANDLE g_writerThread = nullptr;
HANDLE g_installerThread = nullptr;
HANDLE g_request = nullptr;
HANDLE g_done = nullptr;
DWORD g_writerThreadId = 0;
volatile LONG g_taken = 0;

// The fault being recorded.
EXCEPTION_POINTERS* g_exception = nullptr;
DWORD g_faultingThreadId = 0;
void* g_frames[kCapturedFrames];
int g_frameCount = 0;
bool g_framesCaptured = false; // taken on the faulting thread when there was no context to unwind
#if defined(__x86_64__) || defined(_M_X64)
alignas(16) CONTEXT g_walk;
#endif

wchar_t g_mapped[1024];
char g_text[8192];

// ---- formatting into fixed buffers, no allocation ----

using Text = FixedText;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
void putWide(FixedText& t, const wchar_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned c = static_cast<unsigned>(s[i]) & 0xffff;
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const unsigned lo = static_cast<unsigned>(s[i + 1]) & 0xffff;
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        ++i;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff)
      c = 0xfffd;
    if (c < 0x80) {
      t.byte(c);
    } else if (c < 0x800) {
      t.byte(0xc0 | (c >> 6));
      t.byte(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      t.byte(0xe0 | (c >> 12));
      t.byte(0x80 | ((c >> 6) & 0x3f));
      t.byte(0x80 | (c & 0x3f));
    } else {
      t.byte(0xf0 | (c >> 18));
      t.byte(0x80 | ((c >> 12) & 0x3f));
      t.byte(0x80 | ((c >> 6) & 0x3f));
      t.byte(0x80 | (c & 0x3f));
    }
  }
}

// "<module file name>+0x<offset>", or "0x<address>" outside any image. Asks
// the memory manager rather than the loader's module list, whose lock the
// faulting thread may hold.
void putFrame(Text& t, const void* address) {
  const auto raw = reinterpret_cast<std::uintptr_t>(address);
  MEMORY_BASIC_INFORMATION mbi{};
  if (::VirtualQuery(address, &mbi, sizeof mbi) == sizeof mbi && mbi.Type == MEM_IMAGE &&
      mbi.AllocationBase) {
    const DWORD n = ::K32GetMappedFileNameW(::GetCurrentProcess(), mbi.AllocationBase, g_mapped,
                                            static_cast<DWORD>(sizeof g_mapped / sizeof g_mapped[0]));
    if (n > 0 && n < sizeof g_mapped / sizeof g_mapped[0]) {
      DWORD start = 0;
      for (DWORD i = 0; i < n; ++i)
        if (g_mapped[i] == L'\\' || g_mapped[i] == L'/')
          start = i + 1;
      if (start < n) {
        putWide(t, g_mapped + start, n - start);
        t.put("+0x");
        t.hex(raw - reinterpret_cast<std::uintptr_t>(mbi.AllocationBase));
        return;
      }
    }
  }
  t.put("0x");
  t.hex(raw);
}

void copyWide(wchar_t* to, const wchar_t* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    to[i] = from[i];
  to[n] = L'\0';
}

std::size_t wideLength(const wchar_t* s) {
  std::size_t n = 0;
  while (s[n])
    ++n;
  return n;
}

// Every missing folder of the data directory, outermost first.
void makeDirectories() {
  const std::size_t n = wideLength(g_dir);
  copyWide(g_dirWork, g_dir, n);
  for (std::size_t i = 1; i < n; ++i) {
    if (g_dirWork[i] != L'\\' && g_dirWork[i] != L'/')
      continue;
    const wchar_t saved = g_dirWork[i];
    g_dirWork[i] = L'\0';
    ::CreateDirectoryW(g_dirWork, nullptr); // fails harmlessly for a drive or an existing folder
    g_dirWork[i] = saved;
  }
  ::CreateDirectoryW(g_dirWork, nullptr);
}

void writeText(HANDLE f, const Text& t) {
  const char* p = t.buf;
  std::size_t left = t.len;
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(f, p, static_cast<DWORD>(left), &written, nullptr) || written == 0)
      return;
    p += written;
    left -= written;
  }
}

#if defined(__x86_64__) || defined(_M_X64)
// True when 8 bytes at `sp` lie in committed, readable memory (a corrupt
// stack pointer ends the walk instead of faulting in it).
bool stackReadable(DWORD64 sp) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (::VirtualQuery(reinterpret_cast<const void*>(sp), &mbi, sizeof mbi) != sizeof mbi)
    return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  const auto end = reinterpret_cast<DWORD64>(mbi.BaseAddress) + mbi.RegionSize;
  return mbi.State == MEM_COMMIT && (mbi.Protect & kReadable) && !(mbi.Protect & PAGE_GUARD) && end - sp >= 8;
}

// The faulting thread's stack, unwound from the exception's context with the
// images' unwind tables: the first frame is the faulting instruction.
int unwindFrom(const CONTEXT& context) {
  g_walk = context;
  int n = 0;
  while (n < kMaxFrames) {
    const DWORD64 pc = g_walk.Rip;
    const DWORD64 sp = g_walk.Rsp;
    if (pc == 0)
      break;
    g_frames[n++] = reinterpret_cast<void*>(pc);
    if (!stackReadable(sp))
      break;
    // A return address may lie just past its function (a call that does not
    // return, at the very end): its caller is found one byte earlier.
    const DWORD64 lookup = n == 1 ? pc : pc - 1;
    DWORD64 imageBase = 0;
    if (RUNTIME_FUNCTION* fn = ::RtlLookupFunctionEntry(lookup, &imageBase, nullptr)) {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, fn, &g_walk, &handlerData, &establisher, nullptr);
    } else {
      // A leaf function: the return address is on top of the stack.
      g_walk.Rip = *reinterpret_cast<const DWORD64*>(sp);
      g_walk.Rsp = sp + 8;
    }
    if (g_walk.Rsp <= sp)
      break; // each frame unwound moves towards the stack's base; a corrupt one does not
  }
  return n;
}
#endif

// Called on the faulting thread when there is no context to unwind from.
void captureHere(const void* exceptionAddress) {
  const WORD captured = ::RtlCaptureStackBackTrace(0, kCapturedFrames, g_frames, nullptr);
  // The capture starts here; if the unwinder crossed the exception dispatcher,
  // the stack of interest starts at the faulting instruction.
  int first = 0;
  for (int i = 0; exceptionAddress && i < captured; ++i) {
    if (g_frames[i] == exceptionAddress) {
      first = i;
      break;
    }
  }
  int n = 0;
  for (int i = first; i < captured && n < kMaxFrames && g_frames[i]; ++i)
    g_frames[n++] = g_frames[i];
  g_frameCount = n;
  g_framesCaptured = true;
}

void writeDump() {
  if (!g_writeDump)
    return;
  HANDLE f =
      ::CreateFileW(g_dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return;
  const MinidumpExceptionInformation info{g_faultingThreadId, g_exception, FALSE};
  const BOOL ok = g_writeDump(::GetCurrentProcess(), ::GetCurrentProcessId(), f, kMiniDumpNormal,
                              g_exception ? &info : nullptr, nullptr, nullptr);
  ::CloseHandle(f);
  if (!ok)
    ::DeleteFileW(g_dumpPath); // no half-written dump for the next start to trip over
}

// The marker, then the minidump.
void writeRecord() {
  const EXCEPTION_RECORD* record = g_exception ? g_exception->ExceptionRecord : nullptr;
  Text t{g_text, sizeof g_text};
  if (record) {
    t.put("exception 0x");
    t.hex(record->ExceptionCode);
    t.put(" at 0x");
    t.hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
    t.put(" in ");
    putFrame(t, record->ExceptionAddress);
  } else {
    t.put("unknown exception");
  }

  makeDirectories();
  HANDLE f =
      ::CreateFileW(g_markerPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    writeText(f, t); // on disk before the stack walk, which reads memory the fault may have spoiled
#if defined(__x86_64__) || defined(_M_X64)
    if (!g_framesCaptured && g_exception && g_exception->ContextRecord)
      g_frameCount = unwindFrom(*g_exception->ContextRecord);
#endif
    Text s{g_text, sizeof g_text};
    s.put("\nstack: ");
    for (int i = 0; i < g_frameCount; ++i) {
      if (i > 0)
        s.put(" <- ");
      putFrame(s, g_frames[i]);
    }
    writeText(f, s);
    ::CloseHandle(f);
  }
  writeDump();
}

DWORD WINAPI writerThread(void*) {
  HANDLE wait[2] = {g_request, g_installerThread};
  if (::WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0) {
    // The installing thread ended: this thread must not keep the process
    // alive, nor change its exit code if it is the last one.
    DWORD code = 0;
    ::GetExitCodeThread(g_installerThread, &code);
    return code;
  }
  ::InterlockedExchange(&g_taken, 1);
  writeRecord();
  ::SetEvent(g_done);
  return 0;
}

bool canUnwind(const EXCEPTION_POINTERS* ep) {
#if defined(__x86_64__) || defined(_M_X64)
  return ep && ep->ContextRecord;
#else
  (void)ep;
  return false;
#endif
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* ep) {
  if (g_writerThreadId != 0 && ::GetCurrentThreadId() == g_writerThreadId)
    return EXCEPTION_EXECUTE_HANDLER; // the writer itself faulted: end now
  if (::InterlockedCompareExchange(&g_busy, 1, 0) != 0) {
    if (::GetCurrentThreadId() == g_ownerThreadId)
      return EXCEPTION_EXECUTE_HANDLER; // a fault while handing over the first one: end now
    ::Sleep(INFINITE); // another thread is recording its fault and ends the process when done
  }
  g_ownerThreadId = ::GetCurrentThreadId();

  g_exception = ep;
  g_faultingThreadId = g_ownerThreadId;
  if (!canUnwind(ep))
    captureHere(ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionAddress : nullptr);

  bool written = false;
  if (g_writerThread) {
    ::SetEvent(g_request);
    HANDLE wait[2] = {g_done, g_writerThread};
    const DWORD r = ::WaitForMultipleObjects(2, wait, FALSE, kWriterTimeoutMs);
    // The writer ended without taking the request only if its installing
    // thread was gone; anything else (done, or stuck) counts as handled.
    written = !(r == WAIT_OBJECT_0 + 1 && g_taken == 0);
  }
  if (!written)
    writeRecord();
  // End the process without the system's error report dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

bool storePath(wchar_t* to, const std::wstring& from) {
  if (from.size() + 1 > kPathChars)
    return false;
  copyWide(to, from.data(), from.size());
  return true;
}

void startWriter() {
  g_request = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_installerThread,
                    SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
  if (g_request && g_done && g_installerThread)
    g_writerThread = ::CreateThread(nullptr, 0, writerThread, nullptr, 0, &g_writerThreadId);
  if (!g_writerThread) {
    g_writerThreadId = 0;
    for (HANDLE* h : {&g_request, &g_done, &g_installerThread}) {
      if (*h)
        ::CloseHandle(*h);
      *h = nullptr;
    }
  }
}

} // namespace

void installCrashHandler(const std::string& dataDirUtf8) {
  std::wstring dir = win::widen(dataDirUtf8);
  while (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/'))
    dir.pop_back();
  if (dir.empty())
    return;
  const std::wstring marker = dir + L"\\crash.marker";
  const std::wstring dump = dir + L"\\crash.dmp";
  if (!storePath(g_dir, dir) || !storePath(g_markerPath, marker) || !storePath(g_dumpPath, dump))
    return;
  if (g_installed)
    return;
  g_installed = true;

  // Loaded now: a thread that faults later may hold the loader lock.
  g_writeDump = win::resolve<MiniDumpWriteDumpFn>(L"dbghelp.dll", "MiniDumpWriteDump", true);
  startWriter();
  ::SetUnhandledExceptionFilter(onUnhandledException);
}

} // namespace tw::os
