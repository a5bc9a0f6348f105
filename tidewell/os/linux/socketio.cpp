/*
 * Sends one datagram to an IPv4 address and port on an open socket, never blocking and never
 * raising SIGPIPE.
 */
#include "../socketio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tw::os {

bool sendDatagram(std::intptr_t socket, std::uint32_t address, std::uint16_t port, const void* data,
                  std::size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  const ssize_t sent = ::sendto(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Only a full send counts; a short send or -1 (including EAGAIN on a full buffer) gives false.
  return sent == static_cast<ssize_t>(size);
}

} // namespace tw::os
