#include "tidewell/os/replayrecorder.h"
#include "tidewell/os/audiocapture.h"
#include "tidewell/os/clipfile.h"
#include "tidewell/os/fileerror.h"
#include "tidewell/os/replaystore.h"
#include "tidewell/os/streamencoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tw::os {
namespace fs = std::filesystem;

namespace {

constexpr auto kNoFrameWarningAfter = std::chrono::seconds(10);
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
constexpr std::int64_t kTicksPerSecond = 10'000'000; // the packets' 100-ns units

const char* const kNoFrames = "sem frames capturados ainda — jogue alguns segundos";
const char* const kNotRecording = "replay não está gravando";
const char* const kNoFrameWarning =
    "nenhum frame em 10 s — o jogo provavelmente está em fullscreen exclusivo; mude para borderless/janela";

fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The local time as "yyyyMMdd-HHmmss-zzz" (milliseconds last).
std::string localStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[40] = {};
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  std::snprintf(buf + n, sizeof(buf) - n, "-%03d", static_cast<int>(ms));
  return buf;
}

// What the store takes on disk at most: the buffer plus two key-frame
// intervals of picture and sound, with a tenth more for bitrate swings.
std::uint64_t storeBytesFor(const RecorderOptions& o) {
  const std::uint64_t bytesPerSecond = static_cast<std::uint64_t>(o.kbps) * 1000 / 8 + 16'000;
  return bytesPerSecond * static_cast<std::uint64_t>(o.bufferSecs + 4) * 11 / 10;
}

std::string clipError(const std::string& dir, const std::string& reason) {
  return "não foi possível gravar o clipe em " + dir + ": " + reason;
}

// What the recorder, its capture thread and the saves share.
struct RecorderShared {
  RecorderOptions options;
  ReplayRecorder::ErrorCallback onAsyncError;

  std::atomic<bool> running{false};    // cleared to end the frame loop
  std::atomic<bool> loopActive{false}; // the capture thread is in its frame loop
  std::atomic<std::uint64_t> frames{0};

  mutable std::mutex lock; // everything below, and the waits
  std::condition_variable changed;
  std::string error;
  int setup = 0; // 0 pending, 1 running, -1 failed
  std::shared_ptr<ReplayStore> store;
  StreamLayout layout;

  std::mutex saveSerial; // one save at a time

  void setError(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    error = text;
  }
  std::shared_ptr<ReplayStore> currentStore() const {
    std::lock_guard<std::mutex> g(lock);
    return store;
  }
};

// Everything the capture thread owns.
class CaptureLoop {
public:
  using State = RecorderShared;
  CaptureLoop(std::shared_ptr<State> state, std::shared_ptr<ReplayStore> store)
      : m_state(std::move(state)), m_store(std::move(store)) {}

  void run(const GameWindow& window) {
    if (!setUp_(window))
      return;
    std::string failure;
    try {
      loop_();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "falha desconhecida na gravação do replay";
    }
    // What the encoders still hold goes to the store, also after a failure
    // of the capture: the last moments are what a player wants to keep.
    try {
      m_encoder->finish();
    } catch (const std::exception& e) {
      if (failure.empty())
        failure = e.what();
    }
    m_encoder.reset();
    const bool stopped = !m_state->running.load();
    m_state->running = false;
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      if (!failure.empty())
        m_state->error = failure;
      m_state->loopActive = false;
    }
    m_state->changed.notify_all();
    // A failure while recording is reported; one while stopping is kept in
    // error() only (the caller of stop() is waiting for us).
    if (!failure.empty() && !stopped && m_state->onAsyncError)
      m_state->onAsyncError(failure, true);
  }

