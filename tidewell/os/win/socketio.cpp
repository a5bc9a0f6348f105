/*
 * Sends one IPv4 UDP datagram to an address and port given in host byte order, through a socket
 * passed as an integer.
 */
#include "../socketio.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tw::os {

bool sendDatagram(std::intptr_t socket, std::uint32_t address, std::uint16_t port, const void* data,
                  std::size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  const int sent = ::sendto(static_cast<SOCKET>(socket), static_cast<const char*>(data),
                            static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A partial send, or a failure returning SOCKET_ERROR, gives false.
  return sent == static_cast<int>(size);
}

} // namespace tw::os
