#pragma once
// The replay buffer's recorder: a capture thread takes the game window's
// frames (and its sound) and encodes them, without pause, into a rolling
// store of encoded packets on disk (replaystore.h) that always holds at
// least the last bufferSecs. A save muxes the last bufferSecs, from the key
// frame at or just before that point, into one MP4 in the clip folder
// ("replay-<yyyyMMdd-HHmmss-zzz>.mp4") on the caller's thread, while the
// capture goes on untouched. When the capture ends by itself (the window
// closed), what was recorded stays saveable until stop() or the next
// start(). Platform-independent: it uses windowcapture.h, audiocapture.h,
// streamencoder.h and clipfile.h.
#include "windowcapture.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tw::os {

struct RecorderOptions {
  int bufferSecs = 60; // 10..1800: what a clip holds
  int kbps = 8000;     // 1500..60000
  bool audio = true;
  std::string storeDir; // the store's own folder, created when missing
  std::string clipDir;  // created at the first save
};

struct ClipResult {
  std::string path;  // the saved clip
  std::string error; // empty on success
};

class ReplayRecorder {
public:
  // onAsyncError runs on the capture thread for errors after a successful
  // start: the 10 s no-frame warning (ended false, the capture goes on), a
  // window that closed, an encoder or store that failed (ended true).
  using ErrorCallback = std::function<void(const std::string& text, bool ended)>;
  ReplayRecorder(RecorderOptions options, ErrorCallback onAsyncError);
  ~ReplayRecorder(); // stop()

  // Deletes what an earlier run left in the store folder, starts the
  // capture thread for the window and waits until its set-up succeeded or
  // failed. False with error() set on failure (the thread has ended then).
  bool start(const GameWindow& window);
  // Ends the capture, joins the thread and discards the store.
  void stop();
  // The capture is running.
  bool running() const;
  // A save can find something: the capture runs, or ended by itself with
  // packets kept.
  bool saveable() const;
  std::string error() const;

  // Writes the last bufferSecs into a new clip. Safe from any one thread at
  // a time (saves are serialised) while the capture runs.
  ClipResult save();

  // Frames encoded since start (for status and tests).
  std::uint64_t framesWritten() const;
  // The store's size on disk and the time it covers (for status and tests).
  std::uint64_t storedBytes() const;
  double storedSecs() const;

private:
  struct State;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// Why the replay buffer cannot run here (capture or encoder missing), or
// nothing when it can.
std::optional<std::string> replayUnavailableReason();

} // namespace tw::os
