// Linux: the game's window is an X11 window carrying the game's process id
// in _NET_WM_PID. The capture redirects it off screen with the composite
// extension (so a covered or partly off-screen window still has all its
// pixels), names its backing pixmap and copies that with shared-memory
// images (MIT-SHM), or plain GetImage requests where shared memory is not
// usable (a remote display, a server in another IPC namespace).
#include "tidewell/os/windowcapture.h"

#include "tidewell/os/linux/x11support.h"
#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tw::os {
namespace {

constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

struct DisplayConn {
  Display* dpy = nullptr;
  explicit DisplayConn(std::atomic<bool>* lost = nullptr) : dpy(x11::openDisplay(lost)), lost(lost) {}
  ~DisplayConn() { x11::closeDisplay(dpy, lost && *lost); }
  std::atomic<bool>* lost;
  DisplayConn(const DisplayConn&) = delete;
  DisplayConn& operator=(const DisplayConn&) = delete;
};

// A 32-bit CARDINAL property of a window, when set.
std::optional<unsigned long> cardinalProperty(Display* dpy, Window w, Atom prop) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::optional<unsigned long> value;
  if (type == XA_CARDINAL && format == 32 && count == 1)
    value = *reinterpret_cast<unsigned long*>(data); // format 32 is a long per item in Xlib
  XFree(data);
  return value;
}

// The window manager's list of managed client windows, when it keeps one.
std::vector<Window> clientList(Display* dpy, Window root) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
  if (list == None)
    return out;
  if (XGetWindowProperty(dpy, root, list, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32) {
      const auto* ids = reinterpret_cast<unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    XFree(data);
  }
  return out;
}

// Every window below `parent`, depth first, stacking order bottom to top
// (with a reparenting window manager the client windows sit inside frames).
void walkTree(Display* dpy, Window parent, int depth, std::vector<Window>& out) {
  if (depth > 6)
    return;
  Window root = 0, up = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &children, &n))
    return;
  std::vector<Window> kids(children, children + n);
  if (children)
    XFree(children);
  for (Window w : kids) {
    out.push_back(w);
    walkTree(dpy, w, depth + 1, out);
  }
}

bool qualifies(Display* dpy, Window w, std::uint32_t pid, Atom pidAtom, GameWindow& found) {
  const auto owner = cardinalProperty(dpy, w, pidAtom);
  if (!owner || *owner != pid)
    return false;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a))
    return false;
  if (a.map_state != IsViewable || a.c_class != InputOutput || a.width <= 100 || a.height <= 100)
    return false;
  Window owner_ = 0;
  if (XGetTransientForHint(dpy, w, &owner_))
    return false;
  found = GameWindow{pid, static_cast<std::uintptr_t>(w), a.width, a.height};
  return true;
}

class X11Capture final : public WindowCapture {
public:
  explicit X11Capture(const GameWindow& window)
      : m_conn(&m_lost), m_window(static_cast<Window>(window.handle)) {
    Display* dpy = m_conn.dpy;
    if (!dpy)
      throw std::runtime_error(x11::noDisplayText());
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(dpy, &event, &error))
      throw std::runtime_error("o servidor X não tem a extensão Composite (necessária para o replay)");
    XCompositeQueryVersion(dpy, &major, &minor);
    if (major == 0 && minor < 2)
      throw std::runtime_error("o servidor X tem uma extensão Composite antiga demais (0.2 ou mais nova)");

    x11::clearError();
    XWindowAttributes a{};
    const Status ok = XGetWindowAttributes(dpy, m_window, &a);
    if (!ok || x11::syncError(dpy) != 0)
      throw std::runtime_error("a janela do jogo fechou");
    if (a.width <= 1 || a.height <= 1)
      throw std::runtime_error("janela sem tamanho");
    m_visual = a.visual;
    m_depth = a.depth;
    m_viewable = a.map_state == IsViewable;
    m_srcW = a.width;
    m_srcH = a.height;
    m_width = a.width & ~1;
    m_height = a.height & ~1;
    m_stride = m_width * 4;
    m_out.assign(static_cast<std::size_t>(m_stride) * static_cast<std::size_t>(m_height), 0);

