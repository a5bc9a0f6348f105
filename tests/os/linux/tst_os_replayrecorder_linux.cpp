// Linux only (selected by CMake): the replay recorder end to end with real
// parts: an X server of the test's own (Xvfb), a real window of another
// process cycling through the test palette and showing a counter of tenths
// of a second (tw_framewindow), a PulseAudio server of the test's own
// playing a 1 kHz tone (tw_tonesource), the real capture, sound, encoder,
// store and clip writer; the clips are read back with FFmpeg's decoders.
#include "../harness.h"
#include "child.h"
#include "framepalette.h"
#include "mp4probe.h"
#include "pulseserver.h"
#include "tempdir.h"
#include "xvfbserver.h"

#include "tidewell/os/replayrecorder.h"

#include <X11/Xlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
               {"--size", size, "--period-ms", std::to_string(kPeriodMs), "--counter"}) {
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

  // The counter the window showed at `t` (it started a little earlier).
  int counterAt(Clock::time_point t) const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - shown).count() / 100);
  }
};

// Async errors as the recorder reports them.
struct Errors {
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<bool> ended;
  tw::os::ReplayRecorder::ErrorCallback callback() {
    return [this](const std::string& t, bool end) {
      std::lock_guard<std::mutex> g(lock);
      texts.push_back(t);
      ended.push_back(end);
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

tw::os::RecorderOptions options(const TempDir& dir, int bufferSecs, bool audio) {
  tw::os::RecorderOptions o;
  o.bufferSecs = bufferSecs;
  o.kbps = 2000;
  o.audio = audio;
  o.storeDir = dir.str() + "/store";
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

// The clip's counter runs without a gap (a tenth at most between frames)
// from its first frame to its last; gives the first and last counter.
std::pair<int, int> counterRun(const Mp4Probe& p, const std::string& what) {
  for (std::size_t i = 1; i < p.frames.size(); ++i) {
    const int step = p.frames[i].counter - p.frames[i - 1].counter;
    if (step < 0 || step > 1)
      throw Failure{what + ": counter " + std::to_string(p.frames[i - 1].counter) + " then " +
                    std::to_string(p.frames[i].counter) + " at " + std::to_string(p.frames[i].seconds) +
                    " s"};
  }
  return {p.frames.front().counter, p.frames.back().counter};
}

// A clip of `bufferSecs` saved at `asked`: one file holding N s, up to one
// key-frame interval (2 s) more, that ends with what the window showed
// when the save was asked for, without a gap.
void checkLastSeconds(const Mp4Probe& p, const Game& game, Clock::time_point asked, int bufferSecs,
                      const std::string& what) {
  const auto [first, last] = counterRun(p, what);
  const int want = game.counterAt(asked);
  // The window started before `shown`; capture and encoding lag a little.
  if (last < want - 3 || last > want + 3)
    throw Failure{what + ": ends at counter " + std::to_string(last) + ", the window showed " +
                  std::to_string(want)};
  const double held = (last - first) / 10.0;
  if (held < bufferSecs - 0.2 || held > bufferSecs + 2.2 || p.videoSecs() < bufferSecs - 0.2 ||
      p.videoSecs() > bufferSecs + 2.2)
    throw Failure{what + ": holds counters " + std::to_string(first) + ".." + std::to_string(last) + ", " +
                  std::to_string(p.videoSecs()) + " s of video"};
}

std::string describe(const Mp4Probe& p) {
  return "duration " + std::to_string(p.durationSecs) + " s, video " + std::to_string(p.videoSecs()) +
         " s, audio streams " + std::to_string(p.audioStreams) + ", rms " + std::to_string(p.audioRms) +
         ", tone share " + std::to_string(p.toneShare);
}

} // namespace

TEST_CASE("a save holds the last N seconds in one file, with the window's size, colours and sound") {
  XvfbServer x;
  PulseServer pulse;
  Child tone(TW_TONESOURCE, "tw_tonesource", {});
  CHECK(tone.line() == std::optional<std::string>("ready"));
  Game game("one", "400x300");
  TempDir dir("tw-replay");
  Errors errors;

  tw::os::ReplayRecorder rec(options(dir, 10, true), errors.callback());
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  CHECK(rec.running());
  CHECK(rec.saveable());
  const Clock::time_point started = Clock::now();
  waitUntil(started + std::chrono::seconds(14));
  const Clock::time_point asked = Clock::now();
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save failed: " + clip.error};
  CHECK(errors.all().empty());
  const fs::path file(clip.path);
  CHECK_EQ(file.parent_path().string(), dir.str() + "/clips");
  // replay-yyyyMMdd-HHmmss-zzz.mp4, and nothing else in the folder.
  CHECK_EQ(file.filename().string().size(), std::string("replay-20260101-000000-000.mp4").size());
  CHECK_EQ(file.filename().string().substr(0, 7), std::string("replay-"));
  CHECK_EQ(static_cast<std::size_t>(
               std::distance(fs::directory_iterator(dir.str() + "/clips"), fs::directory_iterator())),
           std::size_t(1));

  const Mp4Probe p = probeOk(clip.path);
  CHECK_EQ(p.videoCodec, std::string("h264"));
  CHECK_EQ(p.width, 400);
  CHECK_EQ(p.height, 300);
  CHECK_EQ(p.audioStreams, 1);
  CHECK_EQ(p.sampleRate, 48000);
  CHECK_EQ(p.channels, 2);
  // The tone (amplitude 0.5, RMS 0.354) fills the sound track: sound lost
  // or misplaced lowers the level, broken pieces the tone's share.
  if (p.audioRms < 0.30 || p.audioRms > 0.40 || p.toneShare < 0.9)
    throw Failure{"sound: " + describe(p)};
  checkLastSeconds(p, game, asked, 10, "clip");
  checkTimeline(p, "clip");
  // The recording went on: the store still covers the last 10 s.
  CHECK(rec.running());
  CHECK(rec.storedSecs() >= 10.0);
  rec.stop();
  CHECK(!rec.running());
  CHECK(!rec.saveable());
  CHECK(errors.all().empty());
}

TEST_CASE("saves 0.2 s apart and 5 s apart each hold their own last N seconds under names of their own") {
  XvfbServer x;
  Game game("many", "320x240");
  TempDir dir("tw-replay");
  Errors errors;
  tw::os::ReplayRecorder rec(options(dir, 10, false), errors.callback());
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  waitUntil(Clock::now() + std::chrono::seconds(12));
  std::vector<std::pair<Clock::time_point, tw::os::ClipResult>> saves;
  for (const int pauseMs : {0, 200, 5000}) {
    waitUntil(Clock::now() + std::chrono::milliseconds(pauseMs));
    const Clock::time_point asked = Clock::now();
    saves.emplace_back(asked, rec.save());
    if (!saves.back().second.error.empty())
      throw Failure{"save failed: " + saves.back().second.error};
  }
  // And two with no pause at all: still two files.
  const tw::os::ClipResult a = rec.save(), b = rec.save();
  CHECK(a.error.empty() && b.error.empty());
  std::set<std::string> names;
  for (const auto& s : saves)
    names.insert(s.second.path);
  names.insert(a.path);
  names.insert(b.path);
  CHECK_EQ(names.size(), std::size_t(5));
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const Mp4Probe p = probeOk(saves[i].second.path);
    CHECK_EQ(p.audioStreams, 0);
    checkLastSeconds(p, game, saves[i].first, 10, "save " + std::to_string(i + 1));
  }
  CHECK(errors.all().empty());
}

TEST_CASE("a clip folder that cannot be written gives the reason, and a later save still has the full "
          "N seconds") {
  XvfbServer x;
  Game game("nowrite", "320x240");
  TempDir dir("tw-replay");
  const auto opts = options(dir, 10, false);
  // A file where the clip folder should be (root writes everywhere else).
  std::ofstream(opts.clipDir) << "not a folder";
  tw::os::ReplayRecorder rec(opts, nullptr);
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  waitUntil(Clock::now() + std::chrono::seconds(11));
  const tw::os::ClipResult refused = rec.save();
  CHECK(refused.path.empty());
  CHECK_EQ(refused.error,
           "não foi possível gravar o clipe em " + opts.clipDir + ": um arquivo ocupa o lugar da pasta");
  fs::remove(opts.clipDir);
  const Clock::time_point asked = Clock::now();
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save failed: " + clip.error};
  checkLastSeconds(probeOk(clip.path), game, asked, 10, "after the refused save");
  // No half-written file is left behind.
  for (const auto& e : fs::directory_iterator(opts.clipDir))
    CHECK_EQ(e.path().extension().string(), std::string(".mp4"));
}

TEST_CASE("after the game's window closed, its last seconds are still saved; stop discards them") {
  XvfbServer x;
  TempDir dir("tw-replay");
  Errors errors;
  const auto opts = options(dir, 10, false);
  tw::os::ReplayRecorder rec(opts, errors.callback());
  Clock::time_point closed;
  int lastShown = 0;
  {
    Game game("gone", "320x240");
    if (!rec.start(game.handle))
      throw Failure{"start failed: " + rec.error()};
    waitUntil(Clock::now() + std::chrono::seconds(4));
    closed = Clock::now();
    lastShown = game.counterAt(closed);
    game.window.kill();
    if (!errors.waitFor(1, std::chrono::seconds(10)))
      throw Failure{"no error after the window closed"};
  }
  CHECK_EQ(errors.all().size(), std::size_t(1));
  CHECK(errors.ended.front());
  CHECK_EQ(rec.error(), errors.all().front());
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (rec.running() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CHECK(!rec.running());
  CHECK(rec.saveable());
  // Twice: saving takes nothing away.
  for (int i = 0; i < 2; ++i) {
    const tw::os::ClipResult clip = rec.save();
    if (!clip.error.empty())
      throw Failure{"save after the close failed: " + clip.error};
    const Mp4Probe p = probeOk(clip.path);
    const auto [first, last] = counterRun(p, "after the close");
    // Everything from the start (less than N s were recorded) to the close.
    CHECK(first <= 3);
    if (last < lastShown - 3 || last > lastShown + 3)
      throw Failure{"ends at counter " + std::to_string(last) + ", the window showed " +
                    std::to_string(lastShown) + " when it closed"};
  }
  rec.stop();
  CHECK(!rec.saveable());
  CHECK_EQ(rec.save().error, std::string("replay não está gravando"));
  CHECK_EQ(static_cast<std::size_t>(
               std::distance(fs::directory_iterator(opts.storeDir), fs::directory_iterator())),
           std::size_t(0));

  // The same recorder on a new window: a fresh buffer.
  Game again("back", "320x240");
  if (!rec.start(again.handle))
    throw Failure{"start after the close failed: " + rec.error()};
  CHECK(rec.error().empty());
  waitForFrames(rec, 10);
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save failed: " + clip.error};
  CHECK(counterRun(probeOk(clip.path), "new window").first <= 3);
}

TEST_CASE("without a sound server the recording goes on silent; leftovers of an earlier run never reach a "
          "clip; a recorder destroyed while running stops its thread and removes its store") {
  XvfbServer x;
  Game game("drop", "320x240");
  TempDir dir("tw-replay");
  // Sound asked for, but no server answers.
  const char* oldServer = std::getenv("PULSE_SERVER");
  const std::optional<std::string> restore = oldServer ? std::optional<std::string>(oldServer) : std::nullopt;
  ::setenv("PULSE_SERVER", ("unix:" + dir.str() + "/no-such-socket").c_str(), 1);
  const auto opts = options(dir, 10, true);
  const std::string marker = "TW-LEFTOVER-MARKER";
  fs::create_directories(opts.storeDir);
  for (const char* name : {"chunk-0.bin", "segA.mp4"})
    std::ofstream(opts.storeDir + "/" + name, std::ios::binary) << marker << std::string(4096, 'x');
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
    // Starting again while running changes nothing and starts no thread.
    const int threads = threadCount();
    CHECK(rec.start(game.handle));
    CHECK_EQ(threadCount(), threads);
    CHECK(!fs::exists(opts.storeDir + "/segA.mp4"));
    waitForFrames(rec, 30);
    const tw::os::ClipResult clip = rec.save();
    if (!clip.error.empty())
      throw Failure{"save failed: " + clip.error};
    CHECK(fileText(clip.path).find(marker) == std::string::npos);
    const Mp4Probe p = probeOk(clip.path);
    CHECK(p.frames.size() >= 20);
    CHECK_EQ(p.width, 320);
    CHECK_EQ(p.audioStreams, 0);
    CHECK(rec.running());
  }
  CHECK_EQ(threadCount(), before);
  CHECK(fs::is_empty(opts.storeDir));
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
    CHECK(clip.path.empty());
    CHECK(!fs::exists(dir.str() + "/clips"));
    if (!errors.waitFor(1, std::chrono::seconds(15)))
      throw Failure{"no warning after 15 s without frames"};
    CHECK_EQ(errors.all().front(),
             std::string("nenhum frame em 10 s — o jogo provavelmente está em fullscreen "
                         "exclusivo; mude para borderless/janela"));
    CHECK(!errors.ended.front());
    // The warning does not end the recording.
    CHECK(rec.running());
    CHECK_EQ(rec.save().error, kNoFrames);
  }
  CHECK_EQ(errors.all().size(), std::size_t(1));
  XDestroyWindow(dpy, hidden);
  XCloseDisplay(dpy);
}

TEST_CASE("a recorder stopped from its own error callback does not wait for itself") {
  XvfbServer x;
  TempDir dir("tw-replay");
  const int before = threadCount();
  std::atomic<int> calls{0};
  {
    Game game("self", "320x240");
    tw::os::ReplayRecorder* self = nullptr;
    tw::os::ReplayRecorder rec(options(dir, 10, false), [&](const std::string&, bool) {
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

// Last: it moves this process into a mount namespace of its own.
TEST_CASE("a full disk: a store without room for the buffer is refused at start; a clip that does not "
          "fit says so and the next save still has everything") {
  if (::geteuid() != 0)
    throw Skip{"needs root for small file systems of its own"};
  // The small file systems live in a mount namespace of this process only.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw Skip{"no mount namespace here"};
  TempDir dir("tw-replay");
  const std::string small = dir.str() + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0)
    throw Skip{"cannot mount a tmpfs"};
  XvfbServer x;
  Game game("full", "320x240");

  auto big = options(dir, 60, false);
  big.kbps = 60000;
  big.storeDir = small + "/store";
  tw::os::ReplayRecorder refused(big, nullptr);
  CHECK(!refused.start(game.handle));
  CHECK(refused.error().rfind(
            "espaço livre insuficiente em " + small + "/store: o buffer de 60 s precisa de cerca de ", 0) ==
        0);
  CHECK(!refused.running());

  auto opts = options(dir, 10, false);
  opts.clipDir = small + "/clips";
  tw::os::ReplayRecorder rec(opts, nullptr);
  if (!rec.start(game.handle))
    throw Failure{"start failed: " + rec.error()};
  waitUntil(Clock::now() + std::chrono::seconds(4));
  const tw::os::ClipResult full = rec.save();
  CHECK(full.path.empty());
  CHECK_EQ(full.error, "não foi possível gravar o clipe em " + opts.clipDir + ": disco cheio");
  CHECK(fs::is_empty(opts.clipDir));
  // Room again (the same folder, now on the big disk): the whole buffer.
  CHECK_EQ(::umount(small.c_str()), 0);
  const Clock::time_point asked = Clock::now();
  const tw::os::ClipResult clip = rec.save();
  if (!clip.error.empty())
    throw Failure{"save after the full disk failed: " + clip.error};
  const auto [first, last] = counterRun(probeOk(clip.path), "after the full disk");
  CHECK(first <= 3);
  CHECK(last >= game.counterAt(asked) - 3);
}

TEST_MAIN()
