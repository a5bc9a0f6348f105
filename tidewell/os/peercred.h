#pragma once
// Who is on the other end of a local stream socket.
#include <cstdint>
#include <optional>

namespace tw::os {

// The user id the kernel recorded for the peer of a connected local (Unix
// domain) socket when it connected; a process cannot claim another. Linux:
// SO_PEERCRED. Windows: nothing (there the packet path runs in the elevated
// program itself).
std::optional<std::uint32_t> peerUid(std::intptr_t socket);

} // namespace tw::os
