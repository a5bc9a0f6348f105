#pragma once
// UTF-8 <-> UTF-16 conversion for the Win32 calls of the OS layer.
#include <string>
#include <string_view>

#include <windows.h>

namespace tw::os::win {

inline std::wstring widen(std::string_view s) {
  if (s.empty())
    return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty())
    return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Resolves an export at run time; null when the module or the export is missing.
template <typename Fn> Fn resolve(const wchar_t* module, const char* name, bool load = false) {
  HMODULE h = ::GetModuleHandleW(module);
  if (!h && load)
    h = ::LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h)
    return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

} // namespace tw::os::win
