#include "trafficshaper.h"

#include "platform.h"

namespace tw::os {

bool shaperNameValid(std::string_view exe) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const bool hasExe = exe.size() >= 4 && lower(exe[exe.size() - 4]) == '.' &&
                      lower(exe[exe.size() - 3]) == 'e' && lower(exe[exe.size() - 2]) == 'x' &&
                      lower(exe[exe.size() - 1]) == 'e';
  if (!hasExe && isWindows)
    return false;
  // A native name is the whole name; one ending in ".exe" is always read as
  // a Windows one, so ".exe" alone is nothing.
  const std::string_view stem = hasExe ? exe.substr(0, exe.size() - 4) : exe;
  if (stem.empty() || stem.size() > 64 || (!hasExe && (stem == "." || stem == "..")))
    return false;
  for (const char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || c == ' ';
    if (!ok)
      return false;
  }
  return true;
}

} // namespace tw::os
