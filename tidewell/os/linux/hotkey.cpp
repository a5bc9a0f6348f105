// Linux: the key is grabbed on the root window of the X11 display through a
// connection of our own, once per combination of the lock modifiers (Caps
// Lock, Num Lock) so that it works whatever their state. A thread waits on
// the connection and on a pipe that the destructor writes to.
#include "tidewell/os/hotkey.h"

#include "tidewell/os/linux/x11support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::os {
namespace {

// The X11 key symbol and the name shown to the user for a Windows
// virtual-key code; NoSymbol for a code outside F1..F24, A..Z, 0..9.
KeySym keySymOf(int vk, std::string& name) {
  if (vk >= 112 && vk <= 135) {
    name = "F" + std::to_string(vk - 111);
    return XK_F1 + static_cast<KeySym>(vk - 112);
  }
  if (vk >= 'A' && vk <= 'Z') {
    name = std::string(1, static_cast<char>(vk));
    return XK_a + static_cast<KeySym>(vk - 'A');
  }
  if (vk >= '0' && vk <= '9') {
    name = std::string(1, static_cast<char>(vk));
    return XK_0 + static_cast<KeySym>(vk - '0');
  }
  name = std::to_string(vk);
  return NoSymbol;
}

// The modifier bit Num Lock sets on this display (Mod2 on most).
unsigned int numLockMask(Display* dpy) {
  unsigned int mask = 0;
  const KeyCode numLock = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (map && numLock != 0) {
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == numLock)
          mask = 1U << mod;
  }
  if (map)
    XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

class X11Hotkey final : public GlobalHotkey {
public:
  X11Hotkey(int virtualKey, std::function<void()> onPress) : m_onPress(std::move(onPress)) {
    std::string name;
    const KeySym sym = keySymOf(virtualKey, name);
    if (sym == NoSymbol)
      throw std::runtime_error("tecla de atalho inválida: " + name);
    m_dpy = x11::openDisplay(&m_lost);
    if (!m_dpy)
      throw std::runtime_error(
          "Tecla de atalho global precisa de uma sessão gráfica X11 (display indisponível)");
    m_root = DefaultRootWindow(m_dpy);
    m_keycode = XKeysymToKeycode(m_dpy, sym);
    if (m_keycode == 0) {
      x11::closeDisplay(m_dpy);
      throw std::runtime_error("a tecla " + name + " não existe neste teclado");
    }
    // A held key repeats as presses only (without the release in between).
    Bool supported = False;
    XkbSetDetectableAutoRepeat(m_dpy, True, &supported);
    m_detectableRepeat = supported;

    const unsigned int num = numLockMask(m_dpy);
    m_modifiers = {0U, static_cast<unsigned int>(LockMask), num, static_cast<unsigned int>(LockMask) | num};
    x11::clearError();
    for (const unsigned int mods : m_modifiers)
      XGrabKey(m_dpy, m_keycode, mods, m_root, False, GrabModeAsync, GrabModeAsync);
    const int error = x11::syncError(m_dpy);
    if (error != 0) {
      // Some of the combinations may be ours: let go of all of them.
      ungrab_();
      x11::closeDisplay(m_dpy);
      if (error == BadAccess)
        throw std::runtime_error("a tecla " + name + " já está em uso por outro programa");
      throw std::runtime_error("não foi possível registrar a tecla " + name);
    }
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ungrab_();
      x11::closeDisplay(m_dpy);
      throw std::runtime_error("não foi possível registrar a tecla " + name);
    }
    m_thread = std::thread([this] { run_(); });
  }

  ~X11Hotkey() override {
    const char b = 1;
    if (::write(m_wake[1], &b, 1) < 0) {
      // the pipe cannot be full before the first byte; nothing else to do
    }
    if (m_thread.joinable())
      m_thread.join();
    ungrab_();
    x11::closeDisplay(m_dpy, m_lost);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }

private:
  void ungrab_() {
    if (m_lost)
      return;
    x11::clearError();
    for (const unsigned int mods : m_modifiers)
      XUngrabKey(m_dpy, m_keycode, mods, m_root);
    x11::syncError(m_dpy);
  }

  void run_() {
    bool down = false;
    for (;;) {
      while (!m_lost && XPending(m_dpy) > 0) {
        XEvent ev;
        XNextEvent(m_dpy, &ev);
        if (ev.type == KeyRelease && ev.xkey.keycode == m_keycode) {
          // Without detectable repeat a held key sends release + press
          // with the same time: that pair is no new press.
          if (!m_detectableRepeat && XEventsQueued(m_dpy, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(m_dpy, &next);
            if (next.type == KeyPress && next.xkey.keycode == m_keycode && next.xkey.time == ev.xkey.time) {
              XNextEvent(m_dpy, &next);
              continue;
            }
          }
          down = false;
        } else if (ev.type == KeyPress && ev.xkey.keycode == m_keycode) {
          if (!down) {
            down = true;
            if (m_onPress) {
              try {
                m_onPress();
              } catch (...) {
                // the caller's fault must not end the key's thread or the program
              }
            }
          }
        }
      }
      if (m_lost)
        return; // the display went away: no key can come any more
      pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0)
        continue;
      if (fds[1].revents)
        return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // XPending reads the broken connection and marks it lost.
        XPending(m_dpy);
        if (m_lost || (fds[0].revents & POLLNVAL))
          return;
      }
    }
  }

  std::function<void()> m_onPress;
  std::atomic<bool> m_lost{false};
  Display* m_dpy = nullptr;
  Window m_root = 0;
  KeyCode m_keycode = 0;
  bool m_detectableRepeat = false;
  std::vector<unsigned int> m_modifiers;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

} // namespace

std::unique_ptr<GlobalHotkey> registerGlobalHotkey(int virtualKey, std::function<void()> onPress) {
  return std::make_unique<X11Hotkey>(virtualKey, std::move(onPress));
}

} // namespace tw::os
