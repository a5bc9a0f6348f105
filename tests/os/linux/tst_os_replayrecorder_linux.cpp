// Linux only (selected by CMake): the replay recorder end to end with real
// parts: an X server of the test's own (Xvfb), a real window of another
// process cycling through the test palette (tw_framewindow), a PulseAudio
// server of the test's own playing a 1 kHz tone (tw_tonesource), the real
// capture, sound and FFmpeg segment writer; the clips are read back with
// FFmpeg's decoders.
#include "../harness.h"
#include "child.h"
#include "framepalette.h"
#include "mp4probe.h"
#include "pulseserver.h"
#include "tempdir.h"
#include "xvfbserver.h"

#include "tidewell/os/replayrecorder.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tw::ostest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kPeriodMs = 400; // one palette colour per period

const std::string kNoFrames = "sem frames capturados ainda — jogue alguns segundos";

// A stand-in game: the frame window under a name of its own (a file of that
// name: a process is named by its executable).
struct Game {
  TempDir program{"twrec-game"};
  Child window;
  tw::os::GameWindow handle;
  Clock::time_point shown; // when the window showed its first colour (at most this late)

  Game(const std::string& tag, const std::string& size)
      : window(namedCopy(TW_FRAMEWINDOW, program.path(), "twrec" + std::to_string(::getpid()) + tag + ".exe"),
               "twrec" + std::to_string(::getpid()) + tag + ".exe",
               {"--size", size, "--period-ms", std::to_string(kPeriodMs)}) {
    CHECK(window.running());
    CHECK(window.line() == std::optional<std::string>("ready"));
    shown = Clock::now();
    const std::string name = "twrec" + std::to_string(::getpid()) + tag + ".exe";
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (auto w = tw::os::findGameWindow(name)) {
        handle = *w;
        break;
      }
      if (Clock::now() > until)
        throw Failure{"the frame window was not found"};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The palette index the window showed at `t`.
  int colourAt(Clock::time_point t) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - shown).count();
    return static_cast<int>(((ms < 0 ? 0 : ms) / kPeriodMs) % 8);
  }
};

