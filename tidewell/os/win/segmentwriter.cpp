/*
 * Writes video frames and optional float audio into an MP4 file through Media Foundation's sink
 * writer, encoding H.264 video and AAC audio. The Media Foundation entry points are looked up once
 * into a static table, and MfStarted pairs each startup with a shutdown. MfSegmentWriter first
 * opens the file with an audio stream. If that stream is refused, it reopens without one and
 * records video only. writeVideo and writeAudio wrap each buffer in a timed sample, and finish
 * finalizes the file once. segmentEncoderUnavailableReason checks ahead of time whether an H.264
 * encoder exists.
 */
#include "tidewell/os/segmentwriter.h"

#include "tidewell/os/audiocapture.h"

#include "tidewell/os/win/comsupport.h"
#include "tidewell/os/win/wide.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

namespace tw::os {

namespace {

using win::Com;
using win::ComApartment;

// Media Foundation is absent from the N editions of Windows without the
// media pack: its entry points are resolved at run time, so the rest of the
// program starts there and only the replay buffer reports what is missing.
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

  // A single missing export makes the whole table unusable, so callers never call through a null
  // pointer.
  bool ok() const {
    return startup && shutdown && createAttributes && createMediaType && createMemoryBuffer && createSample &&
           enumTransforms && createSinkWriter;
  }
};

template <typename Fn> void load(Fn& fn, const wchar_t* module, const char* name) {
  fn = win::resolve<Fn>(module, name, true);
}

const MediaFoundation& mf() {
  // The static is initialised once, on the first call and thread-safely. Later calls reuse the
  // same lookups.
  static const MediaFoundation m = [] {
    MediaFoundation r;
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

const char* const kNoMediaFoundation =
    "Media Foundation não está disponível neste Windows (nas edições N instale o Media Feature Pack)";

// MFStartup / MFShutdown, counted by Media Foundation itself.
class MfStarted {
public:
  MfStarted() {
    // Storing a failure code when exports are missing makes the destructor skip shutdown, keeping
    // startup and shutdown balanced.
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

std::string stepError(const char* step, HRESULT hr) {
  char buf[96];
  // The HRESULT is cast through ULONG so a negative code prints as eight hex digits. For example,
  // step "Lock" with E_FAIL gives "Lock (hr=0x80004005)".
  std::snprintf(buf, sizeof(buf), "%s (hr=0x%08lX)", step,
                static_cast<unsigned long>(static_cast<ULONG>(hr)));
  return buf;
}

[[noreturn]] void fail(const char* step, HRESULT hr) {
  throw std::runtime_error(stepError(step, hr));
}

// The audio stream could not be added: the segment is made again without it.
struct AudioStreamRefused {};

// 10,000,000 / 60 truncates to 166,666 ticks per frame at the fixed 60 fps.
constexpr std::int64_t kVideoFrame100ns = 10'000'000 / 60;
constexpr UINT32 kAudioBytesPerFrame = 8; // two 32-bit floats

class MfSegmentWriter final : public SegmentWriter {
public:
  MfSegmentWriter(const std::string& path, const SegmentFormat& format) : m_format(format) {
    if (!mf().ok())
      throw std::runtime_error(kNoMediaFoundation);
    if (FAILED(m_mf.result()))
      fail("MFStartup", m_mf.result());
    // Dimensions are rounded down to even, with a minimum of 2: 1921 becomes 1920, and 1 becomes 0
    // and then 2.
    m_width = std::max(2, format.width & ~1);
    m_height = std::max(2, format.height & ~1);
    const std::wstring url = win::widen(path);
    if (format.audio) {
      try {
        open_(url, true);
        return;
      } catch (const AudioStreamRefused&) {
        // Releasing the first writer before open_ runs again lets the second writer create the
        // same file.
        m_writer.reset(); // recording goes on without sound
      }
    }
    open_(url, false);
  }

  ~MfSegmentWriter() override {
    // m_finished stops a second Finalize after finish(), including one that failed.
    if (m_writer.get() && !m_finished)
      m_writer->Finalize(); // the file stays playable; a failure has nobody to go to
    m_writer.reset();
  }

  void writeVideo(const CapturedFrame& frame, std::int64_t pts100ns) override {
    if (m_finished)
      fail("WriteSample", MF_E_INVALIDREQUEST);
    const DWORD rowBytes = static_cast<DWORD>(m_width) * 4;
    // For 1920x1080 this gives rowBytes 7680 and size 8,294,400, matching MF_MT_SAMPLE_SIZE from
    // open_.
    const DWORD size = rowBytes * static_cast<DWORD>(m_height);
    Com<IMFMediaBuffer> buffer;
    HRESULT hr = mf().createMemoryBuffer(size, buffer.put());
    if (FAILED(hr))
      fail("MFCreateMemoryBuffer", hr);
    BYTE* dst = nullptr;
    hr = buffer->Lock(&dst, nullptr, nullptr);
    if (FAILED(hr))
      fail("Lock", hr);
    // Rows top to bottom, as the positive default stride of the input type
    // says; a frame of another size is cut or padded with black.
    const int rows = std::min(m_height, frame.height);
    // A 1280-wide frame in a 1920-wide segment copies 5120 bytes per row and zeroes 2560. Each
    // source row starts at frame.stride, and a null frame.data gives an all-black frame.
    const DWORD copy = static_cast<DWORD>(std::max(0, std::min(m_width, frame.width))) * 4;
    for (int y = 0; y < m_height; ++y) {
      BYTE* row = dst + static_cast<std::size_t>(y) * rowBytes;
      if (y < rows && frame.data) {
        std::memcpy(row, frame.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride),
                    copy);
        std::memset(row + copy, 0, rowBytes - copy);
      } else {
        std::memset(row, 0, rowBytes);
      }
    }
    buffer->Unlock();
    // The current length tells the sample how many bytes are valid. Without it the buffer reads as
    // empty.
    buffer->SetCurrentLength(size);
    writeSample_(buffer.get(), m_videoStream, pts100ns, kVideoFrame100ns);
  }

  void writeAudio(const float* samples, std::size_t frames, std::int64_t pts100ns) override {
    // Unlike writeVideo, this silently drops audio when there is no audio stream, when frames is
    // zero, or after finish.
    if (!m_hasAudio || frames == 0 || m_finished)
      return;
    // samples must point to frames * 8 bytes of interleaved float pairs.
    const DWORD size = static_cast<DWORD>(frames) * kAudioBytesPerFrame;
    Com<IMFMediaBuffer> buffer;
    HRESULT hr = mf().createMemoryBuffer(size, buffer.put());
    if (FAILED(hr))
      fail("MFCreateMemoryBuffer", hr);
    BYTE* dst = nullptr;
    hr = buffer->Lock(&dst, nullptr, nullptr);
    if (FAILED(hr))
      fail("Lock", hr);
    std::memcpy(dst, samples, size);
    buffer->Unlock();
    buffer->SetCurrentLength(size);
    const std::int64_t duration =
        static_cast<std::int64_t>(frames) * 10'000'000 / static_cast<std::int64_t>(kAudioRate);
    writeSample_(buffer.get(), m_audioStream, pts100ns, duration);
  }

  bool hasAudio() const override { return m_hasAudio; }

  void finish() override {
    if (m_finished)
      return;
    // The flag is set before Finalize, so a failed Finalize is neither retried by the destructor
    // nor followed by writes.
    m_finished = true;
    const HRESULT hr = m_writer->Finalize();
    if (FAILED(hr))
      fail("Finalize", hr);
  }

private:
  void open_(const std::wstring& url, bool withAudio) {
    Com<IMFAttributes> attrs;
    if (FAILED(mf().createAttributes(attrs.put(), 3)))
      throw std::runtime_error("MFCreateAttributes falhou");
    // Hardware encoders are allowed, low-latency mode is on, and the container is MP4 whatever the
    // file's extension.
    attrs->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, TRUE);
    attrs->SetUINT32(MF_LOW_LATENCY, TRUE);
    attrs->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    if (FAILED(mf().createSinkWriter(url.c_str(), nullptr, attrs.get(), m_writer.put())) || !m_writer.get())
      throw std::runtime_error("MFCreateSinkWriterFromURL falhou");

    // Video: H.264 out, 32-bit RGB in.
    Com<IMFMediaType> out;
    HRESULT hr = mf().createMediaType(out.put());
    if (FAILED(hr))
      fail("MFCreateMediaType", hr);
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    // kbps is clamped to at least 1, so 0 or negative becomes 1000 bits per second.
    out->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(std::max(1, m_format.kbps)) * 1000u);
    out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(out.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(m_width),
                       static_cast<UINT32>(m_height));
    MFSetAttributeRatio(out.get(), MF_MT_FRAME_RATE, 60, 1);
    MFSetAttributeRatio(out.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    // The output type must be added before its input type can be set on the stream index AddStream
    // returns.
    hr = m_writer->AddStream(out.get(), &m_videoStream);
    if (FAILED(hr))
      fail("AddStream", hr);

    Com<IMFMediaType> in;
    hr = mf().createMediaType(in.put());
    if (FAILED(hr))
      fail("MFCreateMediaType", hr);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(in.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(m_width),
                       static_cast<UINT32>(m_height));
    MFSetAttributeRatio(in.get(), MF_MT_FRAME_RATE, 60, 1);
    MFSetAttributeRatio(in.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    // RGB without a stride attribute is bottom-up; a positive stride says
    // the first row in memory is the top one, which is how frames come.
    in->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(m_width * 4));
    in->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    in->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
    // The declared sample size equals the buffer size that writeVideo fills for every frame.
    in->SetUINT32(MF_MT_SAMPLE_SIZE, static_cast<UINT32>(m_width * 4 * m_height));
    hr = m_writer->SetInputMediaType(m_videoStream, in.get(), nullptr);
    if (FAILED(hr))
      fail("SetInputMediaType", hr);

    // Reset here because open_ may run twice on the same object.
    m_hasAudio = false;
    if (withAudio) {
      // AAC 48 kHz stereo out (24,000 bytes/s), 32-bit float in.
      Com<IMFMediaType> aout;
      if (FAILED(mf().createMediaType(aout.put())))
        throw AudioStreamRefused{};
      aout->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      aout->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
      aout->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
      aout->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kAudioRate);
      aout->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
      aout->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000);
      if (FAILED(m_writer->AddStream(aout.get(), &m_audioStream)))
        withAudio = false; // the writer has only the video stream: it goes on as it is
    }
    if (withAudio) {
      Com<IMFMediaType> ain;
      if (FAILED(mf().createMediaType(ain.put())))
        throw AudioStreamRefused{};
      ain->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      ain->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
      ain->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32);
      ain->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kAudioRate);
      ain->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
      ain->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, kAudioBytesPerFrame);
      ain->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAudioRate * kAudioBytesPerFrame);
      ain->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
      // At this point the writer already has an audio stream it can't feed. Throwing makes the
      // constructor build a new writer without it.
      if (FAILED(m_writer->SetInputMediaType(m_audioStream, ain.get(), nullptr)))
        throw AudioStreamRefused{};
      m_hasAudio = true;
    }

    hr = m_writer->BeginWriting();
    if (FAILED(hr)) {
      // Only a setup that included audio is retried. Without audio, the failure is final.
      if (withAudio)
        throw AudioStreamRefused{}; // tried once more without sound
      fail("BeginWriting", hr);
    }
  }

  void writeSample_(IMFMediaBuffer* buffer, DWORD stream, std::int64_t pts100ns, std::int64_t duration100ns) {
    Com<IMFSample> sample;
    HRESULT hr = mf().createSample(sample.put());
    if (FAILED(hr))
      fail("MFCreateSample", hr);
    sample->AddBuffer(buffer);
    // Time and duration are in 100-ns ticks. The writer orders samples on each stream by these
    // times.
    sample->SetSampleTime(pts100ns);
    sample->SetSampleDuration(duration100ns);
    hr = m_writer->WriteSample(stream, sample.get());
    if (FAILED(hr))
      fail("WriteSample", hr);
  }

  ComApartment m_apartment; // first: outlives Media Foundation and the writer
  MfStarted m_mf;
  SegmentFormat m_format;
  int m_width = 0;
  int m_height = 0;
  // Declared after m_mf, so it is released before MFShutdown runs in the reverse-order
  // destruction.
  Com<IMFSinkWriter> m_writer;
  DWORD m_videoStream = 0;
  DWORD m_audioStream = 0;
  bool m_hasAudio = false;
  bool m_finished = false;
};

} // namespace

