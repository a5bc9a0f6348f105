#pragma once
// Sending on a UDP socket by its descriptor, from any thread: the packet
// thread sends a game's datagrams on a socket that another thread's event
// loop reads.
#include <cstddef>
#include <cstdint>

namespace tw::os {

// One datagram to an IPv4 address (host byte order) and port; false when the
// system refused it (a full buffer included: the datagram is then lost, as
// on a congested link).
bool sendDatagram(std::intptr_t socket, std::uint32_t address, std::uint16_t port, const void* data,
                  std::size_t size);

} // namespace tw::os
