#pragma once
// The replay buffer's encoder: the game's frames into H.264 (60 frames per
// second time base, the given average bitrate, a key frame every 2 s) and
// its sound into AAC stereo 48 kHz, as a stream of encoded packets handed
// to a sink; the recorder keeps them in its rolling store and a save muxes
// some of them into one MP4 (clipfile.h) without encoding again.
// Windows: Media Foundation's encoder transforms (hardware where there is
// one). Linux: FFmpeg's libavcodec (libx264, FFmpeg's AAC encoder).
#include "windowcapture.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::os {

struct EncoderFormat {
  int width = 0;  // even
  int height = 0; // even
  int kbps = 8000;
  bool audio = true;
};

// One encoded access unit. Times are in 100-ns units on the recording's own
// clock (the pts the frames and sound were given).
struct EncodedPacket {
  enum class Stream : std::uint8_t { Video = 0, Audio = 1 };
  Stream stream = Stream::Video;
  bool key = false; // a video key frame (every sound packet stands alone)
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::vector<std::uint8_t> data; // as the platform's encoder emits it
};

// What a clip file needs besides the packets: the streams' formats. The
// configuration blobs are the platform encoder's own (H.264 parameter sets,
// AAC AudioSpecificConfig); only the same platform's clip writer reads them.
struct StreamLayout {
  int width = 0;
  int height = 0;
  int kbps = 0;
  bool audio = false;
  std::vector<std::uint8_t> videoConfig;
  std::vector<std::uint8_t> audioConfig;
};

using PacketSink = std::function<void(EncodedPacket&&)>;

class StreamEncoder {
public:
  virtual ~StreamEncoder() = default;
  // Encodes one frame stamped at pts100ns (increasing). Packets go to the
  // sink as the encoder produces them, on this thread. Throws
  // std::runtime_error on an encoder failure.
  virtual void writeVideo(const CapturedFrame& frame, std::int64_t pts100ns) = 0;
  // Encodes interleaved stereo float frames starting at pts100ns. Ignored
  // when there is no sound stream.
  virtual void writeAudio(const float* samples, std::size_t frames, std::int64_t pts100ns) = 0;
  // False when sound was asked for but its encoder could not be opened (the
  // recording then goes on without sound).
  virtual bool hasAudio() const = 0;
  // The streams' formats; complete once open returned.
  virtual const StreamLayout& layout() const = 0;
  // Hands out every packet still inside the encoders; nothing may be
  // written afterwards. Throws std::runtime_error on failure.
  virtual void finish() = 0;
};

// Opens the encoders. Throws std::runtime_error with the failing step's
// text, e.g. "SetInputType (hr=0x80070057)" on Windows.
std::unique_ptr<StreamEncoder> openStreamEncoder(const EncoderFormat& format, PacketSink sink);

// Why this system cannot encode H.264 (Portuguese), or nothing.
std::optional<std::string> streamEncoderUnavailableReason();

} // namespace tw::os
