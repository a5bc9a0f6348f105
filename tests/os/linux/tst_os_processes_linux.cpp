// Linux only (selected by CMake): process names of real child processes and
// the socket tables with owners of real sockets.
#include "../harness.h"

#include "child.h"
#include "tidewell/os/processes.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

namespace {

// A socket bound to 127.0.0.1 on a free port; the port in host order.
int boundSocket(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::optional<tw::os::SocketEntry> find(const std::vector<tw::os::SocketEntry>& t, std::uint16_t port) {
  for (const auto& e : t)
    if (e.local.port == port && e.local.addr == tw::os::ipv4(127, 0, 0, 1))
      return e;
  return std::nullopt;
}

} // namespace

TEST_CASE("a Windows game started with a backslash path is named by its file name") {
  // `cat` waits on its stdin pipe; argv[0] is what a compatibility layer shows.
  tw::ostest::Child child("/bin/cat", "C:\\Games\\FakeGame.exe", {});
  CHECK(child.running() && child.echoes());
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(child.pid())), std::string("fakegame.exe"));
}

TEST_CASE("a native program started with a slash path is named by its file name") {
  tw::ostest::Child child("/bin/cat", "/opt/Some Game/bin/GameServer", {});
  CHECK(child.running() && child.echoes());
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(child.pid())), std::string("gameserver"));
}

TEST_CASE("a process with an empty argv[0] is named by its comm") {
  tw::ostest::Child child("/bin/cat", "", {});
  CHECK(child.running() && child.echoes());
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(child.pid())), std::string("cat"));
}

TEST_CASE("a process that has ended has no name") {
  std::uint32_t pid = 0;
  {
    tw::ostest::Child child("/bin/cat", "cat", {});
    pid = static_cast<std::uint32_t>(child.pid());
  } // killed and reaped
  CHECK_EQ(tw::os::processName(pid), std::string());
}

TEST_CASE("our UDP socket is in the UDP table with our pid, and not in the TCP table") {
  std::uint16_t port = 0;
  const int fd = boundSocket(SOCK_DGRAM, port);
  CHECK(fd >= 0);
  const auto udp = tw::os::udpSockets();
  CHECK(udp.has_value());
  const auto e = find(*udp, port);
  CHECK(e.has_value());
  CHECK_EQ(e->pid, tw::os::currentProcessId());
  CHECK(e->remote == tw::os::Ipv4Endpoint{});
  const auto tcp = tw::os::tcpSockets();
  CHECK(tcp.has_value());
  CHECK(!find(*tcp, port).has_value());
  ::close(fd);
  const auto after = tw::os::udpSockets();
  CHECK(!find(*after, port).has_value());
}

TEST_CASE("our listening and connected TCP sockets are in the TCP table with our pid and their peers") {
  std::uint16_t port = 0;
  const int listener = boundSocket(SOCK_STREAM, port);
  CHECK(listener >= 0);
  CHECK(::listen(listener, 4) == 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  CHECK(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0);
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const auto tcp = tw::os::tcpSockets();
  CHECK(tcp.has_value());
  bool listening = false, connected = false;
  for (const auto& e : *tcp) {
    if (e.local.port == port && e.remote.port == 0 && e.pid == tw::os::currentProcessId())
      listening = true;
    if (e.local.port == ntohs(mine.sin_port) &&
        e.remote == tw::os::Ipv4Endpoint{tw::os::ipv4(127, 0, 0, 1), port} &&
        e.pid == tw::os::currentProcessId())
      connected = true;
  }
  CHECK(listening);
  CHECK(connected);
  ::close(client);
  ::close(listener);
}

TEST_CASE("a child's UDP socket belongs to the child's pid") {
  // The socket is handed to `cat` as its descriptor 3 and closed here, so
  // only the child holds it.
  std::uint16_t port = 0;
  const int fd = boundSocket(SOCK_DGRAM, port);
  CHECK(fd >= 0);
  int in[2];
  CHECK(::pipe2(in, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 3);
  char arg0[] = "holder";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  CHECK(::posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) == 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  ::close(in[0]);
  const auto udp = tw::os::udpSockets();
  const auto e = udp ? find(*udp, port) : std::nullopt;
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  CHECK(e.has_value());
  CHECK_EQ(e->pid, static_cast<std::uint32_t>(pid));
}

TEST_MAIN()