private:
  bool setUp_(const GameWindow& window) {
    try {
      m_capture = openWindowCapture(window);
      if (m_state->options.audio) {
        try {
          m_audio = openGameAudio(window.pid);
        } catch (const std::exception&) {
          m_audio.reset(); // the recording goes on without sound
        }
      }
      EncoderFormat format;
      format.width = m_capture->width();
      format.height = m_capture->height();
      format.kbps = m_state->options.kbps;
      format.audio = m_audio != nullptr;
      ReplayStore* store = m_store.get();
      m_encoder = openStreamEncoder(format, [store](EncodedPacket&& p) { store->add(p); });
      if (!m_encoder->hasAudio())
        m_audio.reset();
    } catch (const std::exception& e) {
      m_encoder.reset();
      m_audio.reset();
      m_capture.reset();
      std::lock_guard<std::mutex> g(m_state->lock);
      m_state->error = e.what();
      m_state->setup = -1;
      m_state->running = false;
      m_state->changed.notify_all();
      return false;
    }
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->layout = m_encoder->layout();
    m_state->setup = 1;
    m_state->loopActive = true;
    m_state->changed.notify_all();
    return true;
  }

  void loop_() {
    const auto captureStart = std::chrono::steady_clock::now();
    // Picture and sound share one clock: the recording's start.
    m_originNs = steadyNs();
    bool warned = false;
    while (m_state->running.load()) {
      const std::optional<CapturedFrame> frame = m_capture->nextFrame();
      if (frame) {
        m_encoder->writeVideo(*frame, std::max<std::int64_t>(0, (frame->timeNs - m_originNs) / 100));
        m_state->frames.fetch_add(1);
      }
      drainAudio_();

      if (!warned && m_state->frames.load() == 0 &&
          std::chrono::steady_clock::now() - captureStart >= kNoFrameWarningAfter) {
        warned = true;
        if (m_state->onAsyncError)
          m_state->onAsyncError(kNoFrameWarning, false);
      }
      if (!frame)
        std::this_thread::sleep_for(kIdleSleep);
    }
  }

  void drainAudio_() {
    if (!m_audio)
      return;
    m_audioBuf.clear();
    std::int64_t firstNs = 0;
    const std::size_t n = m_audio->read(m_audioBuf, firstNs);
    if (n > 0)
      m_encoder->writeAudio(m_audioBuf.data(), n, (firstNs - m_originNs) / 100);
  }

  std::shared_ptr<State> m_state;
  std::shared_ptr<ReplayStore> m_store;
  std::unique_ptr<WindowCapture> m_capture;
  std::unique_ptr<AudioCapture> m_audio;
  std::unique_ptr<StreamEncoder> m_encoder;
  std::int64_t m_originNs = 0;
  std::vector<float> m_audioBuf;
};

} // namespace

struct ReplayRecorder::State : RecorderShared {};

ReplayRecorder::ReplayRecorder(RecorderOptions options, ErrorCallback onAsyncError)
    : m_state(std::make_shared<State>()) {
  options.bufferSecs = std::clamp(options.bufferSecs, 10, 1800);
  options.kbps = std::clamp(options.kbps, 1500, 60000);
  m_state->options = std::move(options);
  m_state->onAsyncError = std::move(onAsyncError);
}

ReplayRecorder::~ReplayRecorder() {
  stop();
}

