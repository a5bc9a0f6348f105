// The Linux encoder and clip writer (FFmpeg): synthetic BGRA frames of
// known colours and a 1 kHz tone are encoded into packets, the packets
// written into an MP4 without encoding again, and the file read back with
// FFmpeg's own demuxer and decoders.
#include "../harness.h"
#include "framepalette.h"
#include "mp4probe.h"
#include "tempdir.h"
#include "tidewell/os/clipfile.h"
#include "tidewell/os/streamencoder.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tw::ostest;
using tw::os::CapturedFrame;
using tw::os::EncodedPacket;
using tw::os::EncoderFormat;

namespace {

constexpr std::int64_t kTick = 10'000'000; // 100-ns units per second

// A solid BGRA picture with rows padded past the width (as captures are).
struct Picture {
  int width, height, stride;
  std::vector<std::uint8_t> pixels;
  Picture(int w, int h)
      : width(w), height(h), stride(w * 4 + 64), pixels(static_cast<std::size_t>(stride) * h) {}
  void fill(const PaletteColour& c) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + x * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 0xff;
      }
  }
  CapturedFrame frame() const { return CapturedFrame{pixels.data(), width, height, stride, 0}; }
};

struct VectorSource final : tw::os::PacketSource {
  const std::vector<EncodedPacket>& packets;
  std::size_t at = 0;
  explicit VectorSource(const std::vector<EncodedPacket>& p) : packets(p) {}
  bool next(EncodedPacket& out) override {
    if (at >= packets.size())
      return false;
    out = packets[at++];
    return true;
  }
};

// The encoder with its packets kept in memory; finish() writes them all
// into one clip.
class Encoded {
public:
  Encoded(std::string path, const EncoderFormat& format)
      : m_path(std::move(path)), m_encoder(tw::os::openStreamEncoder(format, [this](EncodedPacket&& p) {
          packets.push_back(std::move(p));
        })) {}
  void writeVideo(const CapturedFrame& f, std::int64_t pts) { m_encoder->writeVideo(f, pts); }
  void writeAudio(const float* s, std::size_t n, std::int64_t pts) { m_encoder->writeAudio(s, n, pts); }
  bool hasAudio() const { return m_encoder->hasAudio(); }
  const tw::os::StreamLayout& layout() const { return m_encoder->layout(); }
  void finish() {
    m_encoder->finish();
    VectorSource source(packets);
    tw::os::writeClipFile(m_path, m_encoder->layout(), source);
  }
  std::vector<EncodedPacket> packets;

private:
  std::string m_path;
  std::unique_ptr<tw::os::StreamEncoder> m_encoder;
};

std::unique_ptr<Encoded> encoder(const std::string& path, const EncoderFormat& format) {
  return std::make_unique<Encoded>(path, format);
}

// Interleaved stereo 1 kHz sine at amplitude 0.5, continuing at sample `from`.
std::vector<float> tone(std::int64_t from, std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(from + static_cast<std::int64_t>(i)) / 48000.0;
    out[2 * i] = out[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * t));
  }
  return out;
}

std::int64_t samplesToTicks(std::int64_t samples) {
  return samples * kTick / 48000;
}

int nearest(const ProbedFrame& f) {
  return nearestPaletteIndex(f.r, f.g, f.b);
}

std::string describe(const Mp4Probe& p) {
  return "error='" + p.error + "' duration=" + std::to_string(p.durationSecs) +
         " frames=" + std::to_string(p.frames.size()) + " video=" + std::to_string(p.videoStreams) +
         " audio=" + std::to_string(p.audioStreams);
}

