#include "tidewell/os/windowcapture.h"
#include <stdexcept>

namespace tw::os {

std::optional<GameWindow> findGameWindow(std::string_view) {
  return std::nullopt;
}

std::unique_ptr<WindowCapture> openWindowCapture(const GameWindow&) {
  throw std::runtime_error("captura de janela não suportada");
}

std::optional<std::string> windowCaptureUnavailableReason() {
  return std::string("captura de janela não suportada");
}

} // namespace tw::os
