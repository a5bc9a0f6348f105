#pragma once
// Media Foundation's entry points, resolved at run time: they are absent
// from the N editions of Windows without the media pack, so the rest of the
// program starts there and only the replay buffer reports what is missing.
// Shared by the replay buffer's encoder and clip writer.
#include "tidewell/os/win/wide.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

namespace tw::os::win {

struct MediaFoundation {
  HRESULT(WINAPI* startup)(ULONG, DWORD) = nullptr;
  HRESULT(WINAPI* shutdown)() = nullptr;
  HRESULT(WINAPI* createAttributes)(IMFAttributes**, UINT32) = nullptr;
  HRESULT(WINAPI* createMediaType)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* createMemoryBuffer)(DWORD, IMFMediaBuffer**) = nullptr;
  HRESULT(WINAPI* createSample)(IMFSample**) = nullptr;
  HRESULT(WINAPI* enumTransforms)
  (GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*, IMFActivate***,
   UINT32*) = nullptr;
  HRESULT(WINAPI* createSinkWriter)(LPCWSTR, IMFByteStream*, IMFAttributes*, IMFSinkWriter**) = nullptr;

  // What every use needs (the platform's core); the transforms' search and
  // the sink writer are checked by their users.
  bool ok() const {
    return startup && shutdown && createAttributes && createMediaType && createMemoryBuffer && createSample;
  }
};

inline const MediaFoundation& mf() {
  static const MediaFoundation m = [] {
    MediaFoundation r;
    auto load = [](auto& fn, const wchar_t* module, const char* name) {
      fn = resolve<std::remove_reference_t<decltype(fn)>>(module, name, true);
    };
    load(r.startup, L"mfplat.dll", "MFStartup");
    load(r.shutdown, L"mfplat.dll", "MFShutdown");
    load(r.createAttributes, L"mfplat.dll", "MFCreateAttributes");
    load(r.createMediaType, L"mfplat.dll", "MFCreateMediaType");
    load(r.createMemoryBuffer, L"mfplat.dll", "MFCreateMemoryBuffer");
    load(r.createSample, L"mfplat.dll", "MFCreateSample");
    load(r.enumTransforms, L"mfplat.dll", "MFTEnumEx");
    load(r.createSinkWriter, L"mfreadwrite.dll", "MFCreateSinkWriterFromURL");
    return r;
  }();
  return m;
}

inline constexpr const char* kNoMediaFoundation =
    "Media Foundation não está disponível neste Windows (nas edições N instale o Media Feature Pack)";

// MFStartup / MFShutdown, counted by Media Foundation itself.
class MfStarted {
public:
  MfStarted() {
    if (!mf().ok()) {
      m_hr = E_NOTIMPL;
      return;
    }
    m_hr = mf().startup(MF_VERSION, MFSTARTUP_FULL);
  }
  MfStarted(const MfStarted&) = delete;
  MfStarted& operator=(const MfStarted&) = delete;
  ~MfStarted() {
    if (SUCCEEDED(m_hr))
      mf().shutdown();
  }
  HRESULT result() const { return m_hr; }

private:
  HRESULT m_hr = E_FAIL;
};

// "<step> (hr=0x8007000E)": a failed step, as the replay buffer reports it.
inline std::string mfStepError(const char* step, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s (hr=0x%08lX)", step,
                static_cast<unsigned long>(static_cast<ULONG>(hr)));
  return buf;
}

} // namespace tw::os::win
