/*
 * Windows shell helpers for DLL search order, the process's explicit AppUserModelID, window
 * backdrop and corner styling, and showing a file in Explorer. Functions in shell32, user32 and
 * dwmapi are looked up at run time through win::resolve. When a function is not found, its helper
 * returns false, nullopt or an unchanged result instead of calling it.
 */
#include "../shell.h"

#include "wide.h"

#include <combaseapi.h>

namespace tw::os {
namespace {

// Undocumented user32 structures for SetWindowCompositionAttribute.
struct AccentPolicy {
  int accentState;
  int accentFlags;
  DWORD gradientColor; // AABBGGRR
  int animationId;
};
// The layout must match what user32 reads: four 4-byte fields.
static_assert(sizeof(AccentPolicy) == 16);

struct WindowCompositionAttribData {
  DWORD attrib;
  void* data;
  SIZE_T size;
};

constexpr DWORD kWcaAccentPolicy = 19;
constexpr int kAccentAcrylicBlurBehind = 4;
constexpr DWORD kDwmWindowCornerPreference = 33;
constexpr DWORD kDwmCornerRound = 2;

using SetWcaFn = BOOL(WINAPI*)(HWND, WindowCompositionAttribData*);
using DwmSetAttrFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
using SetAumidFn = HRESULT(WINAPI*)(PCWSTR);
using GetAumidFn = HRESULT(WINAPI*)(PWSTR*);

} // namespace

bool removeCurrentDirFromDllSearch() {
  // An empty string removes the current directory from the DLL search order used by later library
  // loads.
  return ::SetDllDirectoryW(L"") != 0;
}

bool setAppUserModelId(std::string_view id) {
  auto set = win::resolve<SetAumidFn>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID", true);
  if (!set)
    return false;
  const std::wstring w = win::widen(id);
  return SUCCEEDED(set(w.c_str()));
}

std::optional<std::string> appUserModelId() {
  auto get = win::resolve<GetAumidFn>(L"shell32.dll", "GetCurrentProcessExplicitAppUserModelID", true);
  if (!get)
    return std::nullopt;
  PWSTR id = nullptr;
  // Success with a null id is also treated as no id set.
  if (FAILED(get(&id)) || !id)
    return std::nullopt;
  std::string out = win::narrow(id);
  ::CoTaskMemFree(id);
  return out;
}

WindowStyleResult styleWindow(std::uintptr_t nativeHandle) {
  WindowStyleResult r;
  HWND hwnd = reinterpret_cast<HWND>(nativeHandle);
  // A zero or invalid handle returns r untouched, with no styling tried.
  if (!hwnd || !::IsWindow(hwnd))
    return r;

  if (auto setWca = win::resolve<SetWcaFn>(L"user32.dll", "SetWindowCompositionAttribute")) {
    AccentPolicy accent{kAccentAcrylicBlurBehind, 2, 0xD6070A13u, 0};
    WindowCompositionAttribData data{kWcaAccentPolicy, &accent, sizeof accent};
    r.acrylic = setWca(hwnd, &data) != FALSE;
  }
  if (auto dwmSet = win::resolve<DwmSetAttrFn>(L"dwmapi.dll", "DwmSetWindowAttribute", true)) {
    const DWORD pref = kDwmCornerRound;
    r.rounded = SUCCEEDED(dwmSet(hwnd, kDwmWindowCornerPreference, &pref, sizeof pref));
  }
  return r;
}

bool revealInFileManager(const std::string& path) {
  // A path with a double quote is refused, since it could close the quoted argument built below.
  if (path.empty() || path.find('"') != std::string::npos)
    return false;
  std::wstring target = win::widen(path);
  for (wchar_t& c : target)
    if (c == L'/')
      c = L'\\';
  // explorer takes "/select," and the quoted path as one argument.
  std::wstring command = L"explorer.exe /select,\"" + target + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // command.data() is passed because CreateProcessW may write into its command line buffer.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // True means only that Explorer was launched. Both handles are closed without waiting for it.
  return true;
}

} // namespace tw::os
