#include "../installer.h"

#include "../command.h"
#include "wide.h"

#include <windows.h>

#include <shellapi.h>

namespace tw::os {
namespace {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// ERROR_ELEVATION_REQUIRED, missing from the mingw-w64 headers.
constexpr DWORD kErrorElevationRequired = 740;

std::string windowsError(DWORD code) {
  std::string out = "Windows error " + std::to_string(code);
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n && text) {
    std::wstring message(text, n);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
      message.pop_back();
    out += " (" + win::narrow(message) + ")";
  }
  if (text)
    ::LocalFree(text);
  return out;
}

// The installer's own folder, so the child does not keep the folder we run
// from (often the one it is about to replace) open as its working directory.
std::wstring folderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos)
    return {};
  std::wstring dir = path.substr(0, slash);
  if (dir.empty() || dir.back() == L':')
    dir = path.substr(0, slash + 1); // a drive's root keeps its separator
  return dir;
}

} // namespace

InstallKind installKindFor(const std::string&, const std::string&) {
  return InstallKind::Installer;
}

InstallKind installKind() {
  return InstallKind::Installer;
}

void setPkexecForTesting(const std::string&) {}

InstallerStart startInstaller(const std::string& path, bool toTray, const std::string&, const std::string&) {
  InstallerStart result;
  if (path.empty()) {
    result.error = "no installer to run";
    return result;
  }
  const std::wstring application = win::widen(path);
  const std::wstring folder = folderOf(application);
  const std::wstring parameters = toTray ? L"/S /autotray" : L"/S";
  std::wstring commandLine = win::widen(quoteWindowsArgument(path)) + L" " + parameters;

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No console, no handle of ours, not in our process group; out of our job
  // when the job allows it, so closing the job with us does not end it.
  const DWORD base = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  BOOL ok = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             base | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &si, &pi);
  DWORD err = ok ? 0 : ::GetLastError();
  if (!ok && err == ERROR_ACCESS_DENIED) {
    // Our job forbids breaking away.
    commandLine = win::widen(quoteWindowsArgument(path)) + L" " + parameters;
    ok = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, base, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi);
    err = ok ? 0 : ::GetLastError();
  }
  if (ok) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    result.started = true;
    result.pid = static_cast<long long>(pi.dwProcessId);
    return result;
  }

  if (err == kErrorElevationRequired) {
    // Running without administrator rights and the installer asks for them:
    // only the shell can raise the consent prompt.
    if (auto shellExecuteEx = win::resolve<ShellExecuteExFn>(L"shell32.dll", "ShellExecuteExW", true)) {
      SHELLEXECUTEINFOW sei{};
      sei.cbSize = sizeof sei;
      sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
      sei.lpVerb = L"runas";
      sei.lpFile = application.c_str();
      sei.lpParameters = parameters.c_str();
      sei.lpDirectory = folder.empty() ? nullptr : folder.c_str();
      sei.nShow = SW_SHOWNORMAL;
      if (shellExecuteEx(&sei)) {
        result.started = true;
        if (sei.hProcess) {
          result.pid = static_cast<long long>(::GetProcessId(sei.hProcess));
          ::CloseHandle(sei.hProcess);
        }
        return result;
      }
      err = ::GetLastError();
    }
  }
  result.error = "could not start the installer " + path + ": " + windowsError(err);
  return result;
}

} // namespace tw::os
