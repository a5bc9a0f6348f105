#include "tidewell/os/replayrecorder.h"
#include "tidewell/os/audiocapture.h"
#include "tidewell/os/segmentwriter.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tw::os {
namespace fs = std::filesystem;

namespace {

constexpr auto kNoFrameWarningAfter = std::chrono::seconds(10);
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
// Sound read before the segment's first frame is kept this long, so that a
// new segment starts with the sound of its first moments.
constexpr std::size_t kMaxEarlyAudioFrames = static_cast<std::size_t>(kAudioRate) * 2;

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

// The local time as "yyyyMMdd-HHmmss".
std::string localStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32] = {};
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

const char* segmentName(int index) {
  return index == 0 ? "segA.mp4" : "segB.mp4";
}

// What the recorder and its capture thread share.
struct RecorderShared {
  RecorderOptions options;
  std::function<void(const std::string&)> onAsyncError;

  std::atomic<bool> running{false};     // cleared to end the frame loop
  std::atomic<bool> loopActive{false};  // the capture thread is in its frame loop
  std::atomic<bool> saveRequest{false}; // raised by save()
  std::atomic<std::uint64_t> savedCounter{0};
  std::atomic<std::uint64_t> frames{0}; // written since start

  mutable std::mutex lock; // the texts and parts below, and the waits
  std::condition_variable changed;
  std::string error;
  int setup = 0; // 0 pending, 1 running, -1 failed
  std::vector<std::string> savedParts;
  std::string saveError;
  std::mutex saveSerial; // one save() at a time

  void setError(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    error = text;
  }
};

// Everything the capture thread owns.
class CaptureLoop {
public:
  CaptureLoop(std::shared_ptr<RecorderShared> state) : m_state(std::move(state)) {}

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
    // Finish the running segment (also after a failure: what it holds may
    // still be readable).
    if (m_writer) {
      try {
        m_writer->finish();
      } catch (const std::exception& e) {
        if (failure.empty())
          failure = e.what();
      }
      m_writer.reset();
    }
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
      m_state->onAsyncError(failure);
  }