    // Size changes, unmapping and the window's end arrive as events.
    XSelectInput(dpy, m_window, StructureNotifyMask);
    XCompositeRedirectWindow(dpy, m_window, CompositeRedirectAutomatic);
    if (x11::syncError(dpy) != 0)
      throw std::runtime_error("a janela do jogo fechou");
    m_redirected = true;
    m_useShm = XShmQueryExtension(dpy);
  }

  ~X11Capture() override {
    Display* dpy = m_conn.dpy;
    if (!dpy)
      return;
    dropImage_();
    dropPixmap_();
    if (m_redirected && !m_gone && !m_lost) {
      x11::clearError();
      XCompositeUnredirectWindow(dpy, m_window, CompositeRedirectAutomatic);
      x11::syncError(dpy);
    }
  }

  int width() const override { return m_width; }
  int height() const override { return m_height; }

  std::optional<CapturedFrame> nextFrame() override {
    const auto now = std::chrono::steady_clock::now();
    if (m_haveNext && now < m_next)
      return std::nullopt;
    Display* dpy = m_conn.dpy;
    handleEvents_();
    if (m_lost)
      throw std::runtime_error("a sessão gráfica X11 terminou (conexão com o servidor X perdida)");
    if (m_gone)
      throw std::runtime_error("a janela do jogo fechou");
    if (!m_viewable)
      return std::nullopt; // minimised or hidden: no pixels to take

    if (!grab_()) {
      // A failed request: find out whether the window is still there.
      x11::clearError();
      XWindowAttributes a{};
      const Status ok = XGetWindowAttributes(dpy, m_window, &a);
      if (m_lost)
        throw std::runtime_error("a sessão gráfica X11 terminou (conexão com o servidor X perdida)");
      if (!ok || x11::syncError(dpy) != 0) {
        m_gone = true;
        throw std::runtime_error("a janela do jogo fechou");
      }
      m_viewable = a.map_state == IsViewable;
      if (a.width != m_srcW || a.height != m_srcH) {
        m_srcW = a.width;
        m_srcH = a.height;
        dropPixmap_();
      }
      return std::nullopt;
    }
    // Fixed deadlines: a late grab does not push the next one back; one
    // that fell more than a frame behind starts a new schedule.
    m_next = (m_haveNext && now - m_next < kFrameInterval) ? m_next + kFrameInterval : now + kFrameInterval;
    m_haveNext = true;
    CapturedFrame f;
    f.data = m_out.data();
    f.width = m_width;
    f.height = m_height;
    f.stride = m_stride;
    f.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return f;
  }

