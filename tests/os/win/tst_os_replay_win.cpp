// Windows only (selected by CMake): the replay buffer's Windows pieces that
// Wine can run — finding a game's window among real top-level windows of
// this process, the save key, and the graphics-capture and encoder checks,
// which under Wine must report what is missing instead of pretending.
#include "../harness.h"

#include "tidewell/os/audiocapture.h"
#include "tidewell/os/hotkey.h"
#include "tidewell/os/processes.h"
#include "tidewell/os/segmentwriter.h"
#include "tidewell/os/windowcapture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

std::string ownExeName() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  const auto slash = p.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? p : p.substr(slash + 1);
  std::string out;
  for (wchar_t c : name)
    out.push_back(static_cast<char>(c)); // ASCII test name
  return out;
}

std::string swapCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

const wchar_t* windowClass() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TidewellReplayTestWindow";
    ::RegisterClassW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

// A top-level window of this process, destroyed at the end of the scope.
struct TestWindow {
  HWND hwnd = nullptr;
  TestWindow(int w, int h, bool visible, HWND owner = nullptr) {
    hwnd = ::CreateWindowExW(0, windowClass(), L"replay test", WS_POPUP | (visible ? WS_VISIBLE : 0), 10, 10,
                             w, h, owner, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd)
      throw tw::ostest::Failure{"CreateWindowExW failed"};
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() { ::DestroyWindow(hwnd); }
};

// Messages of this thread's windows (Wine keeps window state in step through them).
void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    ::DispatchMessageW(&msg);
}

template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred())
      return true;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

constexpr int kF24 = 135;

} // namespace

