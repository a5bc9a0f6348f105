/*
 * Captures a game window on Windows. findGameWindow finds the first process with the given
 * executable name and then its first large, visible, unowned top-level window. openWindowCapture
 * builds a WinWindowCapture: it resolves the runtime exports from combase.dll, makes a Direct3D 11
 * device and wraps it as a runtime device, then creates the window's capture item, a free-threaded
 * two-buffer pool and a started session. Each nextFrame call drains the pool and drops frames that
 * come more than 60 a second. It copies the newest texture through a staging texture into an
 * even-sized buffer that the object owns.
 */
#include "tidewell/os/windowcapture.h"

#include "tidewell/os/win/comsupport.h"
#include "tidewell/os/win/wgcabi.h"
#include "tidewell/os/win/wide.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <tlhelp32.h>

namespace tw::os {

namespace {

using win::Com;
using win::ComApartment;
using win::qpc100nsToSteadyNs;
using win::steadyNowNs;

using namespace tw::os::win::wgc;

// ok() needs all three pointers, since activationFactory creates a string, asks for the factory
// and deletes the string.
struct Combase {
  RoGetActivationFactoryFn getFactory = nullptr;
  WindowsCreateStringFn createString = nullptr;
  WindowsDeleteStringFn deleteString = nullptr;
  bool ok() const { return getFactory && createString && deleteString; }
};

// Nothing is cached: each call resolves again, loading combase.dll from System32 when it is not
// loaded yet.
Combase combase() {
  Combase c;
  c.getFactory = win::resolve<RoGetActivationFactoryFn>(L"combase.dll", "RoGetActivationFactory", true);
  c.createString = win::resolve<WindowsCreateStringFn>(L"combase.dll", "WindowsCreateString", true);
  c.deleteString = win::resolve<WindowsDeleteStringFn>(L"combase.dll", "WindowsDeleteString", true);
  return c;
}

// The activation factory of a runtime class, asked for one interface.
HRESULT activationFactory(const Combase& c, const wchar_t* className, REFIID iid, void** out) {
  *out = nullptr;
  // The class-name string is deleted whatever getFactory returns. If creating it fails, *out stays
  // null and that error is returned.
  HSTRING name = nullptr;
  HRESULT hr = c.createString(className, static_cast<UINT32>(std::wcslen(className)), &name);
  if (FAILED(hr))
    return hr;
  hr = c.getFactory(name, iid, out);
  c.deleteString(name);
  return hr;
}

// False when an export is missing, when the session factory can't be had, or when IsSupported
// fails or says no.
bool captureSupported(const Combase& c) {
  if (!c.ok())
    return false;
  Com<IGraphicsCaptureSessionStatics> statics;
  if (FAILED(activationFactory(c, kGraphicsCaptureSessionClass, IID_IGraphicsCaptureSessionStatics,
                               statics.putVoid())) ||
      !statics)
    return false;
  boolean supported = 0;
  return SUCCEEDED(statics->IsSupported(&supported)) && supported;
}

constexpr int kBuffers = 2;
// Integer division gives 16,666,666 ns.
constexpr std::int64_t kFramePeriodNs = 1'000'000'000 / 60;
// Frames arriving a little early (timer jitter at a 60 Hz source) still count
// as the next one; the average stays at most 60 a second.
constexpr std::int64_t kFrameSlackNs = 2'000'000;

class WinWindowCapture final : public WindowCapture {
public:
  // Each step needs the one before it, and any failure throws. The members built so far are then
  // released by their own destructors, with m_apartment last.
  explicit WinWindowCapture(const GameWindow& window) {
    const Combase c = combase();
    if (!c.ok() || !captureSupported(c))
      throw std::runtime_error("Windows Graphics Capture indisponível neste Windows");

    // Direct3D 11 on the hardware adapter, with the BGRA surfaces capture uses.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                        D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    HRESULT hr =
        ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                            levels, 4, D3D11_SDK_VERSION, m_device.put(), nullptr, m_context.put());
    // The retry starts at levels + 1, so it asks for the three levels from 11.0 down.
    if (hr == E_INVALIDARG) // systems without 11.1 refuse a list naming it
      hr = ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                               levels + 1, 3, D3D11_SDK_VERSION, m_device.put(), nullptr, m_context.put());
    if (FAILED(hr) || !m_device)
      throw std::runtime_error("D3D11 falhou");

