#include "tidewell/os/streamencoder.h"

#include "tidewell/os/audiocapture.h"

#include "tidewell/os/win/annexb.h"
#include "tidewell/os/win/comsupport.h"
#include "tidewell/os/win/mediafoundation.h"
#include "tidewell/os/win/wide.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

// The encoders are Media Foundation transforms driven directly: the video
// one gets NV12 pictures converted here from the captured BGRA frames, the
// sound one 16-bit PCM converted from the captured float samples. Every
// sample that comes out is handed to the sink as one EncodedPacket, in the
// form the transform emits it (H.264 as an Annex B byte stream, AAC as raw
// access units).
//
// StreamLayout as this file fills it, read only by win/clipfile.cpp:
//   videoConfig  the output type's MF_MT_MPEG_SEQUENCE_HEADER: SPS and PPS
//                with Annex B start codes (taken from the first key frame
//                when the encoder does not put it on its type);
//   audioConfig  the AAC output type's MF_MT_USER_DATA: the 12 bytes of
//                HEAACWAVEINFO that follow its WAVEFORMATEX (payload type,
//                profile and level, ...) and then the AudioSpecificConfig.

namespace tw::os {

namespace {

using win::Com;
using win::ComApartment;
using win::hasIdr;
using win::kNoMediaFoundation;
using win::mf;
using win::MfStarted;
using win::parameterSets;

const char* const kNoH264Encoder = "nenhum codificador de vídeo H.264 está instalado neste Windows";

[[noreturn]] void fail(const char* step, HRESULT hr) {
  throw std::runtime_error(win::mfStepError(step, hr));
}

void check(const char* step, HRESULT hr) {
  if (FAILED(hr))
    fail(step, hr);
}

// ICodecAPI's interface id, as documented (the import libraries here lack it).
constexpr GUID kIidCodecApi{0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

constexpr std::int64_t kVideoFrame100ns = 10'000'000 / 60;
constexpr UINT32 kGopFrames = 120;
constexpr UINT32 kAacBytesPerSecond = 24000;
constexpr UINT32 kAacFrameSamples = 1024;

// The transforms MFTEnumEx finds, released with the list.
class ActivateList {
public:
  ActivateList() = default;
  ActivateList(const ActivateList&) = delete;
  ActivateList& operator=(const ActivateList&) = delete;
  ~ActivateList() {
    for (UINT32 i = 0; m_items && i < m_count; ++i)
      if (m_items[i])
        m_items[i]->Release();
    ::CoTaskMemFree(m_items);
  }
  HRESULT find(const GUID& category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* in,
               const MFT_REGISTER_TYPE_INFO* out) {
    return mf().enumTransforms(category, flags, in, out, &m_items, &m_count);
  }
  UINT32 size() const { return m_items ? m_count : 0; }
  IMFActivate* at(UINT32 i) const { return m_items[i]; }

private:
  IMFActivate** m_items = nullptr;
  UINT32 m_count = 0;
};

// Hardware encoders first (they are asynchronous transforms), then the
// synchronous software ones.
constexpr UINT32 kHardwareFlags =
    MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER;
constexpr UINT32 kSoftwareFlags = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER;

void setCodecValue(ICodecAPI* api, const GUID& what, UINT32 value) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  api->SetValue(&what, &v); // an encoder that lacks the property keeps its default
}

void setCodecFlag(ICodecAPI* api, const GUID& what, bool on) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  api->SetValue(&what, &v);
}

std::vector<std::uint8_t> blobOf(IMFAttributes* attrs, const GUID& key) {
  UINT32 size = 0;
  if (FAILED(attrs->GetBlobSize(key, &size)) || size == 0)
    return {};
  std::vector<std::uint8_t> out(size);
  if (FAILED(attrs->GetBlob(key, out.data(), size, &size)))
    return {};
  out.resize(size);
  return out;
}

// BGRA (top-down rows) to NV12, BT.709 limited range, chroma from the mean
// of each 2x2 block. Pixels outside the frame are black.
constexpr int kShift = 16;
constexpr int fixed16(double v) {
  return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5));
}

