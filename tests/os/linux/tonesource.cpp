// A stand-in for a game's sound: a 1 kHz sine at -6 dBFS (amplitude 0.5),
// 48 kHz stereo float, played to the default output of the sound server
// until the program is killed. Prints "ready" once the first block is
// written.
//   tw_tonesource [--frequency HZ] [--delay-ms N]
// --frequency: another pitch, for a second program; --delay-ms: the program
// prints "waiting" and opens its stream only after that long (a game that
// starts its sound late).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
int usage() {
  std::fprintf(stderr, "usage: tw_tonesource [--frequency HZ] [--delay-ms N]\n");
  return 2;
}
} // namespace

int main(int argc, char** argv) {
  constexpr int kRate = 48000;
  double frequency = 1000.0;
  int delayMs = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc)
      return usage();
    if (a == "--frequency")
      frequency = std::atof(argv[i + 1]);
    else if (a == "--delay-ms")
      delayMs = std::atoi(argv[i + 1]);
    else
      return usage();
  }
  if (frequency <= 0.0 || frequency >= 24000.0 || delayMs < 0)
    return usage();
  if (delayMs > 0) {
    std::printf("waiting\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kRate, 2};
  // A buffer of 200 ms: small enough that the sound reaches the server while
  // it plays, large enough not to run dry on a busy machine.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200000, &sampleFormat));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tw_tonesource", PA_STREAM_PLAYBACK, nullptr, "tone", &sampleFormat,
                               nullptr, &attr, &err);
  if (!s) {
    std::fprintf(stderr, "tw_tonesource: %s\n", pa_strerror(err));
    return 1;
  }
  constexpr int kBlock = kRate / 100; // 10 ms
  std::vector<float> block(kBlock * 2);
  const double step = 2.0 * M_PI * frequency / kRate;
  double phase = 0.0;
  bool announced = false;
  for (;;) {
    for (int i = 0; i < kBlock; ++i) {
      const float v = static_cast<float>(0.5 * std::sin(phase));
      phase += step;
      if (phase >= 2.0 * M_PI)
        phase -= 2.0 * M_PI;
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
