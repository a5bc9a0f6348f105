/*
 * No peer user id is available here: every handle yields an empty optional.
 */
#include "tidewell/os/peercred.h"

namespace tw::os {

std::optional<std::uint32_t> peerUid(std::intptr_t) {
  return std::nullopt;
}

} // namespace tw::os
