#include "tidewell/os/audiocapture.h"
#include <stdexcept>

namespace tw::os {

std::unique_ptr<AudioCapture> openGameAudio(std::uint32_t) {
  throw std::runtime_error("captura de áudio não suportada");
}

} // namespace tw::os
