/*
 * Captures the sound of one game process and its child processes through Windows process loopback,
 * as interleaved 32-bit float samples at kAudioRate with kAudioChannels. The constructor resolves
 * ActivateAudioInterfaceAsync at run time, activates an IAudioClient on the process-loopback
 * device, waits up to 3 s for the completion handler's event, then initializes the client in the
 * requested float format and starts it. read() drains the packets already waiting without
 * blocking, and stops wherever timing breaks so that one timestamp covers each read. The COM
 * apartment member is constructed before the client pointers and destroyed after them.
 */
#include "tidewell/os/audiocapture.h"

#include "tidewell/os/win/comsupport.h"
#include "tidewell/os/win/wide.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

namespace tw::os {

namespace {

using win::ComApartment;
using win::qpc100nsToSteadyNs;

// Process-loopback activation (Windows 10 build 20348 and later), declared
// from the published documentation of audioclientactivationparams.h, which
// mingw-w64 lacks.
enum class ActivationType : int { Default = 0, ProcessLoopback = 1 };
// The layouts of these declarations must match the documented structures, since the system reads
// them as raw bytes from the blob.
enum class LoopbackMode : int { IncludeTargetProcessTree = 0, ExcludeTargetProcessTree = 1 };
struct ProcessLoopbackParams {
  DWORD targetProcessId;
  LoopbackMode mode;
};
// Passed to the activation as a VT_BLOB of exactly sizeof(ActivationParams) bytes.
struct ActivationParams {
  ActivationType type;
  ProcessLoopbackParams processLoopback;
};
constexpr const wchar_t* kProcessLoopbackDevice = L"VAD\\Process_Loopback";

using ActivateAudioInterfaceAsyncFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                                       IActivateAudioInterfaceCompletionHandler*,
                                                       IActivateAudioInterfaceAsyncOperation**);

// Formats the code as eight hex digits, so E_FAIL reads "hr=0x80004005".
std::string hrText(const char* what, HRESULT hr) {
  char buf[200];
  std::snprintf(buf, sizeof(buf), "%s (hr=0x%08lX)", what,
                static_cast<unsigned long>(static_cast<ULONG>(hr)));
  return buf;
}

// Signals an event when the activation completes. Agile: the system calls it
// from a thread of its own, whatever our apartment. Reference-counted, so a
// completion after we stopped waiting still finds it alive.
class ActivationDone final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
  // The event is manual-reset, so it stays signalled once the completion has fired. If creation
  // fails, m_event is null, and the caller checks for that.
  ActivationDone() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ActivationDone(const ActivationDone&) = delete;
  ActivationDone& operator=(const ActivationDone&) = delete;

  HANDLE event() const { return m_event; }

  // Hands out either interface through the matching cast, and adds a reference only on success.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out)
      return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler))
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    else if (iid == __uuidof(IAgileObject))
      *out = static_cast<IAgileObject*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  // The destructor is private, so a reference count reaching zero here is the only way the object
  // is deleted.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    ::SetEvent(m_event);
    return S_OK;
  }

private:
  ~ActivationDone() {
    if (m_event)
      ::CloseHandle(m_event);
  }
  // Starts at one reference, which belongs to the creator; the constructor below gives it up on
  // every path.
  std::atomic<ULONG> m_refs{1};
  HANDLE m_event;
};

// REFERENCE_TIME counts 100 ns units, so 20,000,000 of them make 2 s.
constexpr REFERENCE_TIME kBuffer100ns = 20'000'000; // 2 s: rides out a slow segment switch
// Packets whose time is further than this from where the previous one ended
// start a new read, so one timestamp describes every frame of a read.
constexpr std::int64_t kGapNs = 5'000'000;