    // The same device as a runtime Direct3D device.
    auto fromDxgi = win::resolve<CreateDirect3D11DeviceFromDXGIDeviceFn>(
        L"d3d11.dll", "CreateDirect3D11DeviceFromDXGIDevice", true);
    // The chain runs ID3D11Device → IDXGIDevice → runtime IInspectable → IDirect3DDevice, kept in
    // m_rtDevice for the pool and for Recreate.
    Com<IDXGIDevice> dxgi;
    Com<IInspectable> inspectable;
    if (!fromDxgi || FAILED(m_device->QueryInterface(__uuidof(IDXGIDevice), dxgi.putVoid())) ||
        FAILED(fromDxgi(dxgi.get(), inspectable.put())) || !inspectable ||
        FAILED(inspectable->QueryInterface(IID_IDirect3DDevice, m_rtDevice.putVoid())))
      throw std::runtime_error("D3D→WinRT falhou");

    // The capture item of the window.
    Com<IGraphicsCaptureItemInterop> interop;
    if (FAILED(activationFactory(c, kGraphicsCaptureItemClass, IID_IGraphicsCaptureItemInterop,
                                 interop.putVoid())) ||
        FAILED(interop->CreateForWindow(reinterpret_cast<HWND>(window.handle), IID_IGraphicsCaptureItem,
                                        m_item.putVoid())) ||
        !m_item)
      throw std::runtime_error("CreateForWindow falhou");
    SizeInt32 size{};
    // A side below 2 would round down to 0 below. For example, 1921x1081 becomes 1920x1080.
    if (FAILED(m_item->get_Size(&size)) || size.Width < 2 || size.Height < 2)
      throw std::runtime_error("janela sem tamanho");
    // H.264 wants even sizes: the odd last row or column is left out.
    m_width = size.Width & ~1;
    m_height = size.Height & ~1;
    // The pool's size is kept unrounded, because nextFrame compares it with each frame's content
    // size.
    m_poolSize = size;