bool ReplayRecorder::start(const GameWindow& window) {
  if (m_state->running.load())
    return true;
  // A capture thread that ended by itself (the window closed) is joined
  // and its store dropped before another starts: there is never more than
  // one.
  if (m_thread.joinable())
    m_thread.join();
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->error.clear();
    m_state->setup = 0;
    m_state->store.reset();
  }
  m_state->frames = 0;

  // Packets of an earlier run are never part of a new clip.
  const std::string& dirText = m_state->options.storeDir;
  const fs::path dir = toPath(dirText);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (dirText.empty() || !fs::is_directory(dir)) {
    m_state->setError("não foi possível criar a pasta do buffer: " + dirText +
                      (ec ? ": " + fileErrorReason(ec) : std::string()));
    return false;
  }
  ReplayStore::removeLeftovers(dirText);
  // The store fills up to the buffer's length at the chosen bitrate: a disk
  // without that room would only fail mid-game.
  const std::uint64_t needed = storeBytesFor(m_state->options);
  const fs::space_info space = fs::space(dir, ec);
  if (!ec && space.available < needed) {
    m_state->setError("espaço livre insuficiente em " + dirText + ": o buffer de " +
                      std::to_string(m_state->options.bufferSecs) + " s precisa de cerca de " +
                      std::to_string(needed / 1'000'000 + 1) + " MB");
    return false;
  }
  auto store = std::make_shared<ReplayStore>(dirText, static_cast<std::int64_t>(m_state->options.bufferSecs) *
                                                          kTicksPerSecond);
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->store = store;
  }

  m_state->running = true;
  std::shared_ptr<RecorderShared> shared = m_state;
  m_thread = std::thread([shared, store, window] { CaptureLoop(shared, store).run(window); });
  std::unique_lock<std::mutex> lk(m_state->lock);
  m_state->changed.wait(lk, [&] { return m_state->setup != 0; });
  const bool ok = m_state->setup > 0;
  if (!ok)
    m_state->store.reset();
  lk.unlock();
  if (!ok) {
    m_thread.join();
    m_state->running = false;
  }
  return ok;
}

void ReplayRecorder::stop() {
  m_state->running = false;
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // Called from the capture thread itself (by the error callback): it
      // cannot wait for itself; the loop ends on its own, holding its own
      // references to the shared state and the store.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->store.reset(); // its files go once no save reads them
}

bool ReplayRecorder::running() const {
  return m_state->running.load();
}

bool ReplayRecorder::saveable() const {
  const std::shared_ptr<ReplayStore> store = m_state->currentStore();
  return store && (m_state->running.load() || !store->empty());
}

std::string ReplayRecorder::error() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->error;
}

ClipResult ReplayRecorder::save() {
  std::lock_guard<std::mutex> serial(m_state->saveSerial);
  std::shared_ptr<ReplayStore> store;
  StreamLayout layout;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    store = m_state->store;
    layout = m_state->layout;
  }
  if (!store)
    return {{}, kNotRecording};
  if (store->empty())
    return {{}, m_state->running.load() ? kNoFrames : kNotRecording};

  const std::string& dirText = m_state->options.clipDir;
  const fs::path dir = toPath(dirText);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    return {{},
            clipError(dirText, fileErrorReason(ec ? ec : std::make_error_code(std::errc::not_a_directory)))};

  // A name of its own, also for saves within one millisecond. The clip is
  // written under a temporary name and appears whole or not at all.
  const std::string stamp = localStamp();
  fs::path target;
  for (int n = 0;; ++n) {
    target = dir / ("replay-" + stamp + (n ? "-" + std::to_string(n) : std::string()) + ".mp4");
    std::error_code xec;
    if (!fs::exists(target, xec) && !fs::exists(fs::path(target).concat(".part"), xec))
      break;
  }
  const fs::path partial = fs::path(target).concat(".part");
  try {
    const std::unique_ptr<PacketSource> packets =
        store->snapshot(static_cast<std::int64_t>(m_state->options.bufferSecs) * kTicksPerSecond);
    writeClipFile(toUtf8(partial), layout, *packets);
  } catch (const std::exception& e) {
    return {{}, clipError(dirText, e.what())};
  }
  fs::rename(partial, target, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(partial, rec);
    return {{}, clipError(dirText, fileErrorReason(ec))};
  }
  return {toUtf8(target), {}};
}

std::uint64_t ReplayRecorder::framesWritten() const {
  return m_state->frames.load();
}

std::uint64_t ReplayRecorder::storedBytes() const {
  const std::shared_ptr<ReplayStore> store = m_state->currentStore();
  return store ? store->bytes() : 0;
}

double ReplayRecorder::storedSecs() const {
  const std::shared_ptr<ReplayStore> store = m_state->currentStore();
  return store ? static_cast<double>(store->span()) / kTicksPerSecond : 0.0;
}

std::optional<std::string> replayUnavailableReason() {
  if (auto why = windowCaptureUnavailableReason())
    return why;
  return streamEncoderUnavailableReason();
}

} // namespace tw::os
