// Windows only (selected by CMake): the replay buffer's Windows pieces that
// Wine can run — finding a game's window among real top-level windows of
// this process, the save key, and the graphics-capture and encoder checks,
// which under Wine must report what is missing instead of pretending.
#include "../harness.h"

#include "tidewell/os/audiocapture.h"
#include "tidewell/os/clipfile.h"
#include "tidewell/os/hotkey.h"
#include "tidewell/os/processes.h"
#include "tidewell/os/streamencoder.h"
#include "tidewell/os/windowcapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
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

namespace {

// Packets handed back in order, as the recorder's store would.
class VectorSource final : public tw::os::PacketSource {
public:
  explicit VectorSource(std::vector<tw::os::EncodedPacket> packets) : m_packets(std::move(packets)) {}
  bool next(tw::os::EncodedPacket& packet) override {
    if (m_next >= m_packets.size())
      return false;
    packet = m_packets[m_next++];
    return true;
  }

private:
  std::vector<tw::os::EncodedPacket> m_packets;
  std::size_t m_next = 0;
};

std::string tempPath(const std::string& name) {
  char dir[MAX_PATH];
  ::GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "tw_replay_" + std::to_string(::GetCurrentProcessId()) + "_" + name;
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The top-level boxes of an MP4, or an empty list when they do not tile the
// file exactly.
std::vector<std::string> topLevelBoxes(const std::vector<std::uint8_t>& file) {
  std::vector<std::string> boxes;
  std::size_t at = 0;
  while (at + 8 <= file.size()) {
    std::uint64_t size = be32(&file[at]);
    std::size_t header = 8;
    if (size == 1 && at + 16 <= file.size()) {
      size = (std::uint64_t(be32(&file[at + 8])) << 32) | be32(&file[at + 12]);
      header = 16;
    }
    if (size < header || at + size > file.size())
      return {};
    boxes.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
    at += static_cast<std::size_t>(size);
  }
  if (at != file.size())
    return {};
  return boxes;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What a clip write may answer when the system cannot write one (no Media
// Foundation, or a sink writer without an MP4 sink, as under Wine).
const std::regex kClipStepFailure(
    R"(^(Media Foundation não está disponível.*|)"
    R"((MFStartup|MFCreateAttributes|MFCreateSinkWriterFromURL|MFCreateMediaType|AddStream|SetInputMediaType|)"
    R"(BeginWriting|MFCreateMemoryBuffer|Lock|MFCreateSample|WriteSample|Finalize) \(hr=0x[0-9A-F]{8}\))$)");

} // namespace

TEST_CASE(
    "stream encoder and clip file: an MP4 from H.264 and AAC packets, or the documented unavailable text") {
  const auto why = tw::os::streamEncoderUnavailableReason();
  tw::os::EncoderFormat fmt;
  fmt.width = 320;
  fmt.height = 240;
  fmt.kbps = 2000;
  fmt.audio = true;
  std::vector<tw::os::EncodedPacket> packets;
  std::unique_ptr<tw::os::StreamEncoder> encoder;
  std::string error;
  try {
    encoder =
        tw::os::openStreamEncoder(fmt, [&](tw::os::EncodedPacket&& p) { packets.push_back(std::move(p)); });
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (why) {
    std::printf("encoder: %s\nopen: %s\n", why->c_str(), error.empty() ? "(no error)" : error.c_str());
    CHECK(why->find("não está disponível") != std::string::npos ||
          *why == "nenhum codificador de vídeo H.264 está instalado neste Windows");
    // Nothing can encode here, and opening says exactly why.
    CHECK(encoder == nullptr);
    CHECK_EQ(error, *why);
    SKIP("no H.264 encoder here (" + *why + "): the encode is checked on Windows (README)");
  }
  if (!encoder)
    throw tw::ostest::Failure{"an encoder is registered but opening failed: " + error};

  // 2 s: a gradient that moves one pixel per frame, and a 440 Hz tone.
  constexpr int kFrames = 120;
  constexpr std::int64_t kFrame100ns = 10'000'000 / 60;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(fmt.width) * fmt.height * 4);
  std::vector<float> sound(800 * 2);
  for (int i = 0; i < kFrames; ++i) {
    for (int y = 0; y < fmt.height; ++y)
      for (int x = 0; x < fmt.width; ++x) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * fmt.width + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + i);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 128;
        p[3] = 255;
      }
    for (std::size_t k = 0; k < 800; ++k)
      sound[2 * k] = sound[2 * k + 1] =
          0.25f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * (i * 800 + k) / 48000.0));
    tw::os::CapturedFrame f;
    f.data = pixels.data();
    f.width = fmt.width;
    f.height = fmt.height;
    f.stride = fmt.width * 4;
    // The recording's clock does not start at zero.
    const std::int64_t pts = 50'000'000 + i * kFrame100ns;
    encoder->writeVideo(f, pts);
    encoder->writeAudio(sound.data(), 800, pts);
  }
  encoder->finish();

  std::vector<const tw::os::EncodedPacket*> video, audio;
  for (const auto& p : packets)
    (p.stream == tw::os::EncodedPacket::Stream::Video ? video : audio).push_back(&p);
  // Every frame came out after the drain, the first one a key frame, in
  // order and on the clock they were given.
  CHECK_EQ(video.size(), static_cast<std::size_t>(kFrames));
  CHECK(video.front()->key);
  CHECK(video.front()->pts >= 50'000'000 && video.front()->pts < 50'000'000 + kFrame100ns);
  for (std::size_t i = 1; i < video.size(); ++i)
    CHECK(video[i]->pts > video[i - 1]->pts);
  CHECK(!encoder->layout().videoConfig.empty());
  CHECK_EQ(encoder->layout().width, 320);
  CHECK_EQ(encoder->layout().height, 240);
  if (encoder->hasAudio()) {
    // 2 s of sound is about 94 AAC frames of 1024 samples.
    CHECK(audio.size() >= 80);
    CHECK(encoder->layout().audioConfig.size() > 12);
  } else {
    std::printf("no AAC encoder: the clip is checked without sound\n");
    CHECK(audio.empty());
  }

  // Sound from before the first picture leads the source; it is left out.
  std::vector<tw::os::EncodedPacket> source;
  if (!audio.empty()) {
    tw::os::EncodedPacket early = *audio.front();
    early.pts = video.front()->pts - 20 * 10'000;
    source.push_back(early);
  }
  source.insert(source.end(), packets.begin(), packets.end());
  const std::string path = tempPath("clip.mp4");
  ::DeleteFileA(path.c_str());
  VectorSource src(std::move(source));
  tw::os::writeClipFile(path, encoder->layout(), src);
  const auto file = readFile(path);
  ::DeleteFileA(path.c_str());
  CHECK(file.size() > 1000);
  CHECK(file.size() >= 12 && std::memcmp(file.data() + 4, "ftyp", 4) == 0);
  const auto boxes = topLevelBoxes(file);
  CHECK(!boxes.empty() && boxes.front() == "ftyp");
  CHECK(contains(boxes, "moov"));
  CHECK(contains(boxes, "mdat"));
}

