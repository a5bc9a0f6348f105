#include "tidewell/os/hotkey.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <windows.h>

namespace tw::os {

namespace {

// The key belongs to a thread of its own: RegisterHotKey without a window
// posts WM_HOTKEY to the registering thread's queue, which that thread reads
// with GetMessage until it is told to quit.
class WinHotkey final : public GlobalHotkey {
public:
  WinHotkey(int virtualKey, std::function<void()> onPress) {
    // The thread owns the promise: it stays alive until set_value has
    // returned, whenever this constructor wakes up.
    std::promise<DWORD> registered; // 0, or the error of RegisterHotKey
    auto result = registered.get_future();
    m_thread =
        std::thread([this, virtualKey, press = std::move(onPress), done = std::move(registered)]() mutable {
          run(virtualKey, std::move(press), done);
        });
    const DWORD error = result.get();
    if (error != 0) {
      m_thread.join();
      if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
        throw std::runtime_error("a tecla já está em uso por outro programa");
      throw std::runtime_error("não foi possível registrar a tecla (erro " + std::to_string(error) + ")");
    }
  }

  ~WinHotkey() override {
    // The queue exists (the thread made it before reporting), so the quit
    // message cannot be lost.
    ::PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    m_thread.join();
  }

private:
  void run(int virtualKey, std::function<void()> onPress, std::promise<DWORD>& registered) {
    m_threadId = ::GetCurrentThreadId();
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // creates the queue
    if (!::RegisterHotKey(nullptr, kReplayHotkeyId, MOD_NOREPEAT, static_cast<UINT>(virtualKey))) {
      DWORD error = ::GetLastError();
      registered.set_value(error != 0 ? error : ERROR_HOTKEY_ALREADY_REGISTERED);
      return;
    }
    registered.set_value(0);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY && msg.wParam == static_cast<WPARAM>(kReplayHotkeyId) && onPress) {
        try {
          onPress();
        } catch (...) {
          // A failing callback must not end the key's thread.
        }
      }
    }
    ::UnregisterHotKey(nullptr, kReplayHotkeyId);
  }

  std::thread m_thread;
  DWORD m_threadId = 0;
};

} // namespace

std::unique_ptr<GlobalHotkey> registerGlobalHotkey(int virtualKey, std::function<void()> onPress) {
  return std::make_unique<WinHotkey>(virtualKey, std::move(onPress));
}

} // namespace tw::os