    Com<IDirect3D11CaptureFramePoolStatics2> poolStatics;
    if (FAILED(activationFactory(c, kFramePoolClass, IID_IDirect3D11CaptureFramePoolStatics2,
                                 poolStatics.putVoid())) ||
        FAILED(poolStatics->CreateFreeThreaded(m_rtDevice.get(), kPixelFormatB8G8R8A8UIntNormalized, kBuffers,
                                               size, m_pool.put())) ||
        !m_pool)
      throw std::runtime_error("frame pool falhou");
    if (FAILED(m_pool->CreateCaptureSession(m_item.get(), m_session.put())) || !m_session)
      throw std::runtime_error("capture session falhou");
    // Without the cursor (Windows 10 2004+) and the yellow border (Windows
    // 11); older systems lack the interfaces and keep both.
    Com<IGraphicsCaptureSession2> session2;
    // Failures of the two put_ calls are ignored; capture just keeps the cursor or the border.
    if (SUCCEEDED(m_session->QueryInterface(IID_IGraphicsCaptureSession2, session2.putVoid())) && session2)
      session2->put_IsCursorCaptureEnabled(0);
    Com<IGraphicsCaptureSession3> session3;
    if (SUCCEEDED(m_session->QueryInterface(IID_IGraphicsCaptureSession3, session3.putVoid())) && session3)
      session3->put_IsBorderRequired(0);
    if (FAILED(m_session->StartCapture()))
      throw std::runtime_error("StartCapture falhou");
    // Width × height × 4 bytes, e.g. 1920 × 1080 × 4 = 8,294,400.
    m_pixels.resize(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height) * 4);
  }

  // The session is closed before the pool, and both before any reference is dropped. The context's
  // state is cleared before the device is released. m_apartment, declared first, is destroyed
  // after all of these.
  ~WinWindowCapture() override {
    close(m_session.get());
    close(m_pool.get());
    m_staging.reset();
    m_session.reset();
    m_pool.reset();
    m_item.reset();
    m_rtDevice.reset();
    if (m_context)
      m_context->ClearState();
    m_context.reset();
    m_device.reset();
  }

  int width() const override { return m_width; }
  int height() const override { return m_height; }

  std::optional<CapturedFrame> nextFrame() override {
    // Drain the pool: with two buffers at most one older frame waits, and
    // only the newest one is worth copying.
    Com<IDirect3D11CaptureFrame> frame;
    for (;;) {
      IDirect3D11CaptureFrame* next = nullptr;
      if (FAILED(m_pool->TryGetNextFrame(&next)) || !next)
        break;
      *frame.put() = next; // releases the older one
    }
    if (!frame)
      return std::nullopt;

    TimeSpan when{};
    // The frame's own system-relative time is turned into steady-clock ns. The current time is
    // used only when the frame gives none.
    const std::int64_t timeNs =
        SUCCEEDED(frame->get_SystemRelativeTime(&when)) ? qpc100nsToSteadyNs(when.Duration) : steadyNowNs();
    // The frame has already left the pool, so a dropped frame is gone. Example: if the next frame
    // is due at 100 ms, a frame at 97 ms is dropped and one at 98.5 ms is kept.
    if (m_delivered && timeNs < m_nextDueNs - kFrameSlackNs)
      return std::nullopt; // over 60 a second: this one is dropped
    SizeInt32 content{};
    if (FAILED(frame->get_ContentSize(&content)) || content.Width <= 0 || content.Height <= 0)
      return std::nullopt;

    Com<IInspectable> surface;
    Com<IDirect3DDxgiInterfaceAccess> access;
    Com<ID3D11Texture2D> texture;
    if (FAILED(frame->get_Surface(surface.put())) || !surface ||
        FAILED(surface->QueryInterface(IID_IDirect3DDxgiInterfaceAccess, access.putVoid())) ||
        FAILED(access->GetInterface(__uuidof(ID3D11Texture2D), texture.putVoid())) || !texture)
      return std::nullopt;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // A failed staging texture drops just this frame; the next call tries again.
    if (!ensureStaging(desc))
      return std::nullopt;
    m_context->CopyResource(m_staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(m_context->Map(m_staging.get(), 0, D3D11_MAP_READ, 0, &mapped)))
      return std::nullopt;
    // After a resize the pool's surfaces can differ from the content until Recreate takes effect,
    // so only the overlap is read.
    const int srcW = std::min<int>(content.Width, static_cast<int>(desc.Width));
    const int srcH = std::min<int>(content.Height, static_cast<int>(desc.Height));
    copyScaled(static_cast<const std::uint8_t*>(mapped.pData), static_cast<int>(mapped.RowPitch), srcW, srcH);
    m_context->Unmap(m_staging.get(), 0);

    // A window that changed size: the pool follows it so later frames carry
    // the whole window (they are scaled into the starting size).
    if (content.Width != m_poolSize.Width || content.Height != m_poolSize.Height) {
      // On failure m_poolSize stays as it was, so the next frame tries Recreate again.
      if (SUCCEEDED(
              m_pool->Recreate(m_rtDevice.get(), kPixelFormatB8G8R8A8UIntNormalized, kBuffers, content)))
        m_poolSize = content;
    }

    // The first frame, or one more than a period late, restarts the schedule from its own time;
    // otherwise the schedule moves up one period to keep the rate. Example: due at 116.67 ms, a
    // frame at 120 ms sets 133.33 ms, while one at 140 ms sets 156.67 ms.
    m_nextDueNs = (!m_delivered || timeNs - m_nextDueNs > kFramePeriodNs) ? timeNs + kFramePeriodNs
                                                                          : m_nextDueNs + kFramePeriodNs;
    m_delivered = true;
    CapturedFrame out;
    out.data = m_pixels.data();
    out.width = m_width;
    out.height = m_height;
    // Rows are packed with no padding, although the header allows a wider stride.
    out.stride = m_width * 4;
    out.timeNs = timeNs;
    return out;
  }