private:
  bool setUp_(const GameWindow& window) {
    try {
      m_capture = openWindowCapture(window);
      if (m_state->options.audio) {
        try {
          m_audio = openGameAudio(window.pid);
        } catch (const std::exception&) {
          m_audio.reset(); // the segments record without sound
        }
      }
      m_width = m_capture->width();
      m_height = m_capture->height();
      openWriter_();
    } catch (const std::exception& e) {
      m_writer.reset();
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
    m_state->setup = 1;
    m_state->loopActive = true;
    m_state->changed.notify_all();
    return true;
  }

  fs::path segmentPath_(int index) const { return toPath(m_state->options.segmentDir) / segmentName(index); }

  void openWriter_() {
    SegmentFormat format;
    format.width = m_width;
    format.height = m_height;
    format.kbps = m_state->options.kbps;
    format.audio = m_audio != nullptr;
    m_writer = openSegmentWriter(toUtf8(segmentPath_(m_active)), format);
    m_segmentStartNs = -1;
    m_segmentFrames = 0;
  }

  void loop_() {
    const auto captureStart = std::chrono::steady_clock::now();
    bool warned = false;
    while (m_state->running.load()) {
      if (m_state->saveRequest.exchange(false))
        saveClip_();

      const std::optional<CapturedFrame> frame = m_capture->nextFrame();
      if (frame) {
        if (m_segmentStartNs < 0) {
          m_segmentStartNs = frame->timeNs;
          flushEarlyAudio_();
        }
        const std::int64_t pts = std::max<std::int64_t>(0, (frame->timeNs - m_segmentStartNs) / 100);
        m_writer->writeVideo(*frame, pts);
        ++m_segmentFrames;
        m_state->frames.fetch_add(1);
      }
      drainAudio_();

      if (m_segmentStartNs >= 0 &&
          steadyNs() - m_segmentStartNs >=
              static_cast<std::int64_t>(m_state->options.segmentSecs) * 1'000'000'000)
        rotate_();

      if (!warned && m_state->frames.load() == 0 &&
          std::chrono::steady_clock::now() - captureStart >= kNoFrameWarningAfter) {
        warned = true;
        if (m_state->onAsyncError)
          m_state->onAsyncError(kNoFrameWarning);
      }
      if (!frame)
        std::this_thread::sleep_for(kIdleSleep);
    }
  }

  // Sound is timed against the segment's first frame; what was played
  // before it is dropped.
  void drainAudio_() {
    if (!m_audio)
      return;
    m_audioBuf.clear();
    std::int64_t firstNs = 0;
    const std::size_t n = m_audio->read(m_audioBuf, firstNs);
    if (n == 0 || !m_writer->hasAudio())
      return;
    if (m_segmentStartNs < 0) {
      // No frame in this segment yet: keep the most recent sound until one comes.
      if (m_early.empty())
        m_earlyFirstNs = firstNs;
      m_early.insert(m_early.end(), m_audioBuf.begin(),
                     m_audioBuf.begin() + static_cast<std::ptrdiff_t>(n * 2));
      const std::size_t frames = m_early.size() / kAudioChannels;
      if (frames > kMaxEarlyAudioFrames) {
        const std::size_t drop = frames - kMaxEarlyAudioFrames;
        m_early.erase(m_early.begin(), m_early.begin() + static_cast<std::ptrdiff_t>(drop * kAudioChannels));
        m_earlyFirstNs += static_cast<std::int64_t>(drop) * 1'000'000'000 / kAudioRate;
      }
      return;
    }
    writeAudio_(m_audioBuf.data(), n, firstNs);
  }

  void flushEarlyAudio_() {
    if (!m_early.empty())
      writeAudio_(m_early.data(), m_early.size() / kAudioChannels, m_earlyFirstNs);
    m_early.clear();
  }

  void writeAudio_(const float* samples, std::size_t frames, std::int64_t firstNs) {
    std::int64_t offsetNs = firstNs - m_segmentStartNs;
    if (offsetNs < 0) {
      const auto drop = static_cast<std::size_t>((-offsetNs * kAudioRate + 999'999'999) / 1'000'000'000);
      if (drop >= frames)
        return;
      samples += drop * kAudioChannels;
      frames -= drop;
      offsetNs += static_cast<std::int64_t>(drop) * 1'000'000'000 / kAudioRate;
    }
    m_writer->writeAudio(samples, frames, std::max<std::int64_t>(0, offsetNs) / 100);
  }

  void rotate_() {
    m_writer->finish();
    m_writer.reset();
    m_active ^= 1;
    m_early.clear();
    openWriter_();
  }

  void saveClip_() {
    m_writer->finish();
    m_writer.reset();
    const bool activeHasFrames = m_segmentFrames > 0;

    std::vector<std::string> parts;
    std::string error;
    const fs::path clipDir = toPath(m_state->options.clipDir);
    std::error_code ec;
    fs::create_directories(clipDir, ec);
    if (ec && !fs::is_directory(clipDir)) {
      error = "não foi possível criar a pasta dos clipes: " + m_state->options.clipDir;
    } else {
      const std::string stamp = localStamp();
      // The older segment, then the running one.
      const int order[2] = {m_active ^ 1, m_active};
      int part = 1;
      for (int index : order) {
        const fs::path segment = segmentPath_(index);
        if (index == m_active && !activeHasFrames)
          continue;
        std::error_code sec;
        if (!fs::is_regular_file(segment, sec) || fs::file_size(segment, sec) == 0 || sec)
          continue;
        const fs::path target = clipDir / ("replay-" + stamp + "_part" + std::to_string(part) + ".mp4");
        std::error_code cec;
        fs::remove(target, cec);
        if (fs::copy_file(segment, target, fs::copy_options::overwrite_existing, cec) && !cec) {
          parts.push_back(toUtf8(target));
          ++part;
        }
      }
      // A clip saved earlier in the same second may have had more parts.
      for (; part <= 2; ++part) {
        std::error_code rec;
        fs::remove(clipDir / ("replay-" + stamp + "_part" + std::to_string(part) + ".mp4"), rec);
      }
      if (parts.empty())
        error = kNoFrames;
    }
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      m_state->savedParts = std::move(parts);
      m_state->saveError = std::move(error);
      m_state->savedCounter.fetch_add(1);
    }
    m_state->changed.notify_all();
    // Recording goes on in the same segment file, afresh; the older segment
    // stays as history.
    m_early.clear();
    openWriter_();
  }

  std::shared_ptr<RecorderShared> m_state;
  std::unique_ptr<WindowCapture> m_capture;
  std::unique_ptr<AudioCapture> m_audio;
  std::unique_ptr<SegmentWriter> m_writer;
  int m_width = 0, m_height = 0;
  int m_active = 0;                   // 0 = segA.mp4, 1 = segB.mp4
  std::int64_t m_segmentStartNs = -1; // first frame of the running segment
  std::uint64_t m_segmentFrames = 0;
  std::vector<float> m_audioBuf;
  std::vector<float> m_early; // sound read before the segment's first frame
  std::int64_t m_earlyFirstNs = 0;
};

} // namespace