// Writes `seconds` of video at 60 frames/s, one palette colour per second
// (palette[s % 8]), and when `withTone` the tone in blocks of 441 frames (not
// a multiple of the encoder's 1024).
void writeColourSeconds(Encoded& w, Picture& pic, int seconds, bool withTone) {
  std::int64_t audioAt = 0;
  for (int i = 0; i < seconds * 60; ++i) {
    if (i % 60 == 0)
      pic.fill(kFramePalette[static_cast<std::size_t>((i / 60) % 8)]);
    const std::int64_t pts = static_cast<std::int64_t>(i) * kTick / 60;
    w.writeVideo(pic.frame(), pts);
    if (withTone) {
      // Sound up to the end of this frame.
      const std::int64_t until = static_cast<std::int64_t>(i + 1) * 48000 / 60;
      while (audioAt + 441 <= until) {
        const auto s = tone(audioAt, 441);
        w.writeAudio(s.data(), 441, samplesToTicks(audioAt));
        audioAt += 441;
      }
    }
  }
}

} // namespace

TEST_CASE("a clip holds H.264 and AAC at the frame size, as long as written, with its colours and tone") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/seg.mp4";
  Picture pic(640, 360);
  {
    auto w = encoder(path, EncoderFormat{640, 360, 4000, true});
    CHECK(w->hasAudio());
    writeColourSeconds(*w, pic, 3, true);
    w->finish();
  }
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  CHECK_EQ(p.videoStreams, 1);
  CHECK_EQ(p.audioStreams, 1);
  CHECK_EQ(p.videoCodec, std::string("h264"));
  CHECK_EQ(p.audioCodec, std::string("aac"));
  CHECK_EQ(p.width, 640);
  CHECK_EQ(p.height, 360);
  CHECK_EQ(p.frames.size(), std::size_t(180));
  // 180 frames of 1/60 s; the container's duration within two frames.
  CHECK(std::abs(p.videoSecs() - 3.0) <= 2.0 / 60);
  if (std::abs(p.durationSecs - 3.0) > 2.0 / 60)
    throw Failure{"duration " + std::to_string(p.durationSecs)};
  // Red, green, blue: first frame, middle of the second second, last frame.
  CHECK_EQ(nearest(p.frames.front()), 0);
  CHECK_EQ(nearest(p.frames[90]), 1);
  CHECK_EQ(nearest(p.frames.back()), 2);
  for (std::size_t i = 1; i < p.frames.size(); ++i)
    CHECK(p.frames[i].seconds > p.frames[i - 1].seconds);
  // Each second starts exactly at its colour change.
  CHECK(std::abs(p.frames[60].seconds - 1.0) < 0.5 / 60);
  CHECK_EQ(nearest(p.frames[59]), 0);
  CHECK_EQ(nearest(p.frames[60]), 1);

  CHECK_EQ(p.sampleRate, 48000);
  CHECK_EQ(p.channels, 2);
  // 3 s of sound written (144000 frames), give or take the encoder's frame.
  if (std::abs(p.audioSamples - 144000) > 2048)
    throw Failure{"audio samples " + std::to_string(p.audioSamples)};
  // A 0.5-amplitude sine has an RMS of 0.354.
  if (std::abs(p.audioRms - 0.3536) > 0.05 || p.toneShare < 0.8)
    throw Failure{"rms " + std::to_string(p.audioRms) + " tone share " + std::to_string(p.toneShare)};
}

TEST_CASE("a clip without sound has only a video track, and sound written to its encoder is ignored") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/seg.mp4";
  Picture pic(320, 240);
  {
    auto w = encoder(path, EncoderFormat{320, 240, 1500, false});
    CHECK(!w->hasAudio());
    writeColourSeconds(*w, pic, 2, true);
    w->finish();
  }
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  CHECK_EQ(p.videoStreams, 1);
  CHECK_EQ(p.audioStreams, 0);
  CHECK_EQ(p.frames.size(), std::size_t(120));
  CHECK_EQ(nearest(p.frames.front()), 0);
  CHECK_EQ(nearest(p.frames.back()), 1);
}

