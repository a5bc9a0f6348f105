#pragma once
// What the end-to-end tests in network namespaces share: socket addresses,
// a millisecond clock, shell steps and the iptables program that matches the
// packet path's legacy backend.
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace tw::e2e {

inline sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Runs one shell step (namespaces, links, routes); its exit status.
inline int sh(const QString& command) {
  return std::system(command.toLocal8Bit().constData());
}

inline QString iptablesLegacy() {
  return ::access("/usr/sbin/iptables-legacy", X_OK) == 0 ? "iptables-legacy" : "iptables";
}

} // namespace tw::e2e