TEST_CASE("findGameWindow: this process's visible 640x480 window, by its name in the other case") {
  TestWindow win(640, 480, true);
  pump();
  const auto found = tw::os::findGameWindow(swapCase(ownExeName()));
  CHECK(found.has_value());
  CHECK_EQ(found->handle, reinterpret_cast<std::uintptr_t>(win.hwnd));
  CHECK_EQ(found->pid, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  CHECK_EQ(found->width, 640);
  CHECK_EQ(found->height, 480);
}

TEST_CASE("findGameWindow: windows that are not a game's main window are passed over") {
  struct Row {
    const char* what;
    int w, h;
    bool visible, owned, expectFound;
  };
  const Row rows[] = {
      {"100x100 (not larger than 100)", 100, 100, true, false, false},
      {"640x100 (not taller than 100)", 640, 100, true, false, false},
      {"100x480 (not wider than 100)", 100, 480, true, false, false},
      {"101x101 (just large enough)", 101, 101, true, false, true},
      {"hidden 640x480", 640, 480, false, false, false},
      {"owned 640x480 (its owner is small)", 640, 480, true, true, false},
  };
  const std::string exe = ownExeName();
  for (const Row& r : rows) {
    // The owner itself is too small to count.
    TestWindow owner(50, 50, true);
    TestWindow win(r.w, r.h, r.visible, r.owned ? owner.hwnd : nullptr);
    pump();
    const auto found = tw::os::findGameWindow(exe);
    if (found.has_value() != r.expectFound)
      throw tw::ostest::Failure{std::string(r.what) + ": found=" + (found ? "yes" : "no")};
    if (found && found->handle != reinterpret_cast<std::uintptr_t>(win.hwnd))
      throw tw::ostest::Failure{std::string(r.what) + ": another window was found"};
  }
}

TEST_CASE("findGameWindow: an executable that does not run finds nothing") {
  TestWindow win(640, 480, true);
  pump();
  CHECK(!tw::os::findGameWindow("tidewell-no-such-game.exe").has_value());
  CHECK(!tw::os::findGameWindow("").has_value());
  // A prefix of the real name is not the name.
  const std::string exe = ownExeName();
  CHECK(!tw::os::findGameWindow(exe.substr(0, exe.size() - 1)).has_value());
}

TEST_CASE("hotkey: registers, a second registration of the key fails, and it is free again afterwards") {
  std::atomic<int> presses{0};
  auto first = tw::os::registerGlobalHotkey(kF24, [&] { ++presses; });
  CHECK(first != nullptr);
  std::string error;
  try {
    auto second = tw::os::registerGlobalHotkey(kF24, [] {});
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  CHECK_EQ(error, std::string("a tecla já está em uso por outro programa"));
  first.reset();
  auto again = tw::os::registerGlobalHotkey(kF24, [] {});
  CHECK(again != nullptr);
  // Another key at the same time is a different registration (same id, its
  // own thread): both can be held.
  auto other = tw::os::registerGlobalHotkey(kF24 - 1, [] {});
  CHECK(other != nullptr);
}

TEST_CASE("hotkey: a synthesised key press reaches the callback once per press") {
  std::atomic<int> presses{0};
  auto key = tw::os::registerGlobalHotkey(kF24, [&] { ++presses; });
  INPUT in[2]{};
  in[0].type = INPUT_KEYBOARD;
  in[0].ki.wVk = kF24;
  in[1] = in[0];
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  if (::SendInput(2, in, sizeof(INPUT)) != 2)
    SKIP("SendInput is refused here, so no key press can be synthesised");
  if (!waitFor([&] { return presses.load() >= 1; }, std::chrono::milliseconds(3000)))
    SKIP("this system does not turn synthesised input into WM_HOTKEY (Wine's null display driver)");
  CHECK(::SendInput(2, in, sizeof(INPUT)) == 2);
  CHECK(waitFor([&] { return presses.load() >= 2; }, std::chrono::milliseconds(3000)));
  // Nothing else arrives: each press counted once.
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  CHECK_EQ(presses.load(), 2);
}

TEST_CASE("window capture: support is reported honestly, and an unsupported system refuses to capture") {
  const auto why = tw::os::windowCaptureUnavailableReason();
  TestWindow win(640, 480, true);
  pump();
  const auto found = tw::os::findGameWindow(ownExeName());
  CHECK(found.has_value());
  if (why) {
    CHECK_EQ(*why, std::string("Windows Graphics Capture indisponível neste Windows"));
    std::string error;
    try {
      auto capture = tw::os::openWindowCapture(*found);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    CHECK_EQ(error, *why);
    if (tw::os::runningUnderWine())
      SKIP("Wine has no graphics capture: frames are checked on Windows (README)");
    return;
  }
  CHECK(!tw::os::runningUnderWine()); // Wine never claims support it lacks
  auto capture = tw::os::openWindowCapture(*found);
  CHECK(capture->width() > 0 && capture->width() % 2 == 0);
  CHECK(capture->height() > 0 && capture->height() % 2 == 0);
  std::optional<tw::os::CapturedFrame> frame;
  waitFor([&] { return (frame = capture->nextFrame()).has_value(); }, std::chrono::milliseconds(5000));
  CHECK(frame.has_value());
  CHECK_EQ(frame->width, capture->width());
  CHECK(frame->stride >= frame->width * 4);
}

TEST_CASE("segment writer: an MP4 with H.264 when an encoder exists, the documented failure otherwise") {
  char dir[MAX_PATH];
  ::GetTempPathA(MAX_PATH, dir);
  const std::string path =
      std::string(dir) + "tw_replay_seg_" + std::to_string(::GetCurrentProcessId()) + ".mp4";
  ::DeleteFileA(path.c_str());
  const auto why = tw::os::segmentEncoderUnavailableReason();
  tw::os::SegmentFormat fmt;
  fmt.width = 320;
  fmt.height = 240;
  fmt.kbps = 2000;
  fmt.audio = true;
  // The frames: a gradient, rows top to bottom.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(fmt.width) * fmt.height * 4);
  for (int y = 0; y < fmt.height; ++y)
    for (int x = 0; x < fmt.width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * fmt.width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 128;
      p[3] = 255;
    }
  std::vector<float> sound(800 * 2, 0.25f);
  const std::regex documented(
      R"(^(MFCreateAttributes falhou|MFCreateSinkWriterFromURL falhou|)"
      R"((MFStartup|MFCreateMediaType|AddStream|SetInputMediaType|BeginWriting|MFCreateMemoryBuffer|Lock|)"
      R"(MFCreateSample|WriteSample|Finalize) )"
      R"(\(hr=0x[0-9A-F]{8}\))$)");
  std::string error;
  try {
    auto writer = tw::os::openSegmentWriter(path, fmt);
    for (int i = 0; i < 30; ++i) {
      tw::os::CapturedFrame f;
      f.data = pixels.data();
      f.width = fmt.width;
      f.height = fmt.height;
      f.stride = fmt.width * 4;
      writer->writeVideo(f, static_cast<std::int64_t>(i) * 10'000'000 / 60);
      writer->writeAudio(sound.data(), 800, static_cast<std::int64_t>(i) * 10'000'000 / 60);
    }
    writer->finish();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (why) {
    CHECK(!why->empty());
    std::printf("encoder: %s\nwriter: %s\n", why->c_str(), error.empty() ? "(no error)" : error.c_str());
    if (!error.empty() && error != *why && !std::regex_match(error, documented))
      throw tw::ostest::Failure{"undocumented writer failure: " + error};
    ::DeleteFileA(path.c_str());
    SKIP("no H.264 encoder here (" + *why + "): the encode is checked on Windows (README)");
  }
  if (!error.empty())
    throw tw::ostest::Failure{"an encoder is registered but writing failed: " + error};
  std::ifstream in(path, std::ios::binary);
  CHECK(in.good());
  char head[12]{};
  in.read(head, sizeof(head));
  CHECK(in.gcount() == 12);
  CHECK(std::memcmp(head + 4, "ftyp", 4) == 0);
  in.close();
  ::DeleteFileA(path.c_str());
}

TEST_CASE("segment writer: a file that cannot be created is the sink writer's documented failure") {
  tw::os::SegmentFormat fmt;
  fmt.width = 320;
  fmt.height = 240;
  std::string error;
  try {
    auto writer = tw::os::openSegmentWriter("Z:\\tidewell-no-such-dir\\x\\y\\seg.mp4", fmt);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  CHECK(!error.empty());
  if (error != "MFCreateSinkWriterFromURL falhou" && error.rfind("MFStartup (hr=0x", 0) != 0)
    throw tw::ostest::Failure{"unexpected failure text: " + error};
}

TEST_CASE("game audio: the process-loopback capture starts or says why in Portuguese") {
  std::unique_ptr<tw::os::AudioCapture> audio;
  std::string error;
  try {
    audio = tw::os::openGameAudio(static_cast<std::uint32_t>(::GetCurrentProcessId()));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (!audio) {
    CHECK(!error.empty());
    CHECK(error.find("áudio") != std::string::npos);
    SKIP("no process-loopback capture here (" + error + "): checked on Windows (README)");
  }
  // Nothing of ours plays: reads never wait and give whole stereo frames.
  std::vector<float> samples;
  std::int64_t first = 0;
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = samples.size();
    const std::size_t frames = audio->read(samples, first);
    CHECK_EQ(samples.size() - before, frames * 2);
  }
}

TEST_MAIN()
