#include "tidewell/os/replayrecorder.h"
#include "tidewell/os/segmentwriter.h"

namespace tw::os {

struct ReplayRecorder::State {
  RecorderOptions options;
  std::function<void(const std::string&)> onAsyncError;
  std::string error;
};

ReplayRecorder::ReplayRecorder(RecorderOptions options, std::function<void(const std::string&)> onAsyncError)
    : m_state(std::make_shared<State>()) {
  m_state->options = std::move(options);
  m_state->onAsyncError = std::move(onAsyncError);
}

ReplayRecorder::~ReplayRecorder() {
  stop();
}

bool ReplayRecorder::start(const GameWindow&) {
  m_state->error = "replay não suportado";
  return false;
}

void ReplayRecorder::stop() {}
bool ReplayRecorder::running() const {
  return false;
}
std::string ReplayRecorder::error() const {
  return m_state->error;
}
ClipResult ReplayRecorder::save(std::chrono::milliseconds) {
  return {{}, "replay não está gravando"};
}
std::uint64_t ReplayRecorder::framesWritten() const {
  return 0;
}

std::optional<std::string> replayUnavailableReason() {
  if (auto why = windowCaptureUnavailableReason())
    return why;
  return segmentEncoderUnavailableReason();
}

} // namespace tw::os
