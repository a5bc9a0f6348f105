#pragma once
// Start-up calls that shape how Windows treats the process and its main
// window. On other platforms there is nothing to do: the calls report that
// they applied nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::os {

// Drops the current directory from the DLL search path, so a DLL planted
// next to a document the user opened is never loaded. True when applied.
bool removeCurrentDirFromDllSearch();

// Explicit application user-model id (taskbar grouping, notifications).
bool setAppUserModelId(std::string_view id);
std::optional<std::string> appUserModelId();

struct WindowStyleResult {
  bool acrylic = false; // accent policy "acrylic blur behind" applied
  bool rounded = false; // rounded corner preference applied
};

// Acrylic blur behind and rounded corners for a frameless native window.
// Each step is skipped when its system function is missing at run time.
WindowStyleResult styleWindow(std::uintptr_t nativeHandle);

} // namespace tw::os