TEST_CASE("a clip that cannot be written says why and leaves no file; an odd size is refused") {
  TempDir dir("tw-clipfile");
  Picture pic(320, 240);
  pic.fill(kFramePalette[1]);
  auto w = encoder(dir.str() + "/unused.mp4", EncoderFormat{320, 240, 2000, true});
  for (int i = 0; i < 30; ++i)
    w->writeVideo(pic.frame(), static_cast<std::int64_t>(i) * kTick / 60);
  auto wrote = [&](const std::string& path) -> std::string {
    VectorSource source(w->packets);
    try {
      tw::os::writeClipFile(path, tw::os::StreamLayout{320, 240, 2000, false, {}, {}}, source);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return {};
  };
  CHECK(!w->packets.empty());
  CHECK_EQ(wrote(dir.str() + "/no-such-folder/clip.mp4"), std::string("a pasta não existe"));
  // A folder where the file should be.
  const std::string isDir = dir.str() + "/taken.mp4";
  std::filesystem::create_directory(isDir);
  CHECK(!wrote(isDir).empty());
  CHECK(std::filesystem::is_directory(isDir));
  // A folder the user cannot write to (root writes everywhere: skipped then).
  if (::geteuid() != 0) {
    const std::string locked = dir.str() + "/locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    CHECK_EQ(wrote(locked + "/clip.mp4"), std::string("sem permissão de escrita"));
  }
  // Packets without a key frame make no clip.
  std::vector<EncodedPacket> none;
  VectorSource empty(none);
  try {
    tw::os::writeClipFile(dir.str() + "/empty.mp4", tw::os::StreamLayout{320, 240, 2000, false, {}, {}},
                          empty);
    throw Failure{"a clip without pictures was written"};
  } catch (const std::runtime_error& e) {
    CHECK_EQ(std::string(e.what()), std::string("nenhum quadro para gravar"));
  }
  CHECK(!std::filesystem::exists(dir.str() + "/empty.mp4"));
  try {
    encoder(dir.str() + "/odd.mp4", EncoderFormat{321, 240, 2000, false});
    throw Failure{"no exception for an odd width"};
  } catch (const std::runtime_error& e) {
    CHECK_EQ(std::string(e.what()), std::string("tamanho de vídeo inválido para H.264"));
  }
}

TEST_CASE("a clip cut from the middle of the stream starts at zero on a key frame, its sound in step") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/cut.mp4";
  Picture pic(320, 240);
  auto w = encoder(path, EncoderFormat{320, 240, 2000, true});
  writeColourSeconds(*w, pic, 5, true);
  w->finish();
  // From the key frame at 2 s (one every 2 s) on.
  std::size_t from = 0;
  for (std::size_t i = 0; i < w->packets.size(); ++i)
    if (w->packets[i].key && w->packets[i].pts >= 2 * kTick) {
      from = i;
      break;
    }
  CHECK(from > 0);
  CHECK_EQ(w->packets[from].pts, 2 * kTick);
  std::vector<EncodedPacket> tail(w->packets.begin() + static_cast<std::ptrdiff_t>(from), w->packets.end());
  VectorSource source(tail);
  tw::os::writeClipFile(path, w->layout(), source);
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  // Seconds 2, 3 and 4: blue, white, black, 180 frames from time zero.
  CHECK_EQ(p.frames.size(), std::size_t(180));
  CHECK(std::abs(p.frames.front().seconds) < 0.5 / 60);
  CHECK_EQ(nearest(p.frames.front()), 2);
  CHECK_EQ(nearest(p.frames[60]), 3);
  CHECK_EQ(nearest(p.frames.back()), 4);
  CHECK_EQ(p.audioStreams, 1);
  if (std::abs(p.audioSamples - 3 * 48000) > 2048)
    throw Failure{"audio samples " + std::to_string(p.audioSamples)};
  if (std::abs(p.audioRms - 0.3536) > 0.05)
    throw Failure{"rms " + std::to_string(p.audioRms)};
}

