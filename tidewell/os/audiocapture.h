#pragma once
// The game's own sound, for the replay buffer: 48 kHz stereo float samples.
// Windows: process-loopback capture of the game's process tree. Linux: the
// game's playback streams on the PulseAudio/PipeWire server (recorded with a
// monitor stream per sink input of the game's process); the default
// output's monitor when the game has no stream of its own yet.
#include <cstdint>
#include <memory>
#include <vector>

namespace tw::os {

class AudioCapture {
public:
  virtual ~AudioCapture() = default;
  // Appends every sample captured since the last call (interleaved L,R
  // floats) to `samples` and returns the number of frames appended; for a
  // non-empty read, firstSampleNs is the steady-clock time (ns) at which
  // the first appended frame was played. Never waits.
  virtual std::size_t read(std::vector<float>& samples, std::int64_t& firstSampleNs) = 0;
};

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;

// Starts capturing the process's sound. Throws std::runtime_error with a
// Portuguese text when the sound system cannot be reached.
std::unique_ptr<AudioCapture> openGameAudio(std::uint32_t pid);

} // namespace tw::os
