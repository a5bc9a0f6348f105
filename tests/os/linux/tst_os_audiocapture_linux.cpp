// Linux only (selected by CMake): the replay buffer's game sound against a
// real PulseAudio server of the test's own, with real programs playing
// tones (tw_tonesource).
#include "../harness.h"
#include "child.h"
#include "pulseserver.h"

#include "tidewell/os/audiocapture.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tw::ostest;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Recording {
  std::vector<float> samples; // interleaved L,R
  std::size_t frames = 0;
  std::int64_t firstNs = 0; // time of the first frame of the first read
  std::int64_t lastNs = 0;  // time of the first frame of the last read
  std::size_t framesBeforeLast = 0;
};

// Reads as the recorder does (every few milliseconds) until `seconds` of
// sound came, or fails after a generous deadline. openedNs: when the
// capture was opened (no sound it hands out is older).
Recording record(tw::os::AudioCapture& cap, double seconds, std::int64_t openedNs) {
  Recording r;
  const auto wanted = static_cast<std::size_t>(seconds * tw::os::kAudioRate);
  const auto until = Clock::now() + std::chrono::seconds(15);
  std::int64_t previous = 0;
  while (r.frames < wanted) {
    if (Clock::now() > until)
      throw Failure{"only " + std::to_string(r.frames) + " frames of sound arrived"};
    std::int64_t t = 0;
    const std::size_t before = r.samples.size();
    const std::size_t n = cap.read(r.samples, t);
    CHECK_EQ(r.samples.size(), before + n * tw::os::kAudioChannels);
    if (n > 0) {
      // Times move forward, lie in the past and not before the capture began
      // (give or take the server's buffering).
      CHECK(t > previous);
      CHECK(t <= nowNs());
      CHECK(t > openedNs - 500'000'000);
      previous = t;
      if (r.frames == 0)
        r.firstNs = t;
      r.lastNs = t;
      r.framesBeforeLast = r.frames;
      r.frames += n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return r;
}

struct Tone {
  double rms = 0;
  double frequency = 0;
  bool channelsEqual = true;
};

// The level and pitch of the last second of a recording (the first part may
// hold the moments before the program started playing).
Tone analyse(const Recording& r) {
  Tone t;
  const std::size_t n = static_cast<std::size_t>(tw::os::kAudioRate);
  CHECK(r.frames >= n);
  const float* s = r.samples.data() + (r.frames - n) * 2;
  double sum = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float left = s[2 * i], right = s[2 * i + 1];
    sum += static_cast<double>(left) * left;
    if (std::fabs(left - right) > 1e-4f)
      t.channelsEqual = false;
    if (i > 0 && (s[2 * (i - 1)] < 0.0f) != (left < 0.0f))
      ++crossings;
  }
  t.rms = std::sqrt(sum / static_cast<double>(n));
  t.frequency = static_cast<double>(crossings) / 2.0; // over one second
  return t;
}

void startTone(Child& c) {
  CHECK(c.running());
  CHECK(c.line() == std::optional<std::string>("ready"));
}

// 0.5 amplitude sine: RMS 0.5 / sqrt(2).
constexpr double kToneRms = 0.35355;

void expectTone(const Recording& r, double frequency) {
  const Tone t = analyse(r);
  CHECK(t.channelsEqual);
  if (std::fabs(t.rms - kToneRms) > 0.05 || std::fabs(t.frequency - frequency) > frequency * 0.05)
    throw Failure{"expected a " + std::to_string(frequency) + " Hz tone at RMS " + std::to_string(kToneRms) +
                  ", got " + std::to_string(t.frequency) + " Hz at RMS " + std::to_string(t.rms)};
  // 48000 frames a second by the capture's own clock.
  const double span = static_cast<double>(r.lastNs - r.firstNs) / 1e9;
  const double rate = static_cast<double>(r.framesBeforeLast) / span;
  if (std::fabs(rate - tw::os::kAudioRate) > tw::os::kAudioRate * 0.1)
    throw Failure{"sound came at " + std::to_string(rate) + " frames a second"};
}

} // namespace

TEST_CASE("the game's own stream is recorded, not the rest of the output") {
  PulseServer server;
  Child game(TW_TONESOURCE, "twtone-game", {});
  startTone(game);
  // Another program plays a higher tone at the same time.
  Child other(TW_TONESOURCE, "twtone-other", {"--frequency", "3000"});
  startTone(other);
  const std::int64_t opened = nowNs();
  auto cap = tw::os::openGameAudio(static_cast<std::uint32_t>(game.pid()));
  expectTone(record(*cap, 2.5, opened), 1000.0);
}