TEST_CASE("repeated and backward timestamps are dropped or moved on, and the file stays valid") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/seg.mp4";
  Picture pic(320, 240);
  pic.fill(kFramePalette[3]);
  // Ticks of 1/60 s, with repeats, a step back and frames closer than a tick.
  const std::vector<double> at = {0, 0, 1, 2, 2, 2, 1, 3, 3.4, 3.8, 4.1, 0, 5, 6, 6, 7, 8, 9, 10, 10};
  {
    auto w = encoder(path, EncoderFormat{320, 240, 2000, false});
    for (double tick : at)
      w->writeVideo(pic.frame(), static_cast<std::int64_t>(tick * kTick / 60));
    pic.fill(kFramePalette[5]);
    w->writeVideo(pic.frame(), 11 * kTick / 60);
    w->finish();
  }
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  CHECK(p.frames.size() >= 12);
  CHECK(p.frames.size() <= 14);
  for (std::size_t i = 1; i < p.frames.size(); ++i)
    CHECK(p.frames[i].seconds > p.frames[i - 1].seconds);
  CHECK_EQ(nearest(p.frames.front()), 3);
  CHECK_EQ(nearest(p.frames.back()), 5);
  // A frame moved on stays within one tick of its own time.
  CHECK(std::abs(p.frames.back().seconds - 11.0 / 60) < 1.5 / 60);
}

TEST_CASE("sound gaps are filled with silence and sound from before the start is dropped") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/seg.mp4";
  Picture pic(320, 240);
  {
    auto w = encoder(path, EncoderFormat{320, 240, 2000, true});
    CHECK(w->hasAudio());
    pic.fill(kFramePalette[0]);
    // 0.5 s of tone of which the first 0.25 s lie before the recording.
    auto early = tone(0, 24000);
    w->writeAudio(early.data(), 24000, -samplesToTicks(12000));
    // Tone from 1.0 s to 2.0 s: the gap in between becomes silence.
    auto late = tone(48000, 48000);
    w->writeAudio(late.data(), 48000, kTick);
    for (int i = 0; i < 120; ++i)
      w->writeVideo(pic.frame(), static_cast<std::int64_t>(i) * kTick / 60);
    // 18 s without sound (a server that stops sending while nothing plays),
    // then 0.5 s of tone again.
    auto again = tone(20 * 48000, 24000);
    w->writeAudio(again.data(), 24000, 20 * kTick);
    w->writeVideo(pic.frame(), 20 * kTick + kTick / 2);
    w->finish();
  }
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  CHECK_EQ(p.audioStreams, 1);
  // 0.25 s + 0.75 s of silence + 1 s + 18 s of silence + 0.5 s = 20.5 s:
  // the track stays continuous.
  if (std::abs(p.audioSamples - 984000) > 2048)
    throw Failure{"audio samples " + std::to_string(p.audioSamples)};
  // 1.75 s of tone in 20.5 s: RMS of the whole = 0.354 * sqrt(1.75 / 20.5).
  const double expected = 0.3536 * std::sqrt(1.75 / 20.5);
  if (std::abs(p.audioRms - expected) > 0.015)
    throw Failure{"rms " + std::to_string(p.audioRms) + " expected " + std::to_string(expected)};
}

TEST_CASE("frames of another size are scaled into the encoder's size") {
  TempDir dir("tw-clipfile");
  const std::string path = dir.str() + "/seg.mp4";
  Picture small(160, 90);
  small.fill(kFramePalette[6]);
  {
    auto w = encoder(path, EncoderFormat{320, 180, 2000, true});
    for (int i = 0; i < 30; ++i)
      w->writeVideo(small.frame(), static_cast<std::int64_t>(i) * kTick / 60);
    w->finish();
  }
  const Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{describe(p)};
  CHECK_EQ(p.width, 320);
  CHECK_EQ(p.height, 180);
  CHECK_EQ(p.frames.size(), std::size_t(30));
  CHECK_EQ(nearest(p.frames.back()), 6);
}

TEST_CASE("the encoders this system needs are found") {
  const auto why = tw::os::streamEncoderUnavailableReason();
  if (why)
    throw Failure{"unavailable: " + *why};
}

TEST_MAIN()