class Nv12Converter {
public:
  // Y = 16 + 219/255 (Kr R + Kg G + Kb B), Kr = 0.2126, Kb = 0.0722.
  static constexpr int kYR = fixed16(0.2126 * 219.0 / 255.0);
  static constexpr int kYG = fixed16(0.7152 * 219.0 / 255.0);
  static constexpr int kYB = fixed16(0.0722 * 219.0 / 255.0);
  // Cb = 128 + 224/255 (B - Y') / 1.8556, Cr = 128 + 224/255 (R - Y') / 1.5748.
  static constexpr int kUR = fixed16(-0.2126 / 1.8556 * 224.0 / 255.0);
  static constexpr int kUG = fixed16(-0.7152 / 1.8556 * 224.0 / 255.0);
  static constexpr int kUB = fixed16(0.5 * 224.0 / 255.0);
  static constexpr int kVR = fixed16(0.5 * 224.0 / 255.0);
  static constexpr int kVG = fixed16(-0.7152 / 1.5748 * 224.0 / 255.0);
  static constexpr int kVB = fixed16(-0.0722 / 1.5748 * 224.0 / 255.0);

  // dst: width * height luma bytes, then width * height / 2 interleaved
  // UV bytes, rows of `width` bytes.
  static void convert(const CapturedFrame& f, std::uint8_t* dst, int width, int height) {
    std::uint8_t* yPlane = dst;
    std::uint8_t* uvPlane = dst + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const int w = f.data ? std::min(width, f.width & ~1) : 0;
    const int h = f.data ? std::min(height, f.height & ~1) : 0;
    for (int y = 0; y < height; y += 2) {
      std::uint8_t* y0 = yPlane + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      std::uint8_t* y1 = y0 + width;
      std::uint8_t* uv = uvPlane + static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(width);
      int x = 0;
      if (y < h) {
        const std::uint8_t* s0 = f.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.stride);
        const std::uint8_t* s1 = s0 + f.stride;
        for (; x < w; x += 2) {
          const std::uint8_t* p[4] = {s0 + x * 4, s0 + x * 4 + 4, s1 + x * 4, s1 + x * 4 + 4};
          int sb = 0, sg = 0, sr = 0;
          for (const std::uint8_t* q : p) {
            sb += q[0];
            sg += q[1];
            sr += q[2];
          }
          y0[x] = luma(p[0]);
          y0[x + 1] = luma(p[1]);
          y1[x] = luma(p[2]);
          y1[x + 1] = luma(p[3]);
          // Sums of four pixels: two more bits of shift.
          uv[x] = static_cast<std::uint8_t>(
              (kUR * sr + kUG * sg + kUB * sb + (128 << (kShift + 2)) + (1 << (kShift + 1))) >> (kShift + 2));
          uv[x + 1] = static_cast<std::uint8_t>(
              (kVR * sr + kVG * sg + kVB * sb + (128 << (kShift + 2)) + (1 << (kShift + 1))) >> (kShift + 2));
        }
      }
      if (x < width) {
        std::memset(y0 + x, 16, static_cast<std::size_t>(width - x));
        std::memset(y1 + x, 16, static_cast<std::size_t>(width - x));
        std::memset(uv + x, 128, static_cast<std::size_t>(width - x));
      }
    }
  }

private:
  static std::uint8_t luma(const std::uint8_t* p) {
    return static_cast<std::uint8_t>(
        (kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << kShift) + (1 << (kShift - 1))) >> kShift);
  }
};

// The next event of an asynchronous transform, asked for with
// BeginGetEvent and awaited with a time limit, so an encoder that stops
// asking for input fails the recording instead of hanging its thread. The
// generator travels as the request's state: the waiter holds no reference
// to it, and a request still pending when the transform shuts down only
// keeps the waiter alive.
class EventWaiter final : public IMFAsyncCallback {
public:
  static EventWaiter* create() { return new EventWaiter(); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv)
      return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = ::InterlockedDecrement(&m_refs);
    if (n == 0)
      delete this;
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(IMFAsyncResult* result) override {
    Com<IUnknown> state;
    Com<IMFMediaEventGenerator> generator;
    m_hr = result->GetState(state.put());
    if (SUCCEEDED(m_hr))
      m_hr = state->QueryInterface(__uuidof(IMFMediaEventGenerator), generator.putVoid());
    if (SUCCEEDED(m_hr))
      m_hr = generator->EndGetEvent(result, m_event.put());
    ::SetEvent(m_ready); // the waiting thread reads m_hr and m_event after this
    return S_OK;
  }