class WinGameAudio final : public AudioCapture {
public:
  explicit WinGameAudio(std::uint32_t pid) {
    auto activate =
        win::resolve<ActivateAudioInterfaceAsyncFn>(L"mmdevapi.dll", "ActivateAudioInterfaceAsync", true);
    if (!activate)
      throw std::runtime_error("captura do áudio do jogo indisponível neste Windows");

    ActivationParams params{};
    params.type = ActivationType::ProcessLoopback;
    params.processLoopback.targetProcessId = pid;
    params.processLoopback.mode = LoopbackMode::IncludeTargetProcessTree;
    PROPVARIANT prop{};
    prop.vt = VT_BLOB;
    prop.blob.cbSize = sizeof(params);
    // The blob points at params on this stack frame, which stays alive through the activation call
    // and the wait.
    prop.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

    auto* done = new ActivationDone();
    if (!done->event()) {
      done->Release();
      throw std::runtime_error("captura do áudio do jogo: sem recursos do sistema");
    }
    IActivateAudioInterfaceAsyncOperation* op = nullptr;
    HRESULT hr = activate(kProcessLoopbackDevice, __uuidof(IAudioClient), &prop, done, &op);
    if (FAILED(hr) || !op) {
      done->Release();
      throw std::runtime_error(hrText("captura do áudio do jogo indisponível neste Windows", hr));
    }
    // Waits at most 3000 ms. On a timeout, the operation is released and construction fails
    // without reading any result.
    const DWORD waited = ::WaitForSingleObject(done->event(), 3000);
    done->Release();
    if (waited != WAIT_OBJECT_0) {
      op->Release();
      throw std::runtime_error("o sistema de áudio não respondeu em 3 s");
    }
    HRESULT activated = E_FAIL;
    IUnknown* unknown = nullptr;
    hr = op->GetActivateResult(&activated, &unknown);
    op->Release();
    // Both the call and the activation it reports must succeed. The error shown is the call's own
    // code if the call failed, otherwise the activation's code.
    if (FAILED(hr) || FAILED(activated) || !unknown) {
      if (unknown)
        unknown->Release();
      throw std::runtime_error(
          hrText("captura do áudio do jogo indisponível neste Windows", FAILED(hr) ? hr : activated));
    }
    hr = unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&m_client));
    unknown->Release();
    if (FAILED(hr) || !m_client)
      throw std::runtime_error(hrText("captura do áudio do jogo indisponível neste Windows", hr));

    // The process-loopback client has no mix format of its own: it converts
    // to the one asked for.
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    wf.nChannels = kAudioChannels;
    wf.nSamplesPerSec = kAudioRate;
    wf.wBitsPerSample = 32;
    // For example, two channels of 32-bit samples give 8 bytes per frame.
    wf.nBlockAlign = static_cast<WORD>(wf.nChannels * wf.wBitsPerSample / 8);
    wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
    // Event-driven, as the process-loopback client is documented with; the
    // event is only there for the client to signal: read() polls, since it
    // must never wait.
    m_ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr =
        m_client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                             AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                 AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                             kBuffer100ns, 0, &wf, nullptr);
    // The event handle is set only after a successful Initialize, so a single failure check covers
    // both steps.
    if (SUCCEEDED(hr))
      hr = m_client->SetEventHandle(m_ready);
    if (FAILED(hr)) {
      // A throwing constructor never runs the destructor, so release_() frees the partly built
      // state here.
      release_();
      throw std::runtime_error(hrText("a captura do áudio do jogo não iniciou", hr));
    }
    hr = m_client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&m_capture));
    if (FAILED(hr) || !m_capture) {
      release_();
      throw std::runtime_error(hrText("a captura do áudio do jogo não iniciou", hr));
    }
    hr = m_client->Start();
    if (FAILED(hr)) {
      release_();
      throw std::runtime_error(hrText("a captura do áudio do jogo não iniciou", hr));
    }
  }

  ~WinGameAudio() override {
    if (m_client)
      m_client->Stop();
    release_();
  }

  // Appends samples and returns the number of frames, not samples. firstSampleNs is written only
  // when at least one frame is appended.
  std::size_t read(std::vector<float>& samples, std::int64_t& firstSampleNs) override {
    if (!m_capture)
      return 0;
    std::size_t appended = 0;
    // Holds where the last appended packet ended on the steady clock. It is compared only once
    // something has been appended.
    std::int64_t expectedNs = 0;
    for (;;) {
      UINT32 next = 0;
      if (FAILED(m_capture->GetNextPacketSize(&next)) || next == 0)
        break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 qpc = 0;
      if (FAILED(m_capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc)))
        break;
      const std::int64_t packetNs = qpc100nsToSteadyNs(qpc);
      // For example, at a 48 kHz rate a 480-frame packet at time t ends at t+10 ms; if the next
      // packet arrives at t+16 ms, it is 6 ms off, which exceeds kGapNs, so it is kept for the
      // next read.
      if (appended > 0 && ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) ||
                           packetNs - expectedNs > kGapNs || expectedNs - packetNs > kGapNs)) {
        // Not contiguous with what this read holds: the packet stays for the
        // next read, which starts at its own time.
        m_capture->ReleaseBuffer(0);
        break;
      }
      if (frames > 0) {
        if (appended == 0)
          firstSampleNs = packetNs;
        const std::size_t count = static_cast<std::size_t>(frames) * kAudioChannels;
        // A silent packet, or one with no data pointer, still advances time: it contributes zeros.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data) {
          samples.insert(samples.end(), count, 0.0f);
        } else {
          const auto* f = reinterpret_cast<const float*>(data);
          samples.insert(samples.end(), f, f + count);
        }
        appended += frames;
        // For example, 480 frames at 48 kHz give 480 × 1e9 / 48000 = 10,000,000 ns.
        expectedNs = packetNs + static_cast<std::int64_t>(frames) * 1'000'000'000 / kAudioRate;
      }
      // Releases exactly the frames read, including packets with zero frames, so the client can
      // move on to the next packet.
      m_capture->ReleaseBuffer(frames);
    }
    return appended;
  }

private:
  // Nulls each pointer after releasing it, so calling this again (for example from the destructor)
  // does nothing.
  void release_() {
    if (m_capture)
      m_capture->Release();
    m_capture = nullptr;
    if (m_client)
      m_client->Release();
    m_client = nullptr;
    if (m_ready)
      ::CloseHandle(m_ready);
    m_ready = nullptr;
  }

  // Declared first, so the apartment outlives the interfaces below when members are destroyed.
  ComApartment m_apartment;
  IAudioClient* m_client = nullptr;
  IAudioCaptureClient* m_capture = nullptr;
  HANDLE m_ready = nullptr;
};

} // namespace

// Throws std::runtime_error with the constructor's message whenever capture cannot start.
std::unique_ptr<AudioCapture> openGameAudio(std::uint32_t pid) {
  return std::make_unique<WinGameAudio>(pid);
}

} // namespace tw::os
