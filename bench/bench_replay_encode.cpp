// How many frames per second the replay buffer's Linux encoder takes into
// its rolling store (BGRA in, H.264 packets on disk, at 8000 kbit/s), at
// 1920x1080 and 1280x720, from a picture that moves every frame. The game's
// capture delivers up to 60 frames/s, so 60 is the rate to keep. Then how
// long a save of 30 s takes (muxing the stored packets into one MP4).
//
// Beside it, the same conversion and libx264 without the store, for
// several presets (with and without the zero-latency tuning): what the
// encoder's choice of preset costs and what the others would.
#include "tidewell/os/clipfile.h"
#include "tidewell/os/replaystore.h"
#include "tidewell/os/streamencoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kTick = 10'000'000;
constexpr int kKbps = 8000;

const char* const kPresets[] = {"ultrafast", "superfast", "veryfast"};

// A texture twice as wide as the frame: smooth gradients, blocks and some
// fine detail. Each frame is a window into it moved a few pixels on, so
// nothing stands still and every frame costs what a panning camera does.
class MovingPicture {
public:
  MovingPicture(int width, int height) : m_width(width), m_height(height), m_stride(width * 2 * 4) {
    m_pixels.resize(static_cast<std::size_t>(m_stride) * height);
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width * 2; ++x) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = m_pixels.data() + static_cast<std::size_t>(y) * m_stride + x * 4;
        const bool block = ((x / 96) + (y / 64)) % 3 == 0;
        p[0] = static_cast<std::uint8_t>(block ? 40 : (x * 255) / (width * 2));
        p[1] = static_cast<std::uint8_t>(block ? 200 : (y * 255) / height);
        p[2] = static_cast<std::uint8_t>(((x + y) & 0xff) ^ ((seed >> 24) & 0x1f));
        p[3] = 0xff;
      }
  }
  tw::os::CapturedFrame frame(std::int64_t index) const {
    const int offset = static_cast<int>((index * 6) % m_width);
    return tw::os::CapturedFrame{m_pixels.data() + offset * 4, m_width, m_height, m_stride, 0};
  }

private:
  int m_width, m_height, m_stride;
  std::vector<std::uint8_t> m_pixels;
};

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"width", "height"});
  b->Args({1920, 1080});
  b->Args({1280, 720});
}

// A folder of the benchmark's own for the store.
struct StoreFolder {
  std::filesystem::path path;
  explicit StoreFolder(const std::string& tag)
      : path(std::filesystem::temp_directory_path() / ("tw-bench-replay-" + tag)) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~StoreFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_EncoderIntoStore(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const MovingPicture picture(width, height);
  const StoreFolder folder(std::to_string(width));
  tw::os::ReplayStore store(folder.path.string(), 30 * kTick);
  auto encoder = tw::os::openStreamEncoder(tw::os::EncoderFormat{width, height, kKbps, false},
                                           [&](tw::os::EncodedPacket&& p) { store.add(p); });
  std::int64_t i = 0;
  for (auto _ : state) {
    encoder->writeVideo(picture.frame(i), i * kTick / 60);
    ++i;
  }
  encoder->finish();
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  state.counters["MB stored"] = static_cast<double>(store.bytes()) / 1e6;
}
BENCHMARK(BM_EncoderIntoStore)->Apply(sizes)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

// A save of the last 30 s at 1920x1080: the stored packets muxed into one
// MP4 (the encoding itself is not timed).
void BM_SaveClip30s(benchmark::State& state) {
  const MovingPicture picture(1920, 1080);
  const StoreFolder folder("save");
  tw::os::ReplayStore store(folder.path.string(), 30 * kTick);
  auto encoder = tw::os::openStreamEncoder(tw::os::EncoderFormat{1920, 1080, kKbps, false},
                                           [&](tw::os::EncodedPacket&& p) { store.add(p); });
  for (std::int64_t i = 0; i < 32 * 60; ++i)
    encoder->writeVideo(picture.frame(i), i * kTick / 60);
  encoder->finish();
  const std::string clip = (folder.path / "clip.mp4").string();
  for (auto _ : state) {
    auto packets = store.snapshot(30 * kTick);
    tw::os::writeClipFile(clip, encoder->layout(), *packets);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(clip)) / 1e6;
}
BENCHMARK(BM_SaveClip30s)->UseRealTime()->Unit(benchmark::kMillisecond);

// The encoder's work without the store: BGRA -> yuv420p, then libx264 with
// the given preset (range 2) and tuning (range 3: 1 = zerolatency).
void BM_X264Preset(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const char* preset = kPresets[state.range(2)];
  const bool zeroLatency = state.range(3) != 0;
  state.SetLabel(std::string(preset) + (zeroLatency ? " zerolatency" : ""));
  const MovingPicture picture(width, height);

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    state.SkipWithError("libx264 is not available");
    return;
  }
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 60};
  enc->framerate = AVRational{60, 1};
  enc->bit_rate = kKbps * 1000LL;
  enc->gop_size = 120;
  av_opt_set(enc->priv_data, "preset", preset, 0);
  if (zeroLatency)
    av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(enc, codec, nullptr) < 0) {
    avcodec_free_context(&enc);
    state.SkipWithError("cannot open libx264");
    return;
  }
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0)
      av_packet_unref(pkt);
  };

  std::int64_t i = 0;
  for (auto _ : state) {
    av_frame_make_writable(frame);
    const tw::os::CapturedFrame f = picture.frame(i);
    const std::uint8_t* src[1] = {f.data};
    const int srcStride[1] = {f.stride};
    sws_scale(sws, src, srcStride, 0, height, frame->data, frame->linesize);
    frame->pts = i++;
    avcodec_send_frame(enc, frame);
    drain();
  }
  // Outside the timed loop: the frames still in the lookahead (in a steady
  // run every frame sent costs one frame encoded).
  avcodec_send_frame(enc, nullptr);
  drain();
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);

  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&enc);
}
BENCHMARK(BM_X264Preset)
    ->ArgNames({"width", "height", "preset", "zerolatency"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {0, 2}, {1}})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