private:
  void handleEvents_() {
    Display* dpy = m_conn.dpy;
    while (!m_lost && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
      case ConfigureNotify:
        if (ev.xconfigure.window == m_window &&
            (ev.xconfigure.width != m_srcW || ev.xconfigure.height != m_srcH)) {
          m_srcW = ev.xconfigure.width;
          m_srcH = ev.xconfigure.height;
          dropPixmap_();
        }
        break;
      case MapNotify:
        if (ev.xmap.window == m_window) {
          m_viewable = true;
          dropPixmap_(); // a window mapped again gets a new backing pixmap
        }
        break;
      case UnmapNotify:
        if (ev.xunmap.window == m_window) {
          m_viewable = false;
          dropPixmap_();
        }
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == m_window)
          m_gone = true;
        break;
      default: break;
      }
    }
  }

  // Copies the window's pixels into m_out; false when a request failed.
  bool grab_() {
    Display* dpy = m_conn.dpy;
    x11::clearError();
    if (m_pixmap == None) {
      m_pixmap = XCompositeNameWindowPixmap(dpy, m_window);
      if (x11::syncError(dpy) != 0) {
        m_pixmap = None; // the id was never valid
        return false;
      }
    }
    if (!m_image || m_image->width != m_srcW || m_image->height != m_srcH) {
      dropImage_();
      if (!makeImage_())
        return false;
    }
    if (m_shmImage) {
      if (!XShmGetImage(dpy, m_pixmap, m_image, 0, 0, AllPlanes) || x11::syncError(dpy) != 0)
        return false;
    } else {
      XImage* img = XGetImage(dpy, m_pixmap, 0, 0, static_cast<unsigned>(m_srcW),
                              static_cast<unsigned>(m_srcH), AllPlanes, ZPixmap);
      if (!img || x11::syncError(dpy) != 0) {
        if (img)
          XDestroyImage(img);
        return false;
      }
      XDestroyImage(m_image);
      m_image = img;
    }
    convert_();
    return true;
  }

  bool makeImage_() {
    Display* dpy = m_conn.dpy;
    if (m_useShm) {
      m_image = XShmCreateImage(dpy, m_visual, static_cast<unsigned>(m_depth), ZPixmap, nullptr, &m_shm,
                                static_cast<unsigned>(m_srcW), static_cast<unsigned>(m_srcH));
      if (m_image) {
        const std::size_t bytes =
            static_cast<std::size_t>(m_image->bytes_per_line) * static_cast<std::size_t>(m_srcH);
        m_shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        void* addr = m_shm.shmid >= 0 ? shmat(m_shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (addr != reinterpret_cast<void*>(-1)) {
          m_shm.shmaddr = m_image->data = static_cast<char*>(addr);
          m_shm.readOnly = False;
          x11::clearError();
          const Bool attached = XShmAttach(dpy, &m_shm);
          const bool failed = !attached || x11::syncError(dpy) != 0;
          // Removed now: the segment goes away with its last attachment.
          shmctl(m_shm.shmid, IPC_RMID, nullptr);
          if (!failed) {
            m_shmImage = true;
            return true;
          }
          shmdt(addr);
        } else if (m_shm.shmid >= 0) {
          shmctl(m_shm.shmid, IPC_RMID, nullptr);
        }
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
      }
      m_useShm = false; // shared memory does not work with this server: plain requests from now on
    }
    // The first plain request makes the image.
    XImage* img = XGetImage(dpy, m_pixmap, 0, 0, static_cast<unsigned>(m_srcW), static_cast<unsigned>(m_srcH),
                            AllPlanes, ZPixmap);
    if (!img || x11::syncError(dpy) != 0) {
      if (img)
        XDestroyImage(img);
      return false;
    }
    m_image = img;
    return true;
  }

  void dropImage_() {
    if (!m_image)
      return;
    if (m_shmImage) {
      Display* dpy = m_conn.dpy;
      if (!m_lost) {
        x11::clearError();
        XShmDetach(dpy, &m_shm);
        x11::syncError(dpy);
      }
      shmdt(m_shm.shmaddr);
      m_image->data = nullptr;
      m_shmImage = false;
    }
    XDestroyImage(m_image);
    m_image = nullptr;
  }

  void dropPixmap_() {
    if (m_pixmap == None)
      return;
    if (!m_lost) {
      x11::clearError();
      XFreePixmap(m_conn.dpy, m_pixmap);
      x11::syncError(m_conn.dpy);
    }
    m_pixmap = None;
  }

  // The image in the window's own format and size into BGRA rows of the
  // capture's size: copied when the formats match, scaled (nearest pixel)
  // when the window's size changed since the start.
  void convert_() {
    const XImage* img = m_image;
    const int sw = img->width, sh = img->height;
    // Shared-memory images leave the colour masks empty: the visual has them.
    const unsigned long red = m_visual->red_mask, green = m_visual->green_mask, blue = m_visual->blue_mask;
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && red == 0xff0000 &&
                        green == 0x00ff00 && blue == 0x0000ff;
    const bool same = sw >= m_width && sh >= m_height && sw - m_width <= 1 && sh - m_height <= 1;
    m_xmap.resize(static_cast<std::size_t>(m_width));
    for (int x = 0; x < m_width; ++x)
      m_xmap[static_cast<std::size_t>(x)] =
          same ? x : static_cast<int>(static_cast<long long>(x) * sw / m_width);
    for (int y = 0; y < m_height; ++y) {
      const int sy = same ? y : static_cast<int>(static_cast<long long>(y) * sh / m_height);
      std::uint8_t* out = m_out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(m_stride);
      const char* row = img->data + static_cast<std::ptrdiff_t>(sy) * img->bytes_per_line;
      if (direct) {
        const auto* src = reinterpret_cast<const std::uint8_t*>(row);
        if (same) {
          std::memcpy(out, src, static_cast<std::size_t>(m_width) * 4);
          for (int x = 0; x < m_width; ++x)
            out[x * 4 + 3] = 0xff;
        } else {
          for (int x = 0; x < m_width; ++x) {
            const std::uint8_t* p = src + m_xmap[static_cast<std::size_t>(x)] * 4;
            out[x * 4 + 0] = p[0];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = p[2];
            out[x * 4 + 3] = 0xff;
          }
        }
      } else {
        for (int x = 0; x < m_width; ++x) {
          const unsigned long px =
              XGetPixel(const_cast<XImage*>(img), m_xmap[static_cast<std::size_t>(x)], sy);
          out[x * 4 + 0] = channel_(px, blue);
          out[x * 4 + 1] = channel_(px, green);
          out[x * 4 + 2] = channel_(px, red);
          out[x * 4 + 3] = 0xff;
        }
      }
    }
  }

  static std::uint8_t channel_(unsigned long pixel, unsigned long mask) {
    if (!mask)
      return 0;
    int shift = 0;
    while (!((mask >> shift) & 1UL))
      ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255UL + max / 2) / max);
  }

  std::atomic<bool> m_lost{false};
  DisplayConn m_conn;
  Window m_window;
  Visual* m_visual = nullptr;
  int m_depth = 24;
  bool m_viewable = true;
  bool m_gone = false;
  bool m_redirected = false;
  bool m_useShm = false;
  bool m_shmImage = false;
  Pixmap m_pixmap = None;
  XImage* m_image = nullptr;
  XShmSegmentInfo m_shm{};
  int m_srcW = 0, m_srcH = 0;
  int m_width = 0, m_height = 0, m_stride = 0;
  std::vector<std::uint8_t> m_out;
  std::vector<int> m_xmap;
  std::chrono::steady_clock::time_point m_next{}; // when the next frame is due
  bool m_haveNext = false;
};

} // namespace

