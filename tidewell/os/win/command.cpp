#include "../command.h"

#include "wide.h"

#include <windows.h>

namespace tw::os {

CommandResult runQuietly(const std::vector<std::string>& argv, int timeoutMs) {
  CommandResult result;
  if (argv.empty())
    return result;
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty())
      line += ' ';
    line += quoteWindowsArgument(a);
  }
  std::wstring wline = win::widen(line);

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

} // namespace tw::os