private:
  // Only objects that expose IClosable are closed; null is ignored.
  static void close(IInspectable* object) {
    if (!object)
      return;
    Com<IClosable> closable;
    if (SUCCEEDED(object->QueryInterface(IID_IClosable, closable.putVoid())) && closable)
      closable->Close();
  }

  // A CPU-readable copy target as large as the pool's surfaces.
  bool ensureStaging(const D3D11_TEXTURE2D_DESC& source) {
    // CopyResource needs the same size and format, so the texture is rebuilt only when one of
    // these changes.
    if (m_staging && m_stagingDesc.Width == source.Width && m_stagingDesc.Height == source.Height &&
        m_stagingDesc.Format == source.Format)
      return true;
    D3D11_TEXTURE2D_DESC d{};
    d.Width = source.Width;
    d.Height = source.Height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = source.Format;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    // On failure the old texture and description are left as they were.
    if (FAILED(m_device->CreateTexture2D(&d, nullptr, m_staging.put())))
      return false;
    m_stagingDesc = d;
    return true;
  }

  // The window's content into the frame buffer: row by row when the size is
  // the starting one (the odd last row or column left out), otherwise scaled
  // with the nearest source pixel, so the whole window stays in the picture.
  void copyScaled(const std::uint8_t* src, int pitch, int srcW, int srcH) {
    const int rowBytes = m_width * 4;
    // The fast path covers a source equal to the target or at most one pixel larger on each side,
    // the odd row or column that the constructor rounded off. Example: 1921x1081 into 1920x1080.
    if (srcW >= m_width && srcH >= m_height && srcW <= m_width + 1 && srcH <= m_height + 1) {
      for (int y = 0; y < m_height; ++y)
        std::memcpy(&m_pixels[static_cast<std::size_t>(y) * rowBytes],
                    src + static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch), rowBytes);
      return;
    }
    // Byte offsets of the source columns are worked out once per frame, in 64-bit so x * srcW
    // can't overflow. Example: srcW 960, m_width 1920, x = 3 → 3 * 960 / 1920 = 1 → offset 4.
    m_columns.resize(static_cast<std::size_t>(m_width));
    for (int x = 0; x < m_width; ++x)
      m_columns[static_cast<std::size_t>(x)] =
          static_cast<int>(static_cast<std::int64_t>(x) * srcW / m_width) * 4;
    for (int y = 0; y < m_height; ++y) {
      const int sy = static_cast<int>(static_cast<std::int64_t>(y) * srcH / m_height);
      const std::uint8_t* srcRow = src + static_cast<std::size_t>(sy) * static_cast<std::size_t>(pitch);
      auto* dst = reinterpret_cast<std::uint32_t*>(&m_pixels[static_cast<std::size_t>(y) * rowBytes]);
      for (int x = 0; x < m_width; ++x) {
        std::uint32_t px;
        // memcpy reads the 4 bytes whatever the alignment of the mapped row.
        std::memcpy(&px, srcRow + m_columns[static_cast<std::size_t>(x)], 4);
        dst[x] = px;
      }
    }
  }

  ComApartment m_apartment; // first member: outlives every COM pointer below
  Com<ID3D11Device> m_device;
  Com<ID3D11DeviceContext> m_context;
  Com<IDirect3DDevice> m_rtDevice;
  Com<IGraphicsCaptureItem> m_item;
  Com<IDirect3D11CaptureFramePool> m_pool;
  Com<IGraphicsCaptureSession> m_session;
  Com<ID3D11Texture2D> m_staging;
  // The description of the current staging texture, compared by ensureStaging.
  D3D11_TEXTURE2D_DESC m_stagingDesc{};
  SizeInt32 m_poolSize{};
  int m_width = 0;
  int m_height = 0;
  std::vector<std::uint8_t> m_pixels;
  std::vector<int> m_columns;
  // Until the first frame goes out, m_nextDueNs has no meaning and no frame is dropped for rate.
  bool m_delivered = false;
  std::int64_t m_nextDueNs = 0;
};

// Carries the pid into considerWindow and the result back out through EnumWindows' LPARAM.
struct WindowSearch {
  DWORD pid = 0;
  std::optional<GameWindow> found;
};

// Returning TRUE goes on to the next window; FALSE ends EnumWindows at the first match.
BOOL CALLBACK considerWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != search->pid || !::IsWindowVisible(hwnd) || ::GetWindow(hwnd, GW_OWNER) != nullptr)
    return TRUE;
  RECT r{};
  if (!::GetWindowRect(hwnd, &r))
    return TRUE;
  const long w = r.right - r.left;
  const long h = r.bottom - r.top;
  // Both sides must be over 100 pixels; a window of exactly 100 is skipped.
  if (w <= 100 || h <= 100)
    return TRUE;
  GameWindow g;
  g.pid = pid;
  g.handle = reinterpret_cast<std::uintptr_t>(hwnd);
  g.width = static_cast<int>(w);
  g.height = static_cast<int>(h);
  search->found = g;
  return FALSE;
}

} // namespace

std::optional<GameWindow> findGameWindow(std::string_view exeName) {
  if (exeName.empty())
    return std::nullopt;
  const std::wstring wanted = win::widen(exeName);
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    return std::nullopt;
  DWORD pid = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  // The TRUE argument makes the comparison ignore case. Only the first matching process is used,
  // even when its windows don't qualify.
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (::CompareStringOrdinal(e.szExeFile, -1, wanted.c_str(), static_cast<int>(wanted.size()), TRUE) ==
        CSTR_EQUAL) {
      pid = e.th32ProcessID;
      break;
    }
  }
  ::CloseHandle(snap);
  // The handle is already closed here, whether or not a process matched.
  if (pid == 0)
    return std::nullopt;
  WindowSearch search;
  search.pid = pid;
  ::EnumWindows(considerWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::unique_ptr<WindowCapture> openWindowCapture(const GameWindow& window) {
  return std::make_unique<WinWindowCapture>(window);
}

std::optional<std::string> windowCaptureUnavailableReason() {
  // The apartment lasts just for this check, which needs COM for the activation factory.
  ComApartment apartment;
  if (!captureSupported(combase()))
    return std::string("Windows Graphics Capture indisponível neste Windows");
  return std::nullopt;
}

} // namespace tw::os
