#include "../command.h"

#include "wide.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string_view>

namespace tw::os {

namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty())
      line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is searched in the PATH's directories only, in their order,
// as the name itself (when it has an extension) and with ".exe". Unlike
// CreateProcess's own search, the system folders do not come first, so a
// PATH entry decides which tool runs. A name with a path is taken as given.
std::wstring resolveProgram(const std::string& program) {
  std::wstring name = win::widen(program);
  if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos)
    return name;
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0)
    return {};
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  const bool hasExtension = name.find(L'.') != std::wstring::npos;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos)
      end = path.size();
    std::wstring dir = path.substr(begin, end - begin);
    begin = end + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (dir.empty())
      continue;
    if (dir.back() != L'\\' && dir.back() != L'/')
      dir += L'\\';
    if (hasExtension && isFile(dir + name))
      return dir + name;
    if (isFile(dir + name + L".exe"))
      return dir + name + L".exe";
  }
  return {};
}

// One end of a captured stream: an overlapped pipe read with its own event,
// so the two streams and the process are waited on together in one thread.
struct Stream {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool open = false;
  char buffer[16 * 1024];
  std::string* text = nullptr;
};

constexpr std::size_t kKept = 1 << 20;

void keep(Stream& s, DWORD got) {
  const std::size_t room = kKept - std::min(kKept, s.text->size());
  s.text->append(s.buffer, std::min<std::size_t>(got, room));
}

// Starts reads until one stays pending or the pipe closes.
void startRead(Stream& s) {
  while (s.open && !s.pending) {
    ::ResetEvent(s.event);
    s.overlapped = OVERLAPPED{};
    s.overlapped.hEvent = s.event;
    DWORD got = 0;
    if (::ReadFile(s.pipe, s.buffer, sizeof s.buffer, &got, &s.overlapped)) {
      keep(s, got);
      continue;
    }
    if (::GetLastError() == ERROR_IO_PENDING)
      s.pending = true;
    else
      s.open = false; // broken pipe: every writer has closed it
  }
}

void finishRead(Stream& s) {
  DWORD got = 0;
  s.pending = false;
  if (::GetOverlappedResult(s.pipe, &s.overlapped, &got, FALSE))
    keep(s, got);
  else
    s.open = false;
}

// A pipe whose read end we read overlapped and whose write end the program
// inherits. CreatePipe makes no overlapped handles, hence a named one.
bool makePipe(Stream& s, HANDLE& childEnd) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\tidewell-capture-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  s.pipe = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
  if (s.pipe == INVALID_HANDLE_VALUE)
    return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  childEnd =
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (childEnd == INVALID_HANDLE_VALUE)
    return false;
  s.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.open = s.event != nullptr;
  return s.open;
}

void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE)
    ::CloseHandle(h);
  h = nullptr;
}

} // namespace

namespace win {
// Console tools write in the OEM code page when their output is a pipe.
std::string consoleTextToUtf8(std::string_view text) {
  if (text.empty())
    return {};
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return narrow(wide);
}
} // namespace win

CommandResult runQuietly(const std::vector<std::string>& argv, int timeoutMs) {
  CommandResult result;
  if (argv.empty())
    return result;
  std::wstring wline = win::widen(commandLine(argv));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (nul != INVALID_HANDLE_VALUE) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, nul != INVALID_HANDLE_VALUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE)
    ::CloseHandle(nul);
  if (!ok)
    return result;
  result.started = true;
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
    result.timedOut = true;
  } else {
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code))
      result.exitCode = static_cast<int>(code);
  }
  ::CloseHandle(pi.hProcess);
  return result;
}

CommandOutput runCaptured(const std::vector<std::string>& argv, int timeoutMs) {
  CommandOutput output;
  if (argv.empty())
    return output;
  const std::wstring program = resolveProgram(argv[0]);
  if (program.empty())
    return output;
  std::wstring wline = win::widen(commandLine(argv));

  Stream streams[2];
  streams[0].text = &output.out;
  streams[1].text = &output.err;
  HANDLE childOut = INVALID_HANDLE_VALUE, childErr = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  auto cleanup = [&] {
    closeHandle(nul);
    closeHandle(childOut);
    closeHandle(childErr);
    for (Stream& s : streams) {
      if (s.pending) {
        ::CancelIoEx(s.pipe, &s.overlapped);
        DWORD got = 0;
        ::GetOverlappedResult(s.pipe, &s.overlapped, &got, TRUE); // the buffer is ours again
      }
      closeHandle(s.pipe);
      closeHandle(s.event);
    }
  };
  if (nul == INVALID_HANDLE_VALUE || !makePipe(streams[0], childOut) || !makePipe(streams[1], childErr)) {
    cleanup();
    return output;
  }

  // Only these three handles reach the program, so a program started at the
  // same time by another thread cannot keep our pipes open.
  HANDLE inherited[3] = {nul, childOut, childErr};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                               sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = haveAttrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = haveAttrs ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.c_str(), wline.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                   nullptr, &si.StartupInfo, &pi);
  if (haveAttrs)
    ::DeleteProcThreadAttributeList(attrs);
  // The program holds its own copies; ours would keep the pipes from closing.
  closeHandle(nul);
  closeHandle(childOut);
  closeHandle(childErr);
  if (!ok) {
    cleanup();
    return output;
  }
  output.result.started = true;
  ::CloseHandle(pi.hThread);

  for (Stream& s : streams)
    startRead(s);
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  // After the program ends, what is left in the pipes is read; a pipe silent
  // this long afterwards is held by a leftover child and not waited for.
  constexpr ULONGLONG kDrainGraceMs = 200;
  bool exited = false;
  ULONGLONG quietSince = 0;
  for (;;) {
    HANDLE waits[3];
    Stream* owners[3] = {};
    DWORD n = 0;
    for (Stream& s : streams)
      if (s.pending) {
        owners[n] = &s;
        waits[n++] = s.event;
      }
    if (!exited)
      waits[n++] = pi.hProcess;
    if (n == 0)
      break;
    const ULONGLONG now = ::GetTickCount64();
    ULONGLONG until = deadline;
    if (exited)
      until = std::min(until, quietSince + kDrainGraceMs);
    if (now >= until) {
      if (!exited) {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 5000);
        output.result.timedOut = true;
      }
      break;
    }
    const DWORD which = ::WaitForMultipleObjects(n, waits, FALSE, static_cast<DWORD>(until - now));
    if (which == WAIT_TIMEOUT)
      continue;
    if (which >= WAIT_OBJECT_0 + n)
      break;
    const DWORD index = which - WAIT_OBJECT_0;
    if (!exited && waits[index] == pi.hProcess) {
      exited = true;
      quietSince = ::GetTickCount64();
      continue;
    }
    finishRead(*owners[index]);
    startRead(*owners[index]);
    quietSince = ::GetTickCount64();
  }
  if (!exited && !output.result.timedOut) { // the wait itself failed: the program is not left behind
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
    output.result.timedOut = true;
  }
  if (!output.result.timedOut) {
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code) && code != STILL_ACTIVE)
      output.result.exitCode = static_cast<int>(code);
  }
  ::CloseHandle(pi.hProcess);
  cleanup();
  return output;
}

} // namespace tw::os
