// Windows only (selected by CMake): styles a real top-level window.
#include "../harness.h"

#include "tidewell/os/shell.h"

#include <windows.h>

TEST_CASE("styling a real window reaches both system calls without failing the window") {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = inst;
  wc.lpszClassName = L"TidewellOsTestWindow";
  CHECK(::RegisterClassW(&wc) != 0);
  HWND hwnd =
      ::CreateWindowExW(0, wc.lpszClassName, L"t", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, inst, nullptr);
  CHECK(hwnd != nullptr);
  const auto r = tw::os::styleWindow(reinterpret_cast<std::uintptr_t>(hwnd));
  // Whether DWM honours the attributes depends on the Windows build; the
  // window must survive the calls either way.
  CHECK(::IsWindow(hwnd));
  std::printf("acrylic=%d rounded=%d\n", r.acrylic, r.rounded);
  ::DestroyWindow(hwnd);
}

TEST_MAIN()
