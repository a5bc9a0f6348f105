// A stand-in for a game's window: a top-level X11 window filled with one
// colour of the test palette, the next one every period.
//   tw_framewindow --size WxH --period-ms N [--title T] [--counter]
// Shows palette[(elapsed_ms / N) % 8] (elapsed since the window was mapped),
// redrawn about 60 times a second; sets _NET_WM_PID; prints "ready" once
// the window is mapped and runs until it is killed. With --counter, the top
// left corner also shows the tenths of a second since the window was mapped
// (framepalette.h: kCounterBits blocks, white for 1, lowest bit first).
#include "framepalette.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

unsigned long pixelOf(const Visual* v, const tw::ostest::PaletteColour& c) {
  auto place = [](unsigned long mask, unsigned value) {
    if (!mask)
      return 0UL;
    int shift = 0;
    while (!((mask >> shift) & 1UL))
      ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1UL)
      ++bits;
    const unsigned long scaled = bits >= 8 ? (static_cast<unsigned long>(value) << (bits - 8))
                                           : (static_cast<unsigned long>(value) >> (8 - bits));
    return (scaled << shift) & mask;
  };
  return place(v->red_mask, c.r) | place(v->green_mask, c.g) | place(v->blue_mask, c.b);
}

int usage() {
  std::fprintf(stderr, "usage: tw_framewindow --size WxH --period-ms N [--title T] [--counter]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  int width = 640, height = 360, period = 200;
  std::string title = "tw_framewindow";
  bool counter = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--counter") {
      counter = true;
      continue;
    }
    if (i + 1 >= argc)
      return usage();
    const char* v = argv[++i];
    if (a == "--size") {
      if (std::sscanf(v, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0 || width > 8192 ||
          height > 8192)
        return usage();
    } else if (a == "--period-ms") {
      period = std::atoi(v);
      if (period <= 0)
        return usage();
    } else if (a == "--title") {
      title = v;
    } else {
      return usage();
    }
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "tw_framewindow: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, pixelOf(visual, {0, 0, 0}));
  XStoreName(dpy, win, title.c_str());
  XClassHint hint{const_cast<char*>("tw_framewindow"), const_cast<char*>("tw_framewindow")};
  XSetClassHint(dpy, win, &hint);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(dpy, win, StructureNotifyMask | ExposureMask);
  XMapWindow(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify)
      break;
  }
  const auto start = std::chrono::steady_clock::now();
  auto draw = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    const auto& c = tw::ostest::kFramePalette[static_cast<std::size_t>((ms / period) % 8)];
    XSetForeground(dpy, gc, pixelOf(visual, c));
    XFillRectangle(dpy, win, gc, 0, 0, 16384, 16384);
    if (counter) {
      const long tenths = ms / 100;
      for (int bit = 0; bit < tw::ostest::kCounterBits; ++bit) {
        const bool one = (tenths >> bit) & 1;
        XSetForeground(dpy, gc,
                       pixelOf(visual, one ? tw::ostest::PaletteColour{255, 255, 255}
                                           : tw::ostest::PaletteColour{0, 0, 0}));
        XFillRectangle(dpy, win, gc, bit * tw::ostest::kCounterBlock, 0, tw::ostest::kCounterBlock,
                       tw::ostest::kCounterBlock);
      }
    }
    XSync(dpy, False);
  };
  draw();
  std::printf("ready\n");
  std::fflush(stdout);

  auto next = std::chrono::steady_clock::now();
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev); // size changes and exposures: the next fill covers them
    }
    draw();
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}
