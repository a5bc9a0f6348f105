// Linux only (selected by CMake): the replay buffer's window capture against
// a real X server of the test's own (Xvfb) and real windows of another
// process (tw_framewindow, which cycles through the test palette).
#include "../harness.h"
#include "child.h"
#include "framepalette.h"
#include "tempdir.h"
#include "xvfbserver.h"

#include "tidewell/os/processes.h"
#include "tidewell/os/windowcapture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace tw::ostest;
using Clock = std::chrono::steady_clock;

namespace {

// A name of its own per window, so that parallel tests never meet.
std::string gameName(const std::string& tag) {
  return "twcap" + std::to_string(::getpid()) + tag + ".exe";
}

// The frame window's program as a file that, started with `argv0`, is named
// as argv[0] says (a process is named by its executable).
std::string windowProgram(const std::string& argv0) {
  static TempDir games("twcap-games");
  return copyNamedByArgv0(TW_FRAMEWINDOW, games.path(), argv0);
}

// Starts the frame window as `argv0` and waits until it is mapped.
void startWindow(Child& c) {
  CHECK(c.running());
  CHECK(c.line() == std::optional<std::string>("ready"));
}

std::vector<std::string> windowArgs(const std::string& size, int periodMs) {
  return {"--size", size, "--period-ms", std::to_string(periodMs)};
}

std::optional<tw::os::GameWindow> waitForWindow(const std::string& name) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto w = tw::os::findGameWindow(name))
      return w;
    if (Clock::now() > until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The next frame, polling as the recorder's thread does; nothing when none
// came within the deadline.
std::optional<tw::os::CapturedFrame> frameWithin(tw::os::WindowCapture& cap,
                                                 std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    if (auto f = cap.nextFrame())
      return f;
    if (Clock::now() > until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const std::uint8_t* pixel(const tw::os::CapturedFrame& f, int x, int y) {
  return f.data + static_cast<std::ptrdiff_t>(y) * f.stride + x * 4;
}

// The palette colour the whole frame shows; -1 when the frame is not one
// uniform palette colour (checked at the corners, the middle and between).
int uniformColour(const tw::os::CapturedFrame& f) {
  int index = -1;
  for (int y : {0, f.height / 3, f.height / 2, f.height - 1})
    for (int x : {0, f.width / 3, f.width / 2, f.width - 1}) {
      const std::uint8_t* p = pixel(f, x, y);
      int dist = 0;
      const int i = nearestPaletteIndexBgra(p, &dist);
      if (dist != 0 || p[3] != 0xff || (index >= 0 && i != index))
        return -1;
      index = i;
    }
  return index;
}

// Watches the capture until it has shown `wanted` different colours, each
// frame uniform and each change one or two steps forward in the palette (the
// window changes colour every period; frames come far more often).
void expectCycling(tw::os::WindowCapture& cap, int wanted, int width, int height) {
  std::set<int> seen;
  int last = -1;
  std::int64_t lastTime = 0, firstTime = 0, frames = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (static_cast<int>(seen.size()) < wanted) {
    CHECK(Clock::now() < until);
    const auto f = frameWithin(cap, std::chrono::seconds(2));
    CHECK(f.has_value());
    CHECK_EQ(f->width, width);
    CHECK_EQ(f->height, height);
    CHECK(f->stride >= f->width * 4);
    CHECK(f->timeNs > lastTime);
    // At most 60 frames a second: frames keep to deadlines 1/60 s apart (a
    // late one may be followed sooner, never ahead of its deadline; the
    // first one seen may itself have been up to a frame late).
    if (frames == 0)
      firstTime = f->timeNs;
    else
      CHECK(f->timeNs - firstTime >= (frames - 1) * (1'000'000'000 / 60));
    ++frames;
    lastTime = f->timeNs;
    const int c = uniformColour(*f);
    CHECK(c >= 0);
    if (last >= 0 && c != last) {
      const int step = (c - last + 8) % 8;
      CHECK(step == 1 || step == 2);
    }
    last = c;
    seen.insert(c);
  }
}

// A connection of the test's own, to move windows about as a user would.
struct TestDisplay {
  Display* dpy = XOpenDisplay(nullptr);
  ~TestDisplay() {
    if (dpy)
      XCloseDisplay(dpy);
  }
};

} // namespace

TEST_CASE("the game's window is found by its executable's name in any case") {
  XvfbServer x;
  const std::string name = gameName("find");
  // Started the way a compatibility layer starts a Windows game.
  Child game(windowProgram("C:\\Games\\" + name), "C:\\Games\\" + name, windowArgs("320x240", 200));
  startWindow(game);
  for (const std::string& asked : {name, std::string("TWCAP") + std::to_string(::getpid()) + "FIND.EXE"}) {
    const auto w = waitForWindow(asked);
    CHECK(w.has_value());
    CHECK_EQ(w->pid, static_cast<std::uint32_t>(game.pid()));
    CHECK(w->handle != 0);
    CHECK_EQ(w->width, 320);
    CHECK_EQ(w->height, 240);
  }
  CHECK(!tw::os::findGameWindow(gameName("nosuchgame")).has_value());
}

TEST_CASE("only windows wider and taller than 100 pixels count") {
  XvfbServer x;
  const struct {
    const char* size;
    bool found;
  } cases[] = {{"80x80", false}, {"300x80", false}, {"80x300", false}, {"100x100", false}, {"101x101", true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = gameName("size" + std::to_string(++n));
    Child game(windowProgram(name), name, windowArgs(c.size, 200));
    startWindow(game);
    if (c.found) {
      CHECK(waitForWindow(name).has_value());
    } else {
      // The window is mapped ("ready"): a search now sees it if it counts.
      if (tw::os::findGameWindow(name).has_value())
        throw Failure{std::string("a window of ") + c.size + " was taken for the game"};
    }
  }
}

TEST_CASE("dialogs, hidden windows and windows of other programs do not count") {
  XvfbServer x;
  TestDisplay td;
  CHECK(td.dpy != nullptr);
  Display* dpy = td.dpy;
  // Windows of this test program itself, which carry its process id.
  const std::string self = tw::os::processName(static_cast<std::uint32_t>(::getpid()));
  CHECK(!self.empty());
  const Window root = DefaultRootWindow(dpy);
  auto makeWindow = [&](int w, int h) {
    const Window win =
        XCreateSimpleWindow(dpy, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0, 0);
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return win;
  };
  const Window owner = makeWindow(50, 50);
  XMapWindow(dpy, owner);
  const Window dialog = makeWindow(400, 300);
  XSetTransientForHint(dpy, dialog, owner);
  XMapWindow(dpy, dialog);
  const Window hidden = makeWindow(400, 300);
  // A window with another program's id.
  const Window foreign = XCreateSimpleWindow(dpy, root, 0, 0, 400, 300, 0, 0, 0);
  const long otherPid = 1;
  XChangeProperty(dpy, foreign, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&otherPid), 1);
  XMapWindow(dpy, foreign);
  XSync(dpy, False);
  CHECK(!tw::os::findGameWindow(self).has_value());
  // The hidden one shown: that is the game's window.
  XMapWindow(dpy, hidden);
  XSync(dpy, False);
  auto w = tw::os::findGameWindow(self);
  CHECK(w.has_value());
  CHECK_EQ(w->handle, static_cast<std::uintptr_t>(hidden));
  // A window manager's client list that does not name it (the game's window
  // bypasses the manager): still found.
  const Window listed[] = {owner};
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(listed), 1);
  XSync(dpy, False);
  w = tw::os::findGameWindow(self);
  CHECK(w.has_value());
  CHECK_EQ(w->handle, static_cast<std::uintptr_t>(hidden));
}

TEST_CASE("frames show the window's current colour, in even sizes") {
  XvfbServer x;
  const std::string name = gameName("frames");
  Child game(windowProgram(name), name, windowArgs("321x241", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  CHECK_EQ(cap->width(), 320);
  CHECK_EQ(cap->height(), 240);
  expectCycling(*cap, 4, 320, 240);
  // Right after a frame, the next one waits for its turn (at most 60 a second).
  CHECK(frameWithin(*cap, std::chrono::seconds(2)).has_value());
  CHECK(!cap->nextFrame().has_value());
}

TEST_CASE("a covered window still gives its own pixels") {
  XvfbServer x;
  const std::string name = gameName("covered");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  // A bigger window on top of it, always red (it never reaches its second period).
  Child cover(windowProgram(gameName("cover")), gameName("cover"), windowArgs("640x480", 100000000));
  startWindow(cover);
  expectCycling(*cap, 4, 320, 240);
}

TEST_CASE("a window that grows is scaled into the size the capture started with") {
  XvfbServer x;
  const std::string name = gameName("resize");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  CHECK(frameWithin(*cap, std::chrono::seconds(2)).has_value());
  TestDisplay td;
  CHECK(td.dpy != nullptr);
  XResizeWindow(td.dpy, static_cast<Window>(w->handle), 701, 533);
  XSync(td.dpy, False);
  // Wait until the window really has its new size, then look at frames.
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    XWindowAttributes a{};
    XGetWindowAttributes(td.dpy, static_cast<Window>(w->handle), &a);
    if (a.width == 701 && a.height == 533)
      break;
    CHECK(Clock::now() < until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expectCycling(*cap, 3, 320, 240);
  XResizeWindow(td.dpy, static_cast<Window>(w->handle), 150, 120);
  XSync(td.dpy, False);
  expectCycling(*cap, 3, 320, 240);
}

TEST_CASE("a hidden window gives no frames until it is shown again") {
  XvfbServer x;
  const std::string name = gameName("hidden");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  CHECK(frameWithin(*cap, std::chrono::seconds(2)).has_value());
  TestDisplay td;
  CHECK(td.dpy != nullptr);
  XUnmapWindow(td.dpy, static_cast<Window>(w->handle));
  XSync(td.dpy, False);
  // The server handled the unmapping before answering: no frame from now on.
  CHECK(!frameWithin(*cap, std::chrono::milliseconds(300)).has_value());
  XMapWindow(td.dpy, static_cast<Window>(w->handle));
  XSync(td.dpy, False);
  // A window just shown has its background until its program draws again
  // (as a game's would): frames of the first moments are let pass.
  const auto shown =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  for (;;) {
    const auto f = frameWithin(*cap, std::chrono::seconds(2));
    CHECK(f.has_value());
    if (f->timeNs > shown + 100'000'000)
      break;
  }
  expectCycling(*cap, 3, 320, 240);
}

TEST_CASE("a window that closes ends the capture with an error, not a crash") {
  XvfbServer x;
  const std::string name = gameName("closes");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  CHECK(frameWithin(*cap, std::chrono::seconds(2)).has_value());
  game.kill();
  const auto until = Clock::now() + std::chrono::seconds(5);
  std::string error;
  while (error.empty()) {
    CHECK(Clock::now() < until);
    try {
      cap->nextFrame();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CHECK(error.find("fechou") != std::string::npos);
  // Once gone, it stays gone.
  bool threw = false;
  try {
    cap->nextFrame();
  } catch (const std::runtime_error&) {
    threw = true;
  }
  CHECK(threw);
  cap.reset();
  // A window id that does not exist cannot be captured either.
  bool refused = false;
  try {
    tw::os::openWindowCapture(*w);
  } catch (const std::runtime_error& e) {
    refused = std::string(e.what()).find("fechou") != std::string::npos;
  }
  CHECK(refused);
}

TEST_CASE("without shared memory the capture takes its pixels by plain requests") {
  XvfbServer x({"-extension", "MIT-SHM"});
  const std::string name = gameName("noshm");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  CHECK(!tw::os::windowCaptureUnavailableReason().has_value());
  auto cap = tw::os::openWindowCapture(*w);
  expectCycling(*cap, 3, 320, 240);
  TestDisplay td;
  CHECK(td.dpy != nullptr);
  XResizeWindow(td.dpy, static_cast<Window>(w->handle), 480, 360);
  XSync(td.dpy, False);
  expectCycling(*cap, 3, 320, 240);
}

TEST_CASE("a server without the composite extension is named as the reason") {
  XvfbServer x({"-extension", "Composite"});
  const auto reason = tw::os::windowCaptureUnavailableReason();
  CHECK(reason.has_value());
  CHECK(reason->find("Composite") != std::string::npos);
  const std::string name = gameName("nocomposite");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  std::string error;
  try {
    tw::os::openWindowCapture(*w);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  CHECK(error.find("Composite") != std::string::npos);
}

TEST_CASE("the X server going away ends the capture with an error, not the program") {
  std::optional<XvfbServer> x;
  x.emplace();
  const std::string name = gameName("serverend");
  Child game(windowProgram(name), name, windowArgs("320x240", 250));
  startWindow(game);
  const auto w = waitForWindow(name);
  CHECK(w.has_value());
  auto cap = tw::os::openWindowCapture(*w);
  CHECK(frameWithin(*cap, std::chrono::seconds(2)).has_value());
  x.reset();
  const auto until = Clock::now() + std::chrono::seconds(5);
  std::string error;
  while (error.empty()) {
    CHECK(Clock::now() < until);
    try {
      cap->nextFrame();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CHECK(error.find("X11") != std::string::npos);
  cap.reset();
}

TEST_CASE("without a reachable X display the capture says why") {
  {
    XvfbServer x;
    CHECK(!tw::os::windowCaptureUnavailableReason().has_value());
  }
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  struct Restore {
    std::string value;
    bool had;
    ~Restore() {
      if (had)
        ::setenv("DISPLAY", value.c_str(), 1);
      else
        ::unsetenv("DISPLAY");
    }
  } restore{saved, old != nullptr};
  for (const char* display : {static_cast<const char*>(nullptr), ":9876"}) {
    if (display)
      ::setenv("DISPLAY", display, 1);
    else
      ::unsetenv("DISPLAY");
    const auto reason = tw::os::windowCaptureUnavailableReason();
    CHECK(reason.has_value());
    CHECK(reason->find("X11") != std::string::npos);
    CHECK(!tw::os::findGameWindow("anything.exe").has_value());
    bool threw = false;
    try {
      tw::os::openWindowCapture(tw::os::GameWindow{1, 0x200001, 320, 240});
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()).find("X11") != std::string::npos;
    }
    CHECK(threw);
  }
}

TEST_MAIN()
