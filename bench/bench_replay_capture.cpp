// The replay buffer's whole capture path as a game meets it: a real window
// (the tests' frame window, changing colour and showing a counter) on an X
// server of the benchmark's own (Xvfb), captured, encoded and stored by the
// recorder for 10 s after 2 s of warm-up, without sound. Counters: the
// frames per second achieved (the window draws 60) and the whole process's
// CPU per wall second (the X server and the window are other processes on
// the same cores). Then a save of what was kept.
#include "tests/os/linux/child.h"
#include "tests/os/linux/tempdir.h"
#include "tests/os/linux/xvfbserver.h"
#include "tidewell/os/replayrecorder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureToStore(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw-bench-capture";
  std::filesystem::remove_all(dir);
  for (auto _ : state) {
    tw::ostest::XvfbServer x({"-screen", "0", "1920x1080x24"});
    // A game of a name of this run's own: other copies of the window
    // program on the machine are never taken for it.
    tw::ostest::TempDir program("twbench-game");
    const std::string name = "twbench" + std::to_string(::getpid()) + ".exe";
    tw::ostest::Child window(tw::ostest::namedCopy(TW_FRAMEWINDOW, program.path(), name), name,
                             {"--size", size, "--period-ms", "400", "--counter"});
    if (window.line() != std::optional<std::string>("ready")) {
      state.SkipWithError("the frame window did not start");
      return;
    }
    std::optional<tw::os::GameWindow> game;
    for (int i = 0; i < 250 && !game; ++i) {
      game = tw::os::findGameWindow(name);
      if (!game)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!game) {
      state.SkipWithError("the frame window was not found");
      return;
    }
    tw::os::RecorderOptions o;
    o.bufferSecs = 30;
    o.kbps = 8000;
    o.audio = false;
    o.storeDir = (dir / "store").string();
    o.clipDir = (dir / "clips").string();
    tw::os::ReplayRecorder recorder(o, nullptr);
    if (!recorder.start(*game)) {
      state.SkipWithError(recorder.error().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto frames0 = recorder.framesWritten();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const auto frames = recorder.framesWritten() - frames0;
    const auto s0 = std::chrono::steady_clock::now();
    const tw::os::ClipResult clip = recorder.save();
    const double saveMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
    if (!clip.error.empty()) {
      state.SkipWithError(clip.error.c_str());
      return;
    }
    state.counters["frames/s"] = static_cast<double>(frames) / secs;
    state.counters["CPU %"] = 100.0 * cpu / secs;
    state.counters["save ms"] = saveMs;
    state.counters["stored MB"] = static_cast<double>(recorder.storedBytes()) / 1e6;
    recorder.stop();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureToStore)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