  HRESULT begin(IMFMediaEventGenerator* generator) {
    m_event.reset();
    m_hr = E_PENDING;
    ::ResetEvent(m_ready);
    return generator->BeginGetEvent(this, generator);
  }
  // WAIT_OBJECT_0 once the event (or the request's failure) is here.
  DWORD wait(DWORD ms) const { return ::WaitForSingleObject(m_ready, ms); }
  HRESULT result() const { return m_hr; }
  IMFMediaEvent* event() const { return m_event.get(); }

private:
  EventWaiter() : m_ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~EventWaiter() {
    if (m_ready)
      ::CloseHandle(m_ready);
  }

  LONG m_refs = 1;
  HANDLE m_ready;
  HRESULT m_hr = E_PENDING;
  Com<IMFMediaEvent> m_event;
};

// How long an asynchronous encoder may keep its next event to itself.
constexpr DWORD kEventLimitMs = 5000;

// One encoder transform: feeding it samples and collecting what it emits,
// in the synchronous model or, for hardware encoders, the asynchronous one
// (METransformNeedInput / METransformHaveOutput events).
class Transform {
public:
  using OnSample = std::function<void(IMFSample*)>;
  using OnTypeChange = std::function<void()>;

  Transform() = default;
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  ~Transform() { close(); }

