#pragma once
// One MP4 segment of the replay buffer: H.264 video at the capture's size,
// 60 frames per second time base, the given average bitrate, and optionally
// AAC stereo 48 kHz sound. Windows: a Media Foundation sink writer (hardware
// transforms allowed, low latency). Linux: FFmpeg's libavformat/libavcodec
// (libx264, FFmpeg's AAC encoder).
#include "windowcapture.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tw::os {

struct SegmentFormat {
  int width = 0;  // even
  int height = 0; // even
  int kbps = 8000;
  bool audio = true;
};

class SegmentWriter {
public:
  virtual ~SegmentWriter() = default; // finishes the file when finish() was not called
  // Encodes one frame stamped at pts100ns (100-ns units from the segment's
  // start, increasing). Throws std::runtime_error on an encoder failure.
  virtual void writeVideo(const CapturedFrame& frame, std::int64_t pts100ns) = 0;
  // Encodes interleaved stereo float frames starting at pts100ns. Ignored
  // when the segment has no audio stream.
  virtual void writeAudio(const float* samples, std::size_t frames, std::int64_t pts100ns) = 0;
  // False when audio was asked for but its stream could not be added (the
  // segment then records without sound).
  virtual bool hasAudio() const = 0;
  // Flushes the encoders and writes the file's index; the file is a
  // complete MP4 afterwards. Throws std::runtime_error on failure.
  virtual void finish() = 0;
};

// Creates (truncating) the segment file and its streams. Throws
// std::runtime_error with the failing step's text, e.g.
// "SetInputMediaType (hr=0x80070057)" on Windows.
std::unique_ptr<SegmentWriter> openSegmentWriter(const std::string& path, const SegmentFormat& format);

// Why this system cannot encode H.264 into MP4 (Portuguese), or nothing.
std::optional<std::string> segmentEncoderUnavailableReason();

} // namespace tw::os