std::optional<GameWindow> findGameWindow(std::string_view exeName) {
  const std::string wanted = executableNameFromPath(exeName);
  if (wanted.empty())
    return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const auto& p : runningProcesses())
    if (p.name == wanted)
      pids.push_back(p.pid);
  if (pids.empty())
    return std::nullopt;

  DisplayConn conn;
  Display* dpy = conn.dpy;
  if (!dpy)
    return std::nullopt;
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pidAtom == None)
    return std::nullopt; // no window carries a process id
  const Window root = DefaultRootWindow(dpy);
  // Windows may vanish while they are looked at: errors are expected here.
  x11::clearError();
  // The window manager's clients first; then every window (a game's
  // full-screen window may bypass the window manager, and without one there
  // is no list at all).
  std::vector<Window> windows = clientList(dpy, root);
  std::vector<Window> tree;
  walkTree(dpy, root, 0, tree);
  std::reverse(tree.begin(), tree.end()); // topmost first
  windows.insert(windows.end(), tree.begin(), tree.end());
  std::optional<GameWindow> result;
  for (const std::uint32_t pid : pids) {
    for (Window w : windows) {
      GameWindow found;
      if (qualifies(dpy, w, pid, pidAtom, found)) {
        result = found;
        break;
      }
    }
    if (result)
      break;
  }
  x11::syncError(dpy);
  x11::clearError();
  return result;
}

std::unique_ptr<WindowCapture> openWindowCapture(const GameWindow& window) {
  if (window.handle == 0)
    throw std::runtime_error("janela do jogo não encontrada");
  return std::make_unique<X11Capture>(window);
}

std::optional<std::string> windowCaptureUnavailableReason() {
  DisplayConn conn;
  if (!conn.dpy)
    return x11::noDisplayText();
  int event = 0, error = 0;
  if (!XCompositeQueryExtension(conn.dpy, &event, &error))
    return std::string("Replay precisa da extensão Composite do servidor X, que não está disponível");
  return std::nullopt;
}

} // namespace tw::os
