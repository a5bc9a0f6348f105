#pragma once
// What the end-to-end tests in network namespaces share: socket addresses,
// a millisecond clock, shell steps, the iptables program that matches the
// packet path's legacy backend and programs under a game's file name.
#include <QDir>
#include <QFile>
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

// `program` under the file name `name` in `dir`, a folder the test owns
// (made when missing): a hard link, or a copy with the same permissions where
// linking is refused; its path, empty when neither works. A process is named
// by its executable's file, so a stand-in game needs a file of the game's name.
inline QString namedCopy(const QString& program, const QString& dir, const QString& name) {
  if (!QDir().mkpath(dir))
    return {};
  const QString to = QDir(dir).filePath(name);
  QFile::remove(to);
  if (::link(QFile::encodeName(program).constData(), QFile::encodeName(to).constData()) == 0)
    return to;
  if (!QFile::copy(program, to) || !QFile::setPermissions(to, QFile::permissions(program)))
    return {};
  return to;
}

} // namespace tw::e2e
