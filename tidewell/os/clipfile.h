#pragma once
// One MP4 file from encoded packets (streamencoder.h), without encoding
// again: the replay buffer's clips. Windows: Media Foundation's sink writer
// passing the samples through. Linux: FFmpeg's libavformat.
#include "streamencoder.h"
#include <string>

namespace tw::os {

// Where the packets of a clip come from, oldest first: the first is a video
// key frame; sound and video are interleaved roughly in time.
class PacketSource {
public:
  virtual ~PacketSource() = default;
  // The next packet, or false at the end. Throws std::runtime_error when
  // the stored packet cannot be read.
  virtual bool next(EncodedPacket& packet) = 0;
};

// Writes the packets into a new MP4 at `path` (an existing file is
// replaced), times moved so the clip starts at zero. Sound from before the
// first picture is left out. Throws std::runtime_error with a Portuguese
// reason (e.g. "sem permissão de escrita", "disco cheio") on failure and
// removes what it wrote.
void writeClipFile(const std::string& path, const StreamLayout& layout, PacketSource& packets);

} // namespace tw::os