std::unique_ptr<SegmentWriter> openSegmentWriter(const std::string& path, const SegmentFormat& format) {
  // Any failure to open, including missing Media Foundation or a refused video stream, propagates
  // as an exception from the constructor.
  return std::make_unique<MfSegmentWriter>(path, format);
}

// Returns nothing when an H.264 encoder is registered, and otherwise a message saying what is
// missing.
std::optional<std::string> segmentEncoderUnavailableReason() {
  if (!mf().ok())
    return std::string(kNoMediaFoundation);
  ComApartment apartment;
  MfStarted started;
  if (FAILED(started.result()))
    return std::string(kNoMediaFoundation);
  // Only the output type is constrained, so any encoder that produces H.264 qualifies, software or
  // hardware.
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  const HRESULT hr = mf().enumTransforms(MFT_CATEGORY_VIDEO_ENCODER,
                                         MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT |
                                             MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                                         nullptr, &output, &found, &count);
  // Each activation object is released, and the array is freed with CoTaskMemFree. That call is a
  // no-op when the array is null.
  for (UINT32 i = 0; found && i < count; ++i)
    found[i]->Release();
  ::CoTaskMemFree(found);
  // A failed enumeration and an empty one are reported the same way, as no H.264 encoder
  // installed.
  if (FAILED(hr) || count == 0)
    return std::string("nenhum codificador de vídeo H.264 está instalado neste Windows");
  return std::nullopt;
}

} // namespace tw::os