TEST_CASE(
    "clip file: no picture, a missing folder and a failed write are refused, and nothing is left behind") {
  tw::os::StreamLayout layout;
  layout.width = 320;
  layout.height = 240;
  layout.kbps = 2000;
  auto packet = [](tw::os::EncodedPacket::Stream s, bool key, std::int64_t pts) {
    tw::os::EncodedPacket p;
    p.stream = s;
    p.key = key;
    p.pts = p.dts = pts;
    p.duration = 10'000'000 / 60;
    // An access unit with an SPS, a PPS and an IDR slice (its content is
    // not a real picture).
    p.data = {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x1e, 0xd9, 0,    0,    0,    1,    0x68,
              0xcb, 0x83, 0xcb, 0x20, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
    return p;
  };
  using S = tw::os::EncodedPacket::Stream;
  const std::string path = tempPath("refused.mp4");
  auto errorOf = [&](const std::string& where, std::vector<tw::os::EncodedPacket> packets) {
    VectorSource src(std::move(packets));
    try {
      tw::os::writeClipFile(where, layout, src);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };

  // No packets, or only sound and pictures that do not start a stream.
  ::DeleteFileA(path.c_str());
  CHECK_EQ(errorOf(path, {}), std::string("nenhum quadro para gravar"));
  CHECK_EQ(
      errorOf(path, {packet(S::Audio, true, 0), packet(S::Video, false, 10), packet(S::Audio, true, 20)}),
      std::string("nenhum quadro para gravar"));
  CHECK(!fileExists(path));

  // A folder that does not exist, whether or not this system can write MP4.
  const std::string missing = tempPath("no-such-dir") + "\\clip.mp4";
  CHECK_EQ(errorOf(missing, {packet(S::Video, true, 0), packet(S::Video, false, 166'666)}),
           std::string("a pasta não existe"));

  // A complete write leaves an MP4; a failed one removes what it made.
  std::vector<tw::os::EncodedPacket> some;
  for (int i = 0; i < 10; ++i)
    some.push_back(packet(S::Video, i == 0, i * 166'666));
  const std::string error = errorOf(path, some);
  if (error.empty()) {
    const auto file = readFile(path);
    ::DeleteFileA(path.c_str());
    CHECK(file.size() >= 12 && std::memcmp(file.data() + 4, "ftyp", 4) == 0);
  } else {
    std::printf("clip write: %s\n", error.c_str());
    if (!std::regex_match(error, kClipStepFailure))
      throw tw::ostest::Failure{"undocumented clip failure: " + error};
    CHECK(!fileExists(path));
  }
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
