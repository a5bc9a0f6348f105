// Windows: the child is a real process with its own exit code (an unhandled
// exception's code when it crashes); the executable's load address is its
// module handle.
#include "../crashrun.h"

#include "tidewell/os/command.h"
#include "tidewell/os/win/wide.h"

#include <windows.h>

#include <shellapi.h>

namespace tw::ostest {

Ending runToEnd(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  Ending ending;
  std::string line = tw::os::quoteWindowsArgument(program);
  for (const std::string& a : args)
    line += ' ' + tw::os::quoteWindowsArgument(a);
  std::wstring wline = tw::os::win::widen(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
    return ending;
  ending.started = true;
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
    ending.timedOut = true;
  } else {
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code)) {
      ending.exited = true;
      ending.exitCode = code;
    }
  }
  ::CloseHandle(pi.hProcess);
  return ending;
}

std::vector<std::string> argumentsUtf8(int, char**) {
  // main()'s argv is in the ANSI code page; the wide command line is not.
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide)
    return out;
  for (int i = 1; i < n; ++i)
    out.push_back(tw::os::win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::uintptr_t ownImageBase() {
  return reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
}

void faultInSystemLibrary() {
  ::RaiseException(kRaisedCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  ::ExitProcess(1); // not reached: the exception is not continuable
}

void prepareToCrash() {
  // No error dialog if the handler were missing: the test would wait on it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

} // namespace tw::ostest
