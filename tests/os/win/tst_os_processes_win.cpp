// Windows only (selected by CMake): process names of a real child process
// and the owner-pid socket tables with real sockets of this process.
#include "../harness.h"

#include "tidewell/os/processes.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace {

// A global instance starts Winsock 2.2 before any test runs and calls WSACleanup at exit, so every
// socket call below runs with Winsock initialised.
struct Wsa {
  Wsa() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Wsa() { ::WSACleanup(); }
} wsa;

SOCKET bound(int type, std::uint16_t& port) {
  SOCKET s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return INVALID_SOCKET;
  int len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

} // namespace

TEST_CASE("a child process is named by its image file, lower-cased") {
  wchar_t sys[MAX_PATH];
  ::GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + sys + L"\\cmd.exe\" /c pause";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // The child is created suspended, so it never runs its command. Its name is read while the
  // process still exists; only then is it terminated and both handles closed.
  CHECK(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                         nullptr, nullptr, &si, &pi));
  const std::string name = tw::os::processName(pi.dwProcessId);
  ::TerminateProcess(pi.hProcess, 0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  CHECK_EQ(name, std::string("cmd.exe"));
}

TEST_CASE("our UDP socket is in the owner-pid UDP table") {
  std::uint16_t port = 0;
  SOCKET s = bound(SOCK_DGRAM, port);
  CHECK(s != INVALID_SOCKET);
  const auto udp = tw::os::udpSockets();
  CHECK(udp.has_value());
  const tw::os::SocketEntry* found = nullptr;
  // An entry must match both the bound port and the loopback address. If several entries match,
  // the last one wins.
  for (const auto& e : *udp)
    if (e.local.port == port && e.local.addr == tw::os::ipv4(127, 0, 0, 1))
      found = &e;
  CHECK(found != nullptr);
  // The pid is copied out before the socket is closed. Under Wine a wrong owner pid skips the test
  // instead of failing it.
  const std::uint32_t pid = found->pid;
  ::closesocket(s);
  if (pid != tw::os::currentProcessId() && tw::os::runningUnderWine())
    SKIP("owner pids in the connection tables are stubs under Wine (got " + std::to_string(pid) + ")");
  CHECK_EQ(pid, tw::os::currentProcessId());
}

TEST_CASE("our connected TCP socket is in the owner-pid TCP table with its peer") {
  std::uint16_t port = 0;
  SOCKET l = bound(SOCK_STREAM, port);
  CHECK(l != INVALID_SOCKET);
  CHECK(::listen(l, 4) == 0);
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  CHECK(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0);
  sockaddr_in mine{};
  int len = sizeof(mine);
  ::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
  // The table is read while both sockets are still open, so the connection is present. Both are
  // closed afterwards.
  const auto tcp = tw::os::tcpSockets();
  ::closesocket(c);
  ::closesocket(l);
  CHECK(tcp.has_value());
  std::optional<std::uint32_t> pid;
  for (const auto& e : *tcp)
    if (e.local.port == ntohs(mine.sin_port) &&
        e.remote == tw::os::Ipv4Endpoint{tw::os::ipv4(127, 0, 0, 1), port})
      pid = e.pid;
  CHECK(pid.has_value());
  if (*pid != tw::os::currentProcessId() && tw::os::runningUnderWine())
    SKIP("owner pids in the connection tables are stubs under Wine (got " + std::to_string(*pid) + ")");
  CHECK_EQ(*pid, tw::os::currentProcessId());
}

TEST_MAIN()