struct ReplayRecorder::State : RecorderShared {};

ReplayRecorder::ReplayRecorder(RecorderOptions options, std::function<void(const std::string&)> onAsyncError)
    : m_state(std::make_shared<State>()) {
  options.segmentSecs = std::clamp(options.segmentSecs, 10, 300);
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
  // A capture thread that ended by itself (a failure mid-way) is joined
  // before another starts: there is never more than one.
  if (m_thread.joinable())
    m_thread.join();
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->error.clear();
    m_state->setup = 0;
    m_state->savedParts.clear();
    m_state->saveError.clear();
  }
  m_state->frames = 0;
  m_state->saveRequest = false;

  // Segments of an earlier run are never part of a new clip.
  const fs::path dir = toPath(m_state->options.segmentDir);
  for (int index : {0, 1}) {
    std::error_code ec;
    const fs::path leftover = dir / segmentName(index);
    fs::remove(leftover, ec);
    if (ec && fs::exists(leftover)) {
      m_state->setError("não foi possível apagar o segmento anterior: " + toUtf8(leftover));
      return false;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (m_state->options.segmentDir.empty() || !fs::is_directory(dir)) {
    m_state->setError("não foi possível criar a pasta dos segmentos: " + m_state->options.segmentDir);
    return false;
  }

  m_state->running = true;
  std::shared_ptr<RecorderShared> shared = m_state;
  m_thread = std::thread([shared, window] { CaptureLoop(shared).run(window); });
  std::unique_lock<std::mutex> lk(m_state->lock);
  m_state->changed.wait(lk, [&] { return m_state->setup != 0; });
  const bool ok = m_state->setup > 0;
  lk.unlock();
  if (!ok) {
    m_thread.join();
    m_state->running = false;
  }
  return ok;
}

void ReplayRecorder::stop() {
  m_state->running = false;
  if (!m_thread.joinable())
    return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    // Called from the capture thread itself (by the error callback): it
    // cannot wait for itself; the loop ends on its own, holding its own
    // reference to the shared state.
    m_thread.detach();
    return;
  }
  m_thread.join();
}

bool ReplayRecorder::running() const {
  return m_state->running.load();
}

std::string ReplayRecorder::error() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->error;
}

ClipResult ReplayRecorder::save(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> serial(m_state->saveSerial);
  if (!m_state->running.load())
    return {{}, kNotRecording};
  if (m_state->frames.load() == 0)
    return {{}, kNoFrames};

  std::unique_lock<std::mutex> lk(m_state->lock);
  const std::uint64_t before = m_state->savedCounter.load();
  m_state->saveRequest = true;
  const bool done = m_state->changed.wait_for(
      lk, timeout, [&] { return m_state->savedCounter.load() != before || !m_state->loopActive.load(); });
  if (!done || m_state->savedCounter.load() == before) {
    // Withdraw the request (the capture thread may still have taken it: its
    // clip then simply appears later).
    m_state->saveRequest = false;
    if (!m_state->loopActive.load())
      return {{}, m_state->error.empty() ? std::string(kNotRecording) : m_state->error};
    return {{}, "o clipe não ficou pronto a tempo"};
  }
  ClipResult result;
  result.parts = std::move(m_state->savedParts);
  result.error = std::move(m_state->saveError);
  m_state->savedParts.clear();
  m_state->saveError.clear();
  if (result.error.empty() && result.parts.empty())
    result.error = kNoFrames;
  return result;
}

std::uint64_t ReplayRecorder::framesWritten() const {
  return m_state->frames.load();
}

std::optional<std::string> replayUnavailableReason() {
  if (auto why = windowCaptureUnavailableReason())
    return why;
  return segmentEncoderUnavailableReason();
}

} // namespace tw::os
