/*
 * Reads the user id of the process at the other end of a connected socket through SO_PEERCRED.
 */
#include "tidewell/os/peercred.h"

#include <sys/socket.h>

namespace tw::os {

std::optional<std::uint32_t> peerUid(std::intptr_t socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed call or a reply of the wrong size gives nullopt.
  if (::getsockopt(int(socket), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return std::uint32_t(cred.uid);
}

} // namespace tw::os
