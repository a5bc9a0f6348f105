#pragma once
// Start-up calls that shape how Windows treats the process and its main
// window (on other platforms there is nothing to do: the calls report that
// they applied nothing), and showing a file in the file manager.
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

// Shows a file selected in the system's file manager. Windows: "explorer
// /select,<path>". Linux: the desktop's file manager through the
// org.freedesktop.FileManager1 D-Bus interface (gdbus), else the folder
// opened with xdg-open. Blocks for at most a few seconds: call it from a
// worker. False when nothing could be started.
bool revealInFileManager(const std::string& path);

} // namespace tw::os
