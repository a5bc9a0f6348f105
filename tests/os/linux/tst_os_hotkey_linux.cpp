// Linux only (selected by CMake): the replay buffer's save key against a
// real X server of the test's own (Xvfb), pressed through the XTest
// extension as if on a keyboard.
#include "../harness.h"
#include "xvfbserver.h"

#include "tidewell/os/hotkey.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace tw::ostest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kF9 = 120;

// The test's keyboard: a connection of its own that fakes key events.
struct Keyboard {
  Display* dpy = XOpenDisplay(nullptr);
  Keyboard() {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!dpy || !XTestQueryExtension(dpy, &event, &error, &major, &minor))
      throw Failure{"no XTest on the test's X server"};
  }
  ~Keyboard() {
    if (dpy)
      XCloseDisplay(dpy);
  }
  KeyCode code(KeySym sym) const {
    const KeyCode c = XKeysymToKeycode(dpy, sym);
    CHECK(c != 0);
    return c;
  }
  void down(KeySym sym) {
    XTestFakeKeyEvent(dpy, code(sym), True, CurrentTime);
    XSync(dpy, False);
  }
  void up(KeySym sym) {
    XTestFakeKeyEvent(dpy, code(sym), False, CurrentTime);
    XSync(dpy, False);
  }
  void tap(KeySym sym) {
    down(sym);
    up(sym);
  }
};

// Waits until the counter reaches `wanted`; false when it did not in time.
bool reaches(const std::atomic<int>& counter, int wanted) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (counter.load() < wanted) {
    if (Clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string registrationError(int vk) {
  try {
    auto key = tw::os::registerGlobalHotkey(vk, [] {});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

} // namespace

TEST_CASE("F9 calls back once per press, also held down and with the lock keys on") {
  XvfbServer x;
  Keyboard kb;
  std::atomic<int> presses{0};
  auto key = tw::os::registerGlobalHotkey(kF9, [&] { ++presses; });
  for (int i = 1; i <= 3; ++i) {
    kb.tap(XK_F9);
    CHECK(reaches(presses, i));
  }
  // Held down: the key repeats, still one press.
  kb.down(XK_F9);
  CHECK(reaches(presses, 4));
  for (int i = 0; i < 5; ++i)
    kb.down(XK_F9);
  kb.up(XK_F9);
  // One more press afterwards: the count shows exactly one for the held key.
  kb.tap(XK_F9);
  CHECK(reaches(presses, 5));
  // Other keys do not count.
  kb.tap(XK_F8);
  kb.tap(XK_a);
  // Num Lock and Caps Lock on.
  kb.tap(XK_Num_Lock);
  kb.tap(XK_F9);
  CHECK(reaches(presses, 6));
  kb.tap(XK_Caps_Lock);
  kb.tap(XK_F9);
  CHECK(reaches(presses, 7));
  kb.tap(XK_Num_Lock);
  kb.tap(XK_F9);
  CHECK(reaches(presses, 8));
  kb.tap(XK_Caps_Lock);
  kb.tap(XK_F9);
  CHECK(reaches(presses, 9));
  CHECK_EQ(presses.load(), 9);
}

TEST_CASE("a key another program holds is refused until it lets go") {
  XvfbServer x;
  Keyboard kb;
  std::atomic<int> first{0}, second{0};
  {
    auto key = tw::os::registerGlobalHotkey(kF9, [&] { ++first; });
    const std::string error = registrationError(kF9);
    CHECK(error.find("já está em uso por outro programa") != std::string::npos);
    CHECK(error.find("F9") != std::string::npos);
    // The refused registration took nothing away from the first one.
    kb.tap(XK_F9);
    CHECK(reaches(first, 1));
  }
  {
    auto again = tw::os::registerGlobalHotkey(kF9, [&] { ++second; });
    kb.tap(XK_F9);
    CHECK(reaches(second, 1));
  }
  CHECK_EQ(first.load(), 1);
  // A grab made by another client directly (any modifier state).
  Display* other = XOpenDisplay(nullptr);
  CHECK(other != nullptr);
  XGrabKey(other, kb.code(XK_F10), AnyModifier, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  CHECK(registrationError(121).find("F10 já está em uso") != std::string::npos);
  XCloseDisplay(other);
  CHECK(registrationError(121).empty());
}

TEST_CASE("letters, digits and function keys map to their keys") {
  XvfbServer x;
  Keyboard kb;
  const struct {
    int vk;
    KeySym sym;
  } cases[] = {{'A', XK_a}, {'Q', XK_q},  {'Z', XK_z},  {'0', XK_0},  {'7', XK_7},
               {'9', XK_9}, {112, XK_F1}, {116, XK_F5}, {123, XK_F12}};
  for (const auto& c : cases) {
    std::atomic<int> presses{0};
    auto key = tw::os::registerGlobalHotkey(c.vk, [&] { ++presses; });
    kb.tap(c.sym);
    if (!reaches(presses, 1))
      throw Failure{"virtual key " + std::to_string(c.vk) + " did not answer its key"};
  }
  // Codes outside the keys the setting offers are refused with a text.
  for (int vk : {0, 16, 111, 136, int('a'), 300})
    CHECK(!registrationError(vk).empty());
}

TEST_CASE("the X server going away leaves the program running") {
  std::optional<XvfbServer> x;
  x.emplace();
  std::atomic<int> presses{0};
  auto key = tw::os::registerGlobalHotkey(kF9, [&] { ++presses; });
  {
    Keyboard kb;
    kb.tap(XK_F9);
    CHECK(reaches(presses, 1));
  }
  x.reset();
  // Released after its display is gone: nothing to let go, no crash.
  key.reset();
  CHECK_EQ(presses.load(), 1);
}

TEST_CASE("without an X display registering says so") {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  for (const char* display : {static_cast<const char*>(nullptr), ":9877"}) {
    if (display)
      ::setenv("DISPLAY", display, 1);
    else
      ::unsetenv("DISPLAY");
    CHECK(registrationError(kF9).find("X11") != std::string::npos);
  }
  if (old)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

TEST_MAIN()
