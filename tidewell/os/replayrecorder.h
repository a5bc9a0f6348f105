#pragma once
// The replay buffer's recorder: a capture thread that takes the game
// window's frames (and its sound), encodes them into two alternating MP4
// segments in the segment folder ("segA.mp4", "segB.mp4"), each covering
// segmentSecs, and on request closes the running segment and copies the
// older one and then the running one into the clip folder as
// "replay-<yyyyMMdd-HHmmss>_part<n>.mp4". Platform-independent: it uses
// windowcapture.h, audiocapture.h and segmentwriter.h.
#include "windowcapture.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::os {

struct RecorderOptions {
  int segmentSecs = 30; // 10..300
  int kbps = 8000;      // 1500..60000
  bool audio = true;
  std::string segmentDir; // created when missing
  std::string clipDir;    // created at the first save
};

struct ClipResult {
  std::vector<std::string> parts; // the copied parts, oldest first
  std::string error;              // empty on success
};

class ReplayRecorder {
public:
  // onAsyncError runs on the capture thread for errors after a successful
  // start (the 10 s no-frame warning, a writer that failed mid-way).
  ReplayRecorder(RecorderOptions options, std::function<void(const std::string&)> onAsyncError);
  ~ReplayRecorder(); // stop()

  // Deletes segment files left by an earlier run, starts the capture thread
  // for the window and waits until its set-up succeeded or failed. False
  // with error() set on failure (the thread has ended then).
  bool start(const GameWindow& window);
  // Ends the frame loop, joins the thread and finishes the running segment.
  void stop();
  bool running() const;
  std::string error() const;

  // Asks the capture thread for a clip and waits at most `timeout`. A save
  // that did not finish in time, or without any frame captured, is a
  // failure with its error text; the wait never reports success falsely.
  ClipResult save(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  // Frames written since start (for status and tests).
  std::uint64_t framesWritten() const;

private:
  struct State;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// Why the replay buffer cannot run here (capture or encoder missing), or
// nothing when it can.
std::optional<std::string> replayUnavailableReason();

} // namespace tw::os
