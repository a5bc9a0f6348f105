// A stand-in for a game's sound: a 1 kHz sine at -6 dBFS (amplitude 0.5),
// 48 kHz stereo float, played to the default output of the sound server
// until the program is killed. Prints "ready" once the first block is
// written.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  constexpr int kRate = 48000;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  // Small buffers, so that the sound reaches the server while it plays.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tw_tonesource", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                               &attr, &err);
  if (!s) {
    std::fprintf(stderr, "tw_tonesource: %s\n", pa_strerror(err));
    return 1;
  }
  constexpr int kBlock = kRate / 100; // 10 ms
  std::vector<float> block(kBlock * 2);
  const double step = 2.0 * M_PI * 1000.0 / kRate;
  long long n = 0;
  bool announced = false;
  for (;;) {
    for (int i = 0; i < kBlock; ++i, ++n) {
      const float v = static_cast<float>(0.5 * std::sin(step * static_cast<double>(n % kRate)));
      block[2 * i] = v;
      block[2 * i + 1] = v;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
      std::fprintf(stderr, "tw_tonesource: %s\n", pa_strerror(err));
      return 1;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}
