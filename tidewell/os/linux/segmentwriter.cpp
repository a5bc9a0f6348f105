/*
 * No video encoder exists here: opening a writer always throws, and the reason query always
 * reports the same message, so callers can check before opening.
 */
#include "tidewell/os/segmentwriter.h"
#include <stdexcept>

namespace tw::os {

std::unique_ptr<SegmentWriter> openSegmentWriter(const std::string&, const SegmentFormat&) {
  throw std::runtime_error("codificador de vídeo não suportado");
}

std::optional<std::string> segmentEncoderUnavailableReason() {
  return std::string("codificador de vídeo não suportado");
}

} // namespace tw::os
