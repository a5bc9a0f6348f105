#pragma once
// File names of the frame-timing tool shipped next to the executable, in the
// order they are looked for. On Linux the tool may be a native build
// ("PresentMon") or the Windows one run through a compatibility layer.
#include <string>
#include <vector>

namespace tw::os {

inline std::vector<std::string> frameToolNames() {
#ifdef _WIN32
  return {"PresentMon.exe"};
#else
  return {"PresentMon", "PresentMon.exe"};
#endif
}

// What the FPS card says when no tool is found: on Windows it ships with
// the program, so something removed it; on Linux the user installs it.
inline const char* frameToolMissingText() {
#ifdef _WIN32
  return "PresentMon ausente — reinstale o Tidewell";
#else
  // The frame tool is a Windows program: there is no frame source here.
  return "Medição de FPS não disponível neste PC";
#endif
}

} // namespace tw::os