  // Creates the transform; async ones are unlocked for use.
  HRESULT activate(IMFActivate* activate) {
    HRESULT hr = activate->ActivateObject(__uuidof(IMFTransform), m_mft.putVoid());
    if (FAILED(hr))
      return hr;
    activate->AddRef();
    m_activate = activate;
    Com<IMFAttributes> attrs;
    if (SUCCEEDED(m_mft->GetAttributes(attrs.put())) && attrs) {
      UINT32 async = 0;
      if (SUCCEEDED(attrs->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async) {
        hr = attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
        if (FAILED(hr))
          return hr;
        hr = m_mft->QueryInterface(__uuidof(IMFMediaEventGenerator), m_events.putVoid());
        if (FAILED(hr))
          return hr;
        m_waiter = EventWaiter::create();
        m_async = true;
      }
      attrs->SetUINT32(MF_LOW_LATENCY, TRUE);
    }
    DWORD in = 0, out = 0;
    if (m_mft->GetStreamIDs(1, &in, 1, &out) == S_OK) {
      m_inId = in;
      m_outId = out;
    }
    return S_OK;
  }

  IMFTransform* get() const { return m_mft.get(); }
  DWORD inId() const { return m_inId; }
  DWORD outId() const { return m_outId; }

  void setHandlers(OnSample onSample, OnTypeChange onTypeChange) {
    m_onSample = std::move(onSample);
    m_onTypeChange = std::move(onTypeChange);
  }

  void begin() {
    check("GetOutputStreamInfo", m_mft->GetOutputStreamInfo(m_outId, &m_outInfo));
    check("ProcessMessage", m_mft->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    check("ProcessMessage", m_mft->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  }

  void feed(IMFSample* sample) {
    if (m_async) {
      while (m_needInput == 0)
        handleEvent_(true);
      --m_needInput;
      check("ProcessInput", m_mft->ProcessInput(m_inId, sample, 0));
      while (handleEvent_(false)) {
      }
      return;
    }
    HRESULT hr = m_mft->ProcessInput(m_inId, sample, 0);
    if (hr == MF_E_NOTACCEPTING) {
      collect_();
      hr = m_mft->ProcessInput(m_inId, sample, 0);
    }
    check("ProcessInput", hr);
    collect_();
  }

  void drain() {
    check("ProcessMessage", m_mft->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0));
    check("ProcessMessage", m_mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
    if (m_async) {
      while (handleEvent_(true) != METransformDrainComplete) {
      }
      return;
    }
    collect_();
  }

  void close() {
    if (m_async && m_mft) {
      Com<IMFShutdown> shutdown;
      if (SUCCEEDED(m_mft->QueryInterface(__uuidof(IMFShutdown), shutdown.putVoid())))
        shutdown->Shutdown();
    }
    m_events.reset();
    m_mft.reset();
    if (m_waiter) {
      m_waiter->Release(); // a request still pending holds its own reference
      m_waiter = nullptr;
    }
    m_eventPending = false;
    if (m_activate) {
      m_activate->ShutdownObject();
      m_activate->Release();
      m_activate = nullptr;
    }
    m_async = false;
    m_needInput = 0;
    m_inId = 0;
    m_outId = 0;
    m_outInfo = {};
  }

private:
  // Takes one event (waiting for it when `wait`) and acts on it; returns
  // its type, or MEUnknown (0) when none was there.
  MediaEventType handleEvent_(bool wait) {
    if (!m_eventPending) {
      check("BeginGetEvent", m_waiter->begin(m_events.get()));
      m_eventPending = true;
    }
    const DWORD got = m_waiter->wait(wait ? kEventLimitMs : 0);
    if (got == WAIT_TIMEOUT && !wait)
      return MEUnknown;
    if (got != WAIT_OBJECT_0)
      fail("GetEvent", HRESULT_FROM_WIN32(got == WAIT_TIMEOUT ? ERROR_TIMEOUT : ::GetLastError()));
    m_eventPending = false;
    check("GetEvent", m_waiter->result());
    IMFMediaEvent* event = m_waiter->event();
    MediaEventType type = MEUnknown;
    check("GetType", event->GetType(&type));
    HRESULT status = S_OK;
    if (SUCCEEDED(event->GetStatus(&status)) && FAILED(status))
      fail("MediaEvent", status);
    if (type == METransformNeedInput)
      ++m_needInput;
    else if (type == METransformHaveOutput)
      outputOne_();
    return type;
  }

  // Synchronous model: every output ready now.
  void collect_() {
    while (outputOne_()) {
    }
  }

  // One ProcessOutput; false when the transform needs more input.
  bool outputOne_() {
    const bool provides = (m_outInfo.dwFlags &
                           (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    Com<IMFSample> own;
    if (!provides) {
      check("MFCreateSample", mf().createSample(own.put()));
      Com<IMFMediaBuffer> buffer;
      const DWORD size = std::max<DWORD>(m_outInfo.cbSize, 1u << 16);
      check("MFCreateMemoryBuffer", mf().createMemoryBuffer(size, buffer.put()));
      own->AddBuffer(buffer.get());
    }
    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = m_outId;
    out.pSample = own.get();
    DWORD status = 0;
    const HRESULT hr = m_mft->ProcessOutput(0, 1, &out, &status);
    if (out.pEvents)
      out.pEvents->Release();
    Com<IMFSample> got;
    if (provides && out.pSample)
      *got.put() = out.pSample; // ours to release
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT)
      return false;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      // The encoder settled its output format: take the type it offers.
      Com<IMFMediaType> type;
      check("GetOutputAvailableType", m_mft->GetOutputAvailableType(m_outId, 0, type.put()));
      check("SetOutputType", m_mft->SetOutputType(m_outId, type.get(), 0));
      check("GetOutputStreamInfo", m_mft->GetOutputStreamInfo(m_outId, &m_outInfo));
      if (m_onTypeChange)
        m_onTypeChange();
      return true;
    }
    check("ProcessOutput", hr);
    IMFSample* sample = provides ? got.get() : own.get();
    if (sample && !(out.dwStatus & MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE) && m_onSample)
      m_onSample(sample);
    return true;
  }

  Com<IMFTransform> m_mft;
  Com<IMFMediaEventGenerator> m_events;
  EventWaiter* m_waiter = nullptr;
  bool m_eventPending = false;
  IMFActivate* m_activate = nullptr;
  bool m_async = false;
  int m_needInput = 0;
  DWORD m_inId = 0;
  DWORD m_outId = 0;
  MFT_OUTPUT_STREAM_INFO m_outInfo{};
  OnSample m_onSample;
  OnTypeChange m_onTypeChange;
};

std::vector<std::uint8_t> sampleBytes(IMFSample* sample) {
  Com<IMFMediaBuffer> buffer;
  check("ConvertToContiguousBuffer", sample->ConvertToContiguousBuffer(buffer.put()));
  BYTE* p = nullptr;
  DWORD len = 0;
  check("Lock", buffer->Lock(&p, nullptr, &len));
  std::vector<std::uint8_t> out(p, p + len);
  buffer->Unlock();
  return out;
}

void newType(Com<IMFMediaType>& t) {
  check("MFCreateMediaType", mf().createMediaType(t.put()));
}

class MfStreamEncoder final : public StreamEncoder {
public:
  MfStreamEncoder(const EncoderFormat& format, PacketSink sink) : m_sink(std::move(sink)) {
    if (!mf().ok() || !mf().enumTransforms)
      throw std::runtime_error(kNoMediaFoundation);
    check("MFStartup", m_mf.result());
    m_layout.width = std::max(2, format.width & ~1);
    m_layout.height = std::max(2, format.height & ~1);
    m_layout.kbps = std::max(1, format.kbps);
    m_nv12Size = static_cast<DWORD>(m_layout.width) * static_cast<DWORD>(m_layout.height) * 3 / 2;
    openVideo_();
    if (format.audio) {
      try {
        openAudio_();
        m_layout.audio = true;
      } catch (const std::runtime_error&) {
        m_audio.close(); // the recording goes on without sound
        m_layout.audio = false;
        m_layout.audioConfig.clear();
      }
    }
  }

  ~MfStreamEncoder() override {
    m_audio.close();
    m_video.close();
  }

  void writeVideo(const CapturedFrame& frame, std::int64_t pts100ns) override {
    if (m_finished)
      fail("ProcessInput", MF_E_INVALIDREQUEST);
    Com<IMFMediaBuffer> buffer;
    check("MFCreateMemoryBuffer", mf().createMemoryBuffer(m_nv12Size, buffer.put()));
    BYTE* dst = nullptr;
    check("Lock", buffer->Lock(&dst, nullptr, nullptr));
    Nv12Converter::convert(frame, dst, m_layout.width, m_layout.height);
    buffer->Unlock();
    buffer->SetCurrentLength(m_nv12Size);
    Com<IMFSample> sample;
    check("MFCreateSample", mf().createSample(sample.put()));
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(pts100ns);
    sample->SetSampleDuration(kVideoFrame100ns);
    m_lastVideoPts = pts100ns;
    try {
      m_video.feed(sample.get());
    } catch (const std::runtime_error&) {
      // A hardware encoder can take the types and still refuse pictures
      // from memory; before it gave anything out, the software one takes
      // over. (Clips read the parameter sets from their first key frame,
      // so the change of encoder does not matter to them.)
      if (!m_videoHardware || m_videoPackets > 0)
        throw;
      m_video.close();
      openVideo_(false);
      m_video.feed(sample.get());
    }
  }

  void writeAudio(const float* samples, std::size_t frames, std::int64_t pts100ns) override {
    if (!m_layout.audio || frames == 0 || m_finished)
      return;
    const DWORD size = static_cast<DWORD>(frames * kAudioChannels * sizeof(std::int16_t));
    Com<IMFMediaBuffer> buffer;
    check("MFCreateMemoryBuffer", mf().createMemoryBuffer(size, buffer.put()));
    BYTE* dst = nullptr;
    check("Lock", buffer->Lock(&dst, nullptr, nullptr));
    auto* pcm = reinterpret_cast<std::int16_t*>(dst);
    for (std::size_t i = 0; i < frames * kAudioChannels; ++i) {
      const float x = samples[i];
      const float v = x >= 1.0f ? 1.0f : x >= -1.0f ? x : x < -1.0f ? -1.0f : 0.0f; // NaN is silence
      pcm[i] = static_cast<std::int16_t>(v * 32767.0f);
    }
    buffer->Unlock();
    buffer->SetCurrentLength(size);
    Com<IMFSample> sample;
    check("MFCreateSample", mf().createSample(sample.put()));
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(pts100ns);
    sample->SetSampleDuration(static_cast<std::int64_t>(frames) * 10'000'000 / kAudioRate);
    if (!m_audioClockSet) {
      m_audioNextPts = pts100ns;
      m_audioClockSet = true;
    }
    m_audio.feed(sample.get());
  }

  bool hasAudio() const override { return m_layout.audio; }

  const StreamLayout& layout() const override { return m_layout; }

  void finish() override {
    if (m_finished)
      return;
    m_finished = true;
    m_video.drain();
    if (m_layout.audio)
      m_audio.drain();
  }

private:
  void openVideo_(bool hardware = true) {
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    std::string lastError = kNoH264Encoder;
    for (const UINT32 flags : {kHardwareFlags, kSoftwareFlags}) {
      if (flags == kHardwareFlags && !hardware)
        continue;
      m_videoHardware = flags == kHardwareFlags;
      ActivateList found;
      if (FAILED(found.find(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output)))
        continue;
      for (UINT32 i = 0; i < found.size(); ++i) {
        try {
          configureVideo_(found.at(i));
          return;
        } catch (const std::runtime_error& e) {
          lastError = e.what(); // the next encoder may take these types
          m_video.close();
        }
      }
    }
    throw std::runtime_error(lastError);
  }

  void configureVideo_(IMFActivate* activate) {
    check("ActivateObject", m_video.activate(activate));
    IMFTransform* mft = m_video.get();
    const UINT32 bps = static_cast<UINT32>(m_layout.kbps) * 1000u;
    // Static properties, before the types.
    Com<ICodecAPI> api;
    if (SUCCEEDED(mft->QueryInterface(kIidCodecApi, api.putVoid()))) {
      setCodecFlag(api.get(), CODECAPI_AVLowLatencyMode, true);
      // Constant rate at the given average: the rolling store's size per
      // second stays what the user chose.
      setCodecValue(api.get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
      setCodecValue(api.get(), CODECAPI_AVEncCommonMeanBitRate, bps);
      setCodecValue(api.get(), CODECAPI_AVEncMPVGOPSize, kGopFrames);
      setCodecValue(api.get(), CODECAPI_AVEncMPVDefaultBPictureCount, 0);
    }

    // H.264 encoders take their output type first.
    HRESULT hr = E_FAIL;
    for (const UINT32 profile : {UINT32(eAVEncH264VProfile_High), UINT32(eAVEncH264VProfile_Main)}) {
      Com<IMFMediaType> out;
      newType(out);
      out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
      out->SetUINT32(MF_MT_AVG_BITRATE, bps);
      out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
      out->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
      MFSetAttributeSize(out.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(m_layout.width),
                         static_cast<UINT32>(m_layout.height));
      MFSetAttributeRatio(out.get(), MF_MT_FRAME_RATE, 60, 1);
      MFSetAttributeRatio(out.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
      hr = mft->SetOutputType(m_video.outId(), out.get(), 0);
      if (SUCCEEDED(hr))
        break;
    }
    check("SetOutputType", hr);

    // NV12 in: the encoder's own offer when it has one, completed with the
    // frame's size and rate.
    Com<IMFMediaType> in;
    for (DWORD i = 0;; ++i) {
      Com<IMFMediaType> offer;
      if (FAILED(mft->GetInputAvailableType(m_video.inId(), i, offer.put())))
        break;
      GUID sub{};
      if (SUCCEEDED(offer->GetGUID(MF_MT_SUBTYPE, &sub)) && sub == MFVideoFormat_NV12) {
        *in.put() = offer.get();
        in->AddRef();
        break;
      }
    }
    if (!in) {
      newType(in);
      in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    }
    in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(in.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(m_layout.width),
                       static_cast<UINT32>(m_layout.height));
    MFSetAttributeRatio(in.get(), MF_MT_FRAME_RATE, 60, 1);
    MFSetAttributeRatio(in.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    in->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(m_layout.width));
    in->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    check("SetInputType", mft->SetInputType(m_video.inId(), in.get(), 0));

    if (api) { // some encoders take these only once the types are set
      setCodecValue(api.get(), CODECAPI_AVEncMPVGOPSize, kGopFrames);
      setCodecValue(api.get(), CODECAPI_AVEncMPVDefaultBPictureCount, 0);
    }
    readVideoConfig_();
    m_video.setHandlers([this](IMFSample* s) { onVideo_(s); }, [this] { readVideoConfig_(); });
    m_video.begin();
  }

  void readVideoConfig_() {
    Com<IMFMediaType> current;
    if (SUCCEEDED(m_video.get()->GetOutputCurrentType(m_video.outId(), current.put()))) {
      auto header = blobOf(current.get(), MF_MT_MPEG_SEQUENCE_HEADER);
      if (!header.empty())
        m_layout.videoConfig = std::move(header);
    }
  }

  void openAudio_() {
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Audio, MFAudioFormat_PCM};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Audio, MFAudioFormat_AAC};
    ActivateList found;
    check("MFTEnumEx", found.find(MFT_CATEGORY_AUDIO_ENCODER, kSoftwareFlags, &input, &output));
    if (found.size() == 0)
      fail("MFTEnumEx", MF_E_TOPO_CODEC_NOT_FOUND);
    check("ActivateObject", m_audio.activate(found.at(0)));
    IMFTransform* mft = m_audio.get();

    Com<IMFMediaType> in;
    newType(in);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    in->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    in->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    in->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kAudioRate);
    in->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
    in->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, kAudioChannels * 2);
    in->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAudioRate * kAudioChannels * 2);
    check("SetInputType", mft->SetInputType(m_audio.inId(), in.get(), 0));

    Com<IMFMediaType> out;
    newType(out);
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    out->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    out->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    out->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kAudioRate);
    out->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
    out->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBytesPerSecond);
    out->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    check("SetOutputType", mft->SetOutputType(m_audio.outId(), out.get(), 0));

    Com<IMFMediaType> current;
    check("GetOutputCurrentType", mft->GetOutputCurrentType(m_audio.outId(), current.put()));
    m_layout.audioConfig = blobOf(current.get(), MF_MT_USER_DATA);
    if (m_layout.audioConfig.size() <= 12) // no AudioSpecificConfig: a clip could not describe the sound
      fail("MF_MT_USER_DATA", MF_E_INVALIDMEDIATYPE);
    m_audio.setHandlers([this](IMFSample* s) { onAudio_(s); }, nullptr);
    m_audio.begin();
  }

  void onVideo_(IMFSample* sample) {
    EncodedPacket p;
    p.stream = EncodedPacket::Stream::Video;
    p.data = sampleBytes(sample);
    if (p.data.empty())
      return;
    LONGLONG t = 0;
    p.pts = SUCCEEDED(sample->GetSampleTime(&t)) ? t : m_lastVideoPts;
    UINT64 dts = 0;
    p.dts = SUCCEEDED(sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &dts))
                ? static_cast<std::int64_t>(dts)
                : p.pts;
    LONGLONG d = 0;
    p.duration = SUCCEEDED(sample->GetSampleDuration(&d)) && d > 0 ? d : kVideoFrame100ns;
    UINT32 clean = 0;
    p.key = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) ? clean != 0 : hasIdr(p.data);
    if (p.key && m_layout.videoConfig.empty())
      m_layout.videoConfig = parameterSets(p.data);
    ++m_videoPackets;
    m_sink(std::move(p));
  }

  void onAudio_(IMFSample* sample) {
    EncodedPacket p;
    p.stream = EncodedPacket::Stream::Audio;
    p.key = true;
    p.data = sampleBytes(sample);
    if (p.data.empty())
      return;
    // AAC frames are 1024 samples; the encoder's own stamps win when it
    // sets them.
    const std::int64_t frame100ns = static_cast<std::int64_t>(kAacFrameSamples) * 10'000'000 / kAudioRate;
    LONGLONG t = 0;
    p.pts = SUCCEEDED(sample->GetSampleTime(&t)) ? t : m_audioNextPts;
    p.dts = p.pts;
    LONGLONG d = 0;
    p.duration = SUCCEEDED(sample->GetSampleDuration(&d)) && d > 0 ? d : frame100ns;
    m_audioNextPts = p.pts + p.duration;
    m_sink(std::move(p));
  }

  ComApartment m_apartment; // first: outlives Media Foundation and the transforms
  MfStarted m_mf;
  PacketSink m_sink;
  StreamLayout m_layout;
  DWORD m_nv12Size = 0;
  Transform m_video;
  Transform m_audio;
  bool m_videoHardware = false;
  std::uint64_t m_videoPackets = 0;
  std::int64_t m_lastVideoPts = 0;
  std::int64_t m_audioNextPts = 0;
  bool m_audioClockSet = false;
  bool m_finished = false;
};

} // namespace

std::unique_ptr<StreamEncoder> openStreamEncoder(const EncoderFormat& format, PacketSink sink) {
  return std::make_unique<MfStreamEncoder>(format, std::move(sink));
}

std::optional<std::string> streamEncoderUnavailableReason() {
  if (!mf().ok() || !mf().enumTransforms)
    return std::string(kNoMediaFoundation);
  ComApartment apartment;
  MfStarted started;
  if (FAILED(started.result()))
    return std::string(kNoMediaFoundation);
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  UINT32 count = 0;
  for (const UINT32 flags : {kHardwareFlags, kSoftwareFlags}) {
    ActivateList found;
    if (SUCCEEDED(found.find(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output)))
      count += found.size();
  }
  if (count == 0)
    return std::string(kNoH264Encoder);
  return std::nullopt;
}

} // namespace tw::os
