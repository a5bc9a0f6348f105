// Stand-in for the frame-timing tool: prints a CSV stream like the real one.
// Environment:
//   TW_FAKE_PM_ARGS  file that receives the arguments, one per line
//   TW_FAKE_PM_GO    when set, pause after the first frames until this file exists
//   TW_FAKE_PM_EXIT  exit code (default 0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void frames(int count, const char* ms) {
  for (int i = 0; i < count; ++i)
    std::printf("game.exe,4242,0x000001F0,DXGI,0,512,1,Hardware: Independent Flip,0,0,0,%d.125,0.210,%s,%s,"
                "1.500,9.750\n",
                i, ms, ms);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (const char* out = std::getenv("TW_FAKE_PM_ARGS")) {
    std::ofstream args(out, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i)
      args << argv[i] << '\n';
  }

  std::fprintf(stderr, "fake tool: capture starting\n");
  std::fflush(stderr);
  // Output before the header (a data-like line included) must be ignored.
  std::printf("Started recording.\n");
  std::printf("game.exe,4242,0x000001F0,DXGI,0,512,1,Hardware,0,0,0,0.000,0.200,5.000,5.000,1.0,2.0\n");
  std::printf("Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,AllowsTearing,"
              "PresentMode,WasBatched,DwmNotified,Dropped,TimeInSeconds,msInPresentAPI,msBetweenPresents,"
              "msBetweenDisplayChange,msUntilRenderComplete,msUntilDisplayed\r\n");
  frames(30, "10.000");
  frames(1, "0.020"); // duplicate present
  std::fflush(stdout);

  if (const char* go = std::getenv("TW_FAKE_PM_GO")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(go)) {
      if (std::chrono::steady_clock::now() > deadline)
        return 99;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    frames(20, "20.000");
  }
  // A last line without its newline.
  std::printf("game.exe,4242,0x000001F0,DXGI,0,512,1,Hardware,0,0,0,9.000,0.200,20.000,20.000,1.0,2.0");
  std::fflush(stdout);

  const char* code = std::getenv("TW_FAKE_PM_EXIT");
  return code ? std::atoi(code) : 0;
}
