#include "tidewell/os/clipfile.h"

#include "tidewell/os/audiocapture.h"

#include "tidewell/os/win/annexb.h"
#include "tidewell/os/win/comsupport.h"
#include "tidewell/os/win/mediafoundation.h"
#include "tidewell/os/win/wide.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

// The sink writer only multiplexes here: each stream's input type is its
// output type, and converters are disabled, so the packets reach the MP4
// as the encoder (win/streamencoder.cpp) made them. The layout's blobs are
// that encoder's: videoConfig is the H.264 sequence header (SPS and PPS in
// Annex B form), audioConfig the AAC type's MF_MT_USER_DATA (the
// HEAACWAVEINFO tail followed by the AudioSpecificConfig).

namespace tw::os {

namespace {

using win::Com;
using win::ComApartment;
using win::kNoMediaFoundation;
using win::mf;
using win::MfStarted;
using win::parameterSets;

// The user's reason for a failed step: the file system's conditions in
// words, anything else as the step and its code.
std::string reasonFor(const char* step, HRESULT hr) {
  switch (static_cast<ULONG>(hr)) {
  case static_cast<ULONG>(E_ACCESSDENIED):
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)):
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT)): return "sem permissão de escrita";
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_DISK_FULL)):
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)): return "disco cheio";
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)):
  case static_cast<ULONG>(HRESULT_FROM_WIN32(ERROR_INVALID_DRIVE)): return "a pasta não existe";
  default: break;
  }
  return win::mfStepError(step, hr);
}

[[noreturn]] void fail(const char* step, HRESULT hr) {
  throw std::runtime_error(reasonFor(step, hr));
}

void check(const char* step, HRESULT hr) {
  if (FAILED(hr))
    fail(step, hr);
}

constexpr std::int64_t kVideoFrame100ns = 10'000'000 / 60;
constexpr UINT32 kAacBytesPerSecond = 24000;
constexpr UINT32 kAacProfileLevel = 0x29; // AAC LC, as the encoder's default

// The file being written: removed again unless it was completed.
class PartialFile {
public:
  explicit PartialFile(std::wstring path) : m_path(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!m_kept)
      ::DeleteFileW(m_path.c_str());
  }
  void keep() { m_kept = true; }

private:
  std::wstring m_path;
  bool m_kept = false;
};

class ClipWriter {
public:
  ClipWriter(const std::wstring& url, const StreamLayout& layout,
             const std::vector<std::uint8_t>& videoConfig) {
    check("MFStartup", m_mf.result());
    Com<IMFAttributes> attrs;
    check("MFCreateAttributes", mf().createAttributes(attrs.put(), 3));
    attrs->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    attrs->SetUINT32(MF_SINK_WRITER_DISABLE_THROTTLING, TRUE);
    attrs->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, TRUE);
    check("MFCreateSinkWriterFromURL",
          mf().createSinkWriter(url.c_str(), nullptr, attrs.get(), m_writer.put()));
    if (!m_writer)
      fail("MFCreateSinkWriterFromURL", E_POINTER);