// Async errors as the recorder reports them.
struct Errors {
  std::mutex lock;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> g(lock);
      texts.push_back(t);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(lock);
    return texts;
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (all().size() < n) {
      if (Clock::now() > until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

tw::os::RecorderOptions options(const TempDir& dir, int segmentSecs, bool audio) {
  tw::os::RecorderOptions o;
  o.segmentSecs = segmentSecs;
  o.kbps = 2000;
  o.audio = audio;
  o.segmentDir = dir.str() + "/segments";
  o.clipDir = dir.str() + "/clips";
  return o;
}

void waitUntil(Clock::time_point t) {
  while (Clock::now() < t)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Waits until the recorder has written at least `n` frames.
void waitForFrames(const tw::os::ReplayRecorder& r, std::uint64_t n) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (r.framesWritten() < n) {
    if (Clock::now() > until)
      throw Failure{"only " + std::to_string(r.framesWritten()) + " frames written"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int nearest(const ProbedFrame& f) {
  return nearestPaletteIndex(f.r, f.g, f.b);
}

// `got` is `want` or a palette neighbour of it (one period early or late).
bool withinOnePeriod(int got, int want) {
  return got == want || got == (want + 1) % 8 || got == (want + 7) % 8;
}

Mp4Probe probeOk(const std::string& path) {
  Mp4Probe p = probeMp4(path);
  if (!p.ok())
    throw Failure{path + ": " + p.error};
  if (p.frames.empty())
    throw Failure{path + ": no frames"};
  return p;
}

// The picture follows the window's palette in order, a colour per period of
// video time: the frames' times are the capture's times.
void checkTimeline(const Mp4Probe& p, const std::string& what) {
  std::vector<double> changes;
  for (std::size_t i = 1; i < p.frames.size(); ++i) {
    const int a = nearest(p.frames[i - 1]), b = nearest(p.frames[i]);
    if (a == b)
      continue;
    if (b != (a + 1) % 8)
      throw Failure{what + ": colour " + std::to_string(a) + " followed by " + std::to_string(b) + " at " +
                    std::to_string(p.frames[i].seconds) + " s"};
    changes.push_back(p.frames[i].seconds);
  }
  if (changes.size() < 3)
    throw Failure{what + ": only " + std::to_string(changes.size()) + " colour changes"};
  std::vector<double> gaps;
  for (std::size_t i = 1; i < changes.size(); ++i)
    gaps.push_back(changes[i] - changes[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  if (std::abs(median - kPeriodMs / 1000.0) > 0.05)
    throw Failure{what + ": colours change every " + std::to_string(median) + " s of video"};
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  return -1;
}

std::string describe(const Mp4Probe& p) {
  return "duration " + std::to_string(p.durationSecs) + " s, video " + std::to_string(p.videoSecs()) +
         " s, audio streams " + std::to_string(p.audioStreams) + ", rms " + std::to_string(p.audioRms) +
         ", tone share " + std::to_string(p.toneShare);
}

} // namespace

TEST_CASE("14 s with 10 s segments give two parts: the whole older segment and the running one, "
          "with the window's size, colours and sound") {
  XvfbServer x;
  PulseServer pulse;
  Child tone(TW_TONESOURCE, "tw_tonesource", {});
  CHECK(tone.line() == std::optional<std::string>("ready"));
  Game game("two", "400x300");
  TempDir dir("tw-replay");
  Errors errors;

  tw::os::ReplayRecorder rec(options(dir, 10, true), errors.callback());
  const Clock::time_point begun = Clock::now();
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  CHECK(rec.running());
  const Clock::time_point started = Clock::now();
  waitUntil(started + std::chrono::seconds(14));
  const Clock::time_point asked = Clock::now();
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save failed: " + clip.error};
  CHECK(errors.all().empty());
  CHECK_EQ(clip.parts.size(), std::size_t(2));
  for (std::size_t i = 0; i < clip.parts.size(); ++i) {
    const fs::path part(clip.parts[i]);
    CHECK_EQ(part.parent_path().string(), dir.str() + "/clips");
    const std::string name = part.filename().string();
    // replay-yyyyMMdd-HHmmss_partN.mp4
    CHECK_EQ(name.size(), std::string("replay-20260101-000000_part1.mp4").size());
    CHECK_EQ(name.substr(0, 7), std::string("replay-"));
    CHECK_EQ(name.substr(name.size() - 10), "_part" + std::to_string(i + 1) + ".mp4");
  }

  const Mp4Probe older = probeOk(clip.parts[0]);
  const Mp4Probe running = probeOk(clip.parts[1]);
  for (const Mp4Probe* p : {&older, &running}) {
    CHECK_EQ(p->videoCodec, std::string("h264"));
    CHECK_EQ(p->width, 400);
    CHECK_EQ(p->height, 300);
    CHECK_EQ(p->audioStreams, 1);
    CHECK_EQ(p->sampleRate, 48000);
    CHECK_EQ(p->channels, 2);
    // The tone (amplitude 0.5, RMS 0.354) fills the sound track: sound lost
    // or misplaced lowers the level, broken pieces the tone's share.
    if (p->audioRms < 0.30 || p->audioRms > 0.40 || p->toneShare < 0.9)
      throw Failure{"sound: " + describe(*p)};
  }
  // Part 1 is the complete first segment: 10 s from the first frame.
  if (older.videoSecs() < 9.5 || older.videoSecs() > 10.5)
    throw Failure{"part 1: " + describe(older)};
  // Part 2 runs from the rotation to the save.
  const double expected2 = std::chrono::duration<double>(asked - started).count() - 10.0;
  if (std::abs(running.videoSecs() - expected2) > 0.6)
    throw Failure{"part 2: " + describe(running) + ", expected " + std::to_string(expected2) + " s"};
  checkTimeline(older, "part 1");
  checkTimeline(running, "part 2");

  // What was on screen: at the start, at the rotation, at the save.
  const int first1 = nearest(older.frames.front());
  if (!withinOnePeriod(first1, game.colourAt(started)) && !withinOnePeriod(first1, game.colourAt(begun)))
    throw Failure{"part 1 starts with colour " + std::to_string(first1) + ", the window showed " +
                  std::to_string(game.colourAt(started))};
  const int first2 = nearest(running.frames.front());
  const Clock::time_point rotated = started + std::chrono::seconds(10);
  if (!withinOnePeriod(first2, game.colourAt(rotated)))
    throw Failure{"part 2 starts with colour " + std::to_string(first2) + ", the window showed " +
                  std::to_string(game.colourAt(rotated))};
  const int last2 = nearest(running.frames.back());
  if (!withinOnePeriod(last2, game.colourAt(asked)))
    throw Failure{"part 2 ends with colour " + std::to_string(last2) + ", the window showed " +
                  std::to_string(game.colourAt(asked))};

  rec.stop();
  CHECK(!rec.running());
  CHECK(errors.all().empty());
}

TEST_CASE("without sound, leftovers of an earlier run never reach a clip; two saves in one second share "
          "the names and the second overwrites; stop and start again use one thread") {
  XvfbServer x;
  Game game("mute", "320x240");
  TempDir dir("tw-replay");
  const auto opts = options(dir, 10, false);
  // Segments of a "previous run", with a marker.
  const std::string marker = "TW-LEFTOVER-SEGMENT-MARKER";
  fs::create_directories(opts.segmentDir);
  for (const char* name : {"segA.mp4", "segB.mp4"})
    std::ofstream(opts.segmentDir + "/" + name, std::ios::binary) << marker << std::string(4096, 'x');
  Errors errors;
  tw::os::ReplayRecorder rec(opts, errors.callback());
  CHECK_EQ(rec.save().error, std::string("replay não está gravando"));
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  CHECK(!fs::exists(opts.segmentDir + "/segB.mp4"));
  CHECK(fileText(opts.segmentDir + "/segA.mp4").find(marker) == std::string::npos);
  // Starting again while running changes nothing and starts no thread.
  const int threads = threadCount();
  CHECK(rec.start(game.handle));
  CHECK_EQ(threadCount(), threads);

  waitUntil(Clock::now() + std::chrono::seconds(2));
  // Two saves in the same second: start right after a second's change.
  std::optional<tw::os::ClipResult> first, second;
  for (int attempt = 0; attempt < 3 && !second; ++attempt) {
    const auto wall = std::chrono::system_clock::now();
    const auto sub =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
    if (sub > 200) { // wait for the next second to begin
      std::this_thread::sleep_until(wall + std::chrono::milliseconds(1000 - sub + 5));
    }
    first = rec.save();
    if (!first->error.empty())
      throw Failure{"save failed: " + first->error};
    const auto frames = rec.framesWritten();
    waitForFrames(rec, frames + 5);
    tw::os::ClipResult again = rec.save();
    if (!again.error.empty())
      throw Failure{"second save failed: " + again.error};
    if (again.parts == first->parts)
      second = again;
  }
  if (!second)
    throw Failure{"two saves never fell into the same second"};
  CHECK_EQ(second->parts.size(), std::size_t(1));
  for (const auto& part : second->parts)
    CHECK(fileText(part).find(marker) == std::string::npos);
  const Mp4Probe p = probeOk(second->parts[0]);
  CHECK_EQ(p.audioStreams, 0);
  CHECK_EQ(p.width, 320);
  CHECK_EQ(p.height, 240);
  // The second clip holds only what came after the first save.
  if (p.videoSecs() > 1.0)
    throw Failure{"the second save did not overwrite: " + describe(p)};
  // No part 2 of the same name is left from the first save.
  const std::string only = second->parts[0];
  CHECK(!fs::exists(only.substr(0, only.size() - 5) + "2.mp4"));

  // Stop, then start again: the same single capture thread, a fresh buffer.
  rec.stop();
  CHECK(!rec.running());
  CHECK_EQ(rec.save().error, std::string("replay não está gravando"));
  const Clock::time_point restarted = Clock::now();
  if (!rec.start(game.handle))
    throw Failure{"second start failed: " + rec.error()};
  CHECK_EQ(rec.framesWritten(), std::uint64_t(0));
  CHECK_EQ(threadCount(), threads);
  waitUntil(restarted + std::chrono::seconds(2));
  const tw::os::ClipResult third = rec.save();
  if (!third.error.empty())
    throw Failure{"save after a restart failed: " + third.error};
  CHECK_EQ(third.parts.size(), std::size_t(1));
  const Mp4Probe q = probeOk(third.parts[0]);
  // Only the new run: about 2 s, starting with what the window showed then.
  if (q.videoSecs() < 1.5 || q.videoSecs() > 2.8)
    throw Failure{"after a restart: " + describe(q)};
  CHECK(withinOnePeriod(nearest(q.frames.front()), game.colourAt(restarted)));
  CHECK(errors.all().empty());
}

TEST_CASE("without a sound server the recording goes on silent; a save that cannot finish in time fails; "
          "a recorder destroyed while running stops its thread and leaves a complete segment") {
  XvfbServer x;
  Game game("drop", "320x240");
  TempDir dir("tw-replay");
  // Sound asked for, but no server answers.
  const char* oldServer = std::getenv("PULSE_SERVER");
  const std::optional<std::string> restore = oldServer ? std::optional<std::string>(oldServer) : std::nullopt;
  ::setenv("PULSE_SERVER", ("unix:" + dir.str() + "/no-such-socket").c_str(), 1);
  const auto opts = options(dir, 10, true);
  const int before = threadCount();
  {
    tw::os::ReplayRecorder rec(opts, nullptr);
    const bool started = rec.start(game.handle);
    if (restore)
      ::setenv("PULSE_SERVER", restore->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
    if (!started)
      throw Failure{"start failed: " + rec.error()};
    waitForFrames(rec, 30);
    // No time at all to close, copy and report: never a success.
    const tw::os::ClipResult late = rec.save(std::chrono::milliseconds(0));
    CHECK_EQ(late.error, std::string("o clipe não ficou pronto a tempo"));
    CHECK(late.parts.empty());
    CHECK(rec.running());
    waitForFrames(rec, rec.framesWritten() + 30);
  }
  CHECK_EQ(threadCount(), before);
  const Mp4Probe p = probeOk(opts.segmentDir + "/segA.mp4");
  CHECK(p.frames.size() >= 30);
  CHECK_EQ(p.width, 320);
  CHECK_EQ(p.audioStreams, 0);
}

TEST_CASE("saving before any frame says so, and 10 s without frames warn once") {
  XvfbServer x;
  // A window of the test's own that is never mapped: it has no pixels.
  Display* dpy = XOpenDisplay(nullptr);
  CHECK(dpy != nullptr);
  const Window hidden = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, 0, 0);
  XSync(dpy, False);
  TempDir dir("tw-replay");
  Errors errors;
  {
    tw::os::ReplayRecorder rec(options(dir, 10, false), errors.callback());
    const tw::os::GameWindow window{static_cast<std::uint32_t>(::getpid()), hidden, 320, 240};
    if (!rec.start(window))
      throw Failure{"start failed: " + rec.error()};
    const tw::os::ClipResult clip = rec.save();
    CHECK_EQ(clip.error, kNoFrames);
    CHECK(clip.parts.empty());
    CHECK(!fs::exists(dir.str() + "/clips"));
    if (!errors.waitFor(1, std::chrono::seconds(15)))
      throw Failure{"no warning after 15 s without frames"};
    CHECK_EQ(errors.all().front(),
             std::string("nenhum frame em 10 s — o jogo provavelmente está em fullscreen "
                         "exclusivo; mude para borderless/janela"));
    // The warning does not end the recording.
    CHECK(rec.running());
    CHECK_EQ(rec.save().error, kNoFrames);
  }
  CHECK_EQ(errors.all().size(), std::size_t(1));
  XDestroyWindow(dpy, hidden);
  XCloseDisplay(dpy);
}

TEST_CASE("a window that closes ends the recording with its text; a new start joins the old thread") {
  XvfbServer x;
  TempDir dir("tw-replay");
  Errors errors;
  tw::os::ReplayRecorder rec(options(dir, 10, false), errors.callback());
  {
    Game game("gone", "320x240");
    if (!rec.start(game.handle))
      throw Failure{"start failed: " + rec.error()};
    waitForFrames(rec, 10);
    game.window.kill();
    if (!errors.waitFor(1, std::chrono::seconds(10)))
      throw Failure{"no error after the window closed"};
  }
  const auto texts = errors.all();
  CHECK_EQ(texts.size(), std::size_t(1));
  CHECK(!texts.front().empty());
  CHECK_EQ(rec.error(), texts.front());
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (rec.running() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CHECK(!rec.running());
  CHECK_EQ(rec.save().error, std::string("replay não está gravando"));

  // The same recorder on a new window: the ended thread is joined first.
  Game again("back", "320x240");
  if (!rec.start(again.handle))
    throw Failure{"start after the failure failed: " + rec.error()};
  CHECK(rec.error().empty());
  waitForFrames(rec, 10);
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save failed: " + clip.error};
  CHECK_EQ(clip.parts.size(), std::size_t(1));
  probeOk(clip.parts[0]);
}

TEST_CASE("a recorder stopped from its own error callback does not wait for itself") {
  XvfbServer x;
  TempDir dir("tw-replay");
  const int before = threadCount();
  std::atomic<int> calls{0};
  {
    Game game("self", "320x240");
    tw::os::ReplayRecorder* self = nullptr;
    tw::os::ReplayRecorder rec(options(dir, 10, false), [&](const std::string&) {
      self->stop();
      ++calls;
    });
    self = &rec;
    if (!rec.start(game.handle))
      throw Failure{"start failed: " + rec.error()};
    waitForFrames(rec, 10);
    game.window.kill();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (calls.load() == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CHECK_EQ(calls.load(), 1);
    CHECK(!rec.running());
  }
  // The capture thread ends on its own.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (threadCount() != before && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CHECK_EQ(threadCount(), before);
}

TEST_CASE("a window that cannot be captured fails start with the capture's text") {
  XvfbServer x;
  TempDir dir("tw-replay");
  tw::os::ReplayRecorder rec(options(dir, 10, false), nullptr);
  const int before = threadCount();
  // A window id that no X client created.
  CHECK(!rec.start(tw::os::GameWindow{1, 0x3ffffff, 320, 240}));
  CHECK(!rec.running());
  CHECK(!rec.error().empty());
  CHECK_EQ(threadCount(), before);
}

TEST_MAIN()
