/*
 * Returns the running executable's directory as narrow text, or an empty string when the module
 * path can't be read or has no separator.
 */
#include "../paths.h"

#include "wide.h"

namespace tw::os {

std::string executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return {};
    // A result equal to the buffer size means the path was cut off. Starting from MAX_PATH (260),
    // the buffer doubles up to 33280 before giving up.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) // longest path Windows allows
      return {};
    buf.resize(buf.size() * 2);
  }
  const auto sep = buf.find_last_of(L"\\/");
  if (sep == std::wstring::npos)
    return {};
  return win::narrow(std::wstring_view(buf).substr(0, sep));
}

} // namespace tw::os
