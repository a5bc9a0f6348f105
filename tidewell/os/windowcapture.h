#pragma once
// The game's main window and a capture of its pixels, for the replay buffer.
// Windows: the window is found among the top-level windows of the game's
// process and captured with the graphics-capture API on a Direct3D 11
// device, each frame copied to memory. Linux: the window is an X11 window
// (_NET_WM_PID), captured through XComposite and shared-memory images;
// games under a compatibility layer show up as X11 windows too (Xwayland).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::os {

// A top-level window of a running game.
struct GameWindow {
  std::uint32_t pid = 0;
  std::uintptr_t handle = 0; // HWND / X11 window id
  int width = 0;
  int height = 0;
};

// The first process whose executable file name equals exeName (ignoring
// case, as processName() gives it), and its first visible top-level window
// without an owner (no WM_TRANSIENT_FOR on X11) that is wider and taller
// than 100 pixels. Nothing when the game or such a window is not there.
std::optional<GameWindow> findGameWindow(std::string_view exeName);

// One frame, 32-bit BGRA rows from top to bottom. The pixels stay valid
// until the next call of nextFrame() or the capture's destruction.
struct CapturedFrame {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;          // bytes per row, at least width * 4
  std::int64_t timeNs = 0; // steady clock (std::chrono::steady_clock), ns
};

// A running capture of one window. Used from one thread only (the
// recorder's capture thread), which also creates and destroys it.
class WindowCapture {
public:
  virtual ~WindowCapture() = default;
  // The next frame when one is ready, without waiting; frames come at most
  // 60 times a second. A window that changed size is scaled into the size
  // the capture started with (the encoder's size never changes).
  virtual std::optional<CapturedFrame> nextFrame() = 0;
  virtual int width() const = 0;  // even, as H.264 needs
  virtual int height() const = 0; // even
};

// Starts capturing the window. Throws std::runtime_error with a Portuguese
// text ("janela sem tamanho", ...) when it cannot.
std::unique_ptr<WindowCapture> openWindowCapture(const GameWindow& window);

// Why this system cannot capture windows (Portuguese, shown to the user),
// or nothing when it can. Windows: the graphics-capture session type is
// missing ("Windows Graphics Capture indisponível neste Windows"). Linux:
// no X11 display, or it lacks the composite extension (without the
// shared-memory extension the pixels are fetched with plain requests).
std::optional<std::string> windowCaptureUnavailableReason();

} // namespace tw::os
