#pragma once
// The few Windows Runtime interfaces of the graphics-capture API that the
// window capture uses, declared at the ABI level (mingw-w64 ships no headers
// for them). Written from the published metadata of Windows.Graphics.Capture,
// Windows.Graphics.DirectX.Direct3D11 and Windows.Foundation: every
// interface lists all of its methods in metadata order up to the last one we
// call, since the slot of a method is its position in the table. Methods we
// never call keep generic parameter types; only their slot matters.
#include <cstdint>

#include <windows.h>

#include <inspectable.h>
#include <unknwn.h>

namespace tw::os::win::wgc {

// Windows.Graphics.SizeInt32
struct SizeInt32 {
  std::int32_t Width;
  std::int32_t Height;
};

// Windows.Graphics.DirectX.DirectXPixelFormat.B8G8R8A8UIntNormalized
constexpr std::int32_t kPixelFormatB8G8R8A8UIntNormalized = 87;

// Windows.Foundation.TimeSpan: 100-ns units.
struct TimeSpan {
  std::int64_t Duration;
};

// {30D5A829-7FA4-4026-83BB-D75BAE4EA99E} Windows.Foundation.IClosable
constexpr GUID IID_IClosable = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
struct IClosable : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice
constexpr GUID IID_IDirect3DDevice = {
    0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
struct IDirect3DDevice : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1} The desktop interop interface that
// gives the DXGI object behind a Direct3D11 runtime object. IUnknown-based.
constexpr GUID IID_IDirect3DDxgiInterfaceAccess = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
struct IDirect3DDxgiInterfaceAccess : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// {79C3F95B-31F7-4EC2-A464-632EF5D30760} Windows.Graphics.Capture.IGraphicsCaptureItem
constexpr GUID IID_IGraphicsCaptureItem = {
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
struct IGraphicsCaptureItem : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(void* handler, std::int64_t* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(std::int64_t token) = 0;
};

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356} The desktop interop interface of
// GraphicsCaptureItem's activation factory. IUnknown-based.
constexpr GUID IID_IGraphicsCaptureItemInterop = {
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
struct IGraphicsCaptureItemInterop : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid, void** result) = 0;
};

// {814E42A9-F70F-4AD7-939B-FDDCC6EB880D} Windows.Graphics.Capture.IGraphicsCaptureSession
constexpr GUID IID_IGraphicsCaptureSession = {
    0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
struct IGraphicsCaptureSession : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E} IGraphicsCaptureSession2 (Windows 10 2004)
constexpr GUID IID_IGraphicsCaptureSession2 = {
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
struct IGraphicsCaptureSession2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// {F2CDD966-22AE-5EA1-9596-3A289344C3BE} IGraphicsCaptureSession3 (Windows 11)
constexpr GUID IID_IGraphicsCaptureSession3 = {
    0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};
struct IGraphicsCaptureSession3 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

// {2224A540-5974-49AA-B232-0882536F4CB5} IGraphicsCaptureSessionStatics
constexpr GUID IID_IGraphicsCaptureSessionStatics = {
    0x2224a540, 0x5974, 0x49aa, {0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5}};
struct IGraphicsCaptureSessionStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* result) = 0;
};

// {FA50C623-38DA-4B32-ACF3-FA9734AD800E} IDirect3D11CaptureFrame
constexpr GUID IID_IDirect3D11CaptureFrame = {
    0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
struct IDirect3D11CaptureFrame : public IInspectable {
  // The surface is an IDirect3DSurface; we only ask it for its DXGI texture.
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// {24EB6D22-1975-422E-82E7-780DBD8DDF24} IDirect3D11CaptureFramePool
constexpr GUID IID_IDirect3D11CaptureFramePool = {
    0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
struct IDirect3D11CaptureFramePool : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, std::int32_t pixelFormat,
                                             std::int32_t numberOfBuffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(void* handler, std::int64_t* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(std::int64_t token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** result) = 0;
};

// {589B103F-6BBC-5DF5-A991-02E28B3B66D5} IDirect3D11CaptureFramePoolStatics2
// (CreateFreeThreaded: frames without a dispatcher queue, Windows 10 1809).
constexpr GUID IID_IDirect3D11CaptureFramePoolStatics2 = {
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
struct IDirect3D11CaptureFramePoolStatics2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, std::int32_t pixelFormat,
                                                       std::int32_t numberOfBuffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** result) = 0;
};

// Runtime class names.
constexpr const wchar_t* kGraphicsCaptureSessionClass = L"Windows.Graphics.Capture.GraphicsCaptureSession";
constexpr const wchar_t* kGraphicsCaptureItemClass = L"Windows.Graphics.Capture.GraphicsCaptureItem";
constexpr const wchar_t* kFramePoolClass = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";

// combase.dll and d3d11.dll exports, resolved at run time so the program
// starts on systems without them.
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING activatableClassId, REFIID iid, void** factory);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t* source, UINT32 length, HSTRING* string);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING string);
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IUnknown* dxgiDevice, IInspectable** device);

} // namespace tw::os::win::wgc