    Com<IMFMediaType> video;
    check("MFCreateMediaType", mf().createMediaType(video.put()));
    video->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    video->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    video->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(std::max(1, layout.kbps)) * 1000u);
    video->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(video.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(layout.width),
                       static_cast<UINT32>(layout.height));
    MFSetAttributeRatio(video.get(), MF_MT_FRAME_RATE, 60, 1);
    MFSetAttributeRatio(video.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (!videoConfig.empty())
      video->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, videoConfig.data(), static_cast<UINT32>(videoConfig.size()));
    check("AddStream", m_writer->AddStream(video.get(), &m_videoStream));
    check("SetInputMediaType", m_writer->SetInputMediaType(m_videoStream, video.get(), nullptr));

    m_hasAudio = layout.audio && !layout.audioConfig.empty();
    if (m_hasAudio) {
      Com<IMFMediaType> audio;
      check("MFCreateMediaType", mf().createMediaType(audio.put()));
      audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      audio->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
      audio->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
      audio->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kAudioRate);
      audio->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, kAudioChannels);
      audio->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBytesPerSecond);
      audio->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1);
      audio->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
      audio->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, kAacProfileLevel);
      audio->SetBlob(MF_MT_USER_DATA, layout.audioConfig.data(),
                     static_cast<UINT32>(layout.audioConfig.size()));
      check("AddStream", m_writer->AddStream(audio.get(), &m_audioStream));
      check("SetInputMediaType", m_writer->SetInputMediaType(m_audioStream, audio.get(), nullptr));
    }
    check("BeginWriting", m_writer->BeginWriting());
  }

  ~ClipWriter() { m_writer.reset(); } // before MFShutdown

  bool hasAudio() const { return m_hasAudio; }

  void write(const EncodedPacket& p, std::int64_t time, bool cleanPoint) {
    const DWORD size = static_cast<DWORD>(p.data.size());
    Com<IMFMediaBuffer> buffer;
    check("MFCreateMemoryBuffer", mf().createMemoryBuffer(std::max<DWORD>(size, 1), buffer.put()));
    BYTE* dst = nullptr;
    check("Lock", buffer->Lock(&dst, nullptr, nullptr));
    if (size)
      std::memcpy(dst, p.data.data(), size);
    buffer->Unlock();
    buffer->SetCurrentLength(size);
    Com<IMFSample> sample;
    check("MFCreateSample", mf().createSample(sample.put()));
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(time);
    const bool video = p.stream == EncodedPacket::Stream::Video;
    sample->SetSampleDuration(p.duration > 0 ? p.duration : video ? kVideoFrame100ns : 0);
    if (cleanPoint)
      sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
    check("WriteSample", m_writer->WriteSample(video ? m_videoStream : m_audioStream, sample.get()));
  }

  void finalize() { check("Finalize", m_writer->Finalize()); }

private:
  MfStarted m_mf;
  Com<IMFSinkWriter> m_writer;
  DWORD m_videoStream = 0;
  DWORD m_audioStream = 0;
  bool m_hasAudio = false;
};

// Refuses a destination the file system would refuse, with its reason, so
// that the sink writer's own failures are about the media.
void checkDestination(const std::wstring& path) {
  const HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
      err = ERROR_PATH_NOT_FOUND; // only the folder can be missing for a new file
    fail("CreateFileW", HRESULT_FROM_WIN32(err));
  }
  ::CloseHandle(h);
}

} // namespace

void writeClipFile(const std::string& path, const StreamLayout& layout, PacketSource& packets) {
  // Up to the first picture: sound before it is left out.
  EncodedPacket first;
  bool found = false;
  while (packets.next(first)) {
    if (first.stream == EncodedPacket::Stream::Video && first.key) {
      found = true;
      break;
    }
  }
  if (!found)
    throw std::runtime_error("nenhum quadro para gravar");

  const std::wstring url = win::widen(path);
  checkDestination(url);
  PartialFile partial(url);
  if (!mf().ok() || !mf().createSinkWriter)
    throw std::runtime_error(kNoMediaFoundation);

  ComApartment apartment; // first: outlives Media Foundation and the writer
  // The parameter sets the first key frame carries describe the clip's
  // pictures for sure; the layout's are the fallback.
  std::vector<std::uint8_t> videoConfig = parameterSets(first.data);
  if (videoConfig.empty())
    videoConfig = layout.videoConfig;
  {
    ClipWriter writer(url, layout, videoConfig);
    // The clip's clock starts at the first picture; with no B-frames the
    // decode order is the presentation order, so pts is the sample time.
    const std::int64_t zero = first.pts;
    writer.write(first, 0, true);
    EncodedPacket p;
    while (packets.next(p)) {
      const std::int64_t t = p.pts - zero;
      if (p.stream == EncodedPacket::Stream::Audio) {
        if (t < 0 || !writer.hasAudio())
          continue;
        writer.write(p, t, true); // every AAC frame stands alone
      } else {
        if (t < 0)
          continue;
        writer.write(p, t, p.key);
      }
    }
    writer.finalize();
  }
  partial.keep();
}

} // namespace tw::os
