#pragma once
// A system-wide key that calls back while any window has the focus, for the
// replay buffer's save key. Windows: RegisterHotKey (id 23106, no-repeat)
// on a thread of its own with a message loop. Linux: XGrabKey on the root
// window of the X11 display, on a thread of its own with its own connection
// (grabbed with and without Caps Lock and Num Lock).
#include <functional>
#include <memory>

namespace tw::os {

constexpr int kReplayHotkeyId = 23106;

class GlobalHotkey {
public:
  virtual ~GlobalHotkey() = default; // releases the key and joins the thread
};

// Registers the key, given as a Windows virtual-key code (F1..F24 =
// 112..135, 'A'..'Z', '0'..'9'). onPress runs on the hotkey's thread, once
// per press. Throws std::runtime_error with a Portuguese text when the key
// is taken by another program or there is no display.
std::unique_ptr<GlobalHotkey> registerGlobalHotkey(int virtualKey, std::function<void()> onPress);

} // namespace tw::os