TEST_CASE("a game without a stream of its own gets the default output") {
  PulseServer server;
  Child other(TW_TONESOURCE, "twtone-other", {"--frequency", "2000"});
  startTone(other);
  // This test program plays nothing.
  const std::int64_t opened = nowNs();
  auto cap = tw::os::openGameAudio(static_cast<std::uint32_t>(::getpid()));
  expectTone(record(*cap, 2.5, opened), 2000.0);
}

TEST_CASE("a game that starts its sound later is recorded from then on, alone") {
  PulseServer server;
  Child other(TW_TONESOURCE, "twtone-other", {"--frequency", "3000"});
  startTone(other);
  Child game(TW_TONESOURCE, "twtone-late", {"--delay-ms", "4000"});
  CHECK(game.line() == std::optional<std::string>("waiting"));
  const std::int64_t opened = nowNs();
  auto cap = tw::os::openGameAudio(static_cast<std::uint32_t>(game.pid()));
  // Until then the whole output: the other program's tone.
  expectTone(record(*cap, 1.1, opened), 3000.0);
  startTone(game);
  // Then only the game's. Recordings go on until the last second is its tone
  // (the switch happens within a moment of the stream's start).
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const Recording r = record(*cap, 1.0, opened);
    const Tone t = analyse(r);
    if (std::fabs(t.frequency - 1000.0) < 50.0 && std::fabs(t.rms - kToneRms) < 0.05)
      break;
    CHECK(Clock::now() < until);
  }
  expectTone(record(*cap, 2.0, opened), 1000.0);
}

TEST_CASE("the times given are when the sound played") {
  PulseServer server;
  // The default output's monitor, silent until the program starts playing.
  const std::int64_t opened = nowNs();
  auto cap = tw::os::openGameAudio(static_cast<std::uint32_t>(::getpid()));
  Child tone(TW_TONESOURCE, "twtone-timed", {"--delay-ms", "1000"});
  CHECK(tone.line() == std::optional<std::string>("waiting"));
  std::vector<float> samples;
  std::int64_t readyNs = 0, soundNs = 0;
  std::size_t loudReads = 0;
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (loudReads < 50) {
    CHECK(Clock::now() < until);
    if (readyNs == 0 && tone.line(std::chrono::milliseconds(5)) == std::optional<std::string>("ready"))
      readyNs = nowNs();
    samples.clear();
    std::int64_t t = 0;
    const std::size_t n = cap->read(samples, t);
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Read every few milliseconds, the last frame handed out played just
    // now: not in the future, and not longer ago than the server's
    // buffering.
    const std::int64_t end = t + static_cast<std::int64_t>(n) * 1'000'000'000 / tw::os::kAudioRate;
    const std::int64_t now = nowNs();
    if (end > now + 1'000'000 || end < now - 300'000'000)
      throw Failure{"a read ending " + std::to_string((now - end) / 1'000'000) + " ms before now"};
    for (std::size_t i = 0; i < n && soundNs == 0; ++i)
      if (std::fabs(samples[2 * i]) > 0.1f)
        soundNs = t + static_cast<std::int64_t>(i) * 1'000'000'000 / tw::os::kAudioRate;
    if (soundNs != 0)
      ++loudReads;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CHECK(readyNs != 0);
  CHECK(opened < readyNs);
  // The program wrote its first block just before it said "ready": its sound
  // cannot be stamped earlier (the server may play it a while later).
  if (soundNs < readyNs - 100'000'000)
    throw Failure{"the first sound is stamped " + std::to_string((readyNs - soundNs) / 1'000'000) +
                  " ms before the program played it"};
}

TEST_CASE("several captures at once each get their own game") {
  PulseServer server;
  Child low(TW_TONESOURCE, "twtone-low", {"--frequency", "500"});
  startTone(low);
  Child high(TW_TONESOURCE, "twtone-high", {"--frequency", "1500"});
  startTone(high);
  const std::int64_t opened = nowNs();
  auto capLow = tw::os::openGameAudio(static_cast<std::uint32_t>(low.pid()));
  auto capHigh = tw::os::openGameAudio(static_cast<std::uint32_t>(high.pid()));
  expectTone(record(*capLow, 2.0, opened), 500.0);
  // The second one was not read meanwhile: it kept its sound since the start.
  expectTone(record(*capHigh, 2.0, opened), 1500.0);
}

TEST_CASE("without a sound server opening fails with a text") {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  TempDir dir("tw-nopulse");
  ::setenv("PULSE_SERVER", ("unix:" + dir.str() + "/native").c_str(), 1);
  std::string error;
  try {
    tw::os::openGameAudio(static_cast<std::uint32_t>(::getpid()));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  CHECK(error.find("servidor de som") != std::string::npos);
}

TEST_MAIN()
