#pragma once
// Linux, private to the OS layer: what the window capture and the save key
// share about their own X11 connections. Xlib reports protocol errors
// through one process-wide handler whose default ends the process; ours
// records the error for the thread whose request failed (Xlib calls the
// handler on the thread that reads that connection) and passes errors of
// other connections (the toolkit's) on to the handler that was there
// before. A connection that breaks (the server went away) is marked lost
// instead of ending the process.
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::os::x11 {

struct ErrorState {
  std::mutex mutex;
  std::vector<Display*> ours;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previousIo = nullptr;
};

inline ErrorState& errorState() {
  static ErrorState s;
  return s;
}

// The error code of the last failed request on this thread (0: none).
inline int& lastError() {
  static thread_local int code = 0;
  return code;
}

inline int onError(Display* dpy, XErrorEvent* e) {
  auto& s = errorState();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (std::find(s.ours.begin(), s.ours.end(), dpy) == s.ours.end())
      previous = s.previous;
  }
  if (previous)
    return previous(dpy, e);
  lastError() = e->error_code;
  return 0;
}

// A broken connection: ours go on (the per-connection exit handler below
// marks them lost and returns); the toolkit's get the handling they had,
// which ends the process by default.
inline int onIoError(Display* dpy) {
  auto& s = errorState();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (std::find(s.ours.begin(), s.ours.end(), dpy) == s.ours.end())
      previous = s.previousIo;
  }
  if (previous)
    return previous(dpy);
  return 0;
}

inline void onConnectionLost(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

// Opens a connection of our own to the display named by DISPLAY. Nothing
// when DISPLAY is unset or the server cannot be reached. `lost` (optional)
// becomes true when the connection breaks later.
inline Display* openDisplay(std::atomic<bool>* lost = nullptr) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy)
    return nullptr;
  auto& s = errorState();
  {
    std::lock_guard lock(s.mutex);
    static bool installed = false;
    if (!installed) {
      installed = true;
      XErrorHandler before = XSetErrorHandler(&onError);
      s.previous = before == &onError ? nullptr : before;
      XIOErrorHandler beforeIo = XSetIOErrorHandler(&onIoError);
      s.previousIo = beforeIo == &onIoError ? nullptr : beforeIo;
    }
    s.ours.push_back(dpy);
  }
  static std::atomic<bool> ignored{false};
  XSetIOErrorExitHandler(dpy, &onConnectionLost, lost ? lost : &ignored);
  return dpy;
}

// Closes a connection of ours. A connection that broke is not closed by
// Xlib (with its thread support that can wait forever for a lock the broken
// request left behind): its socket is closed and its memory kept for good.
inline void closeDisplay(Display* dpy, bool lost = false) {
  if (!dpy)
    return;
  auto& s = errorState();
  if (lost) {
    ::close(ConnectionNumber(dpy));
    // Never destroyed, so still referenced at exit: kept, not leaked.
    static auto* broken = new std::vector<Display*>();
    std::lock_guard lock(s.mutex);
    broken->push_back(dpy);
  } else {
    XCloseDisplay(dpy);
  }
  std::lock_guard lock(s.mutex);
  s.ours.erase(std::remove(s.ours.begin(), s.ours.end(), dpy), s.ours.end());
}

// Clears the recorded error, for checking the requests that follow.
inline void clearError() {
  lastError() = 0;
}

// Waits until the server processed every request sent so far and returns
// the error code one of them caused since clearError() (0: none).
inline int syncError(Display* dpy) {
  XSync(dpy, False);
  return lastError();
}

// Why no X11 capture is possible when DISPLAY is unset or unreachable.
inline std::string noDisplayText() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    return "Replay precisa de uma sessão gráfica X11 (DISPLAY não definido)";
  return std::string("Replay precisa de uma sessão gráfica X11 (não foi possível abrir o display ") + name +
         ")";
}

} // namespace tw::os::x11
