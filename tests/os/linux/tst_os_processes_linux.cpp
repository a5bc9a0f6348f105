// Linux only (selected by CMake): process names of real child processes and
// the socket tables with owners of real sockets.
#include "../harness.h"

#include "child.h"
#include "tempdir.h"
#include "tidewell/os/processes.h"

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

using tw::ostest::Child;
using tw::ostest::namedCopy;
using tw::ostest::TempDir;
namespace fs = std::filesystem;

namespace {

// A socket bound to 127.0.0.1 on a free port; the port in host order.
int boundSocket(int type, std::uint16_t& port) {
  // SOCK_CLOEXEC keeps this descriptor out of any program a later exec starts; in the child test
  // only the copy made by dup2 onto descriptor 3, which has no close-on-exec flag, reaches cat.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the value-initialised `a{}`, so bind picks a free port; getsockname
  // below reads which one.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket that could not be made or bound gives -1, which every caller CHECKs.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // sin_port is in network byte order; ntohs turns it into the host-order number the socket tables
  // are compared with.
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

TEST_CASE("a process is named by its executable's file name, whatever its argv[0] says") {
  // Longer than a comm (15 bytes), so the name cannot have come from there.
  TempDir dir("tw-procname");
  const std::string exe = namedCopy("/bin/cat", dir.path(), "twgame-linux-client");
  CHECK(!exe.empty());
  // Windows paths, a path with a space and an empty argv[0] must all leave the name alone, since
  // it comes from the executable's file name.
  for (const char* argv0 : {"fakegame.exe", "C:\\Games\\FakeGame.exe", "/opt/Some Game/bin/GameServer", ""}) {
    Child child(exe, argv0, {});
    CHECK(child.running() && child.echoes());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    CHECK_EQ(tw::os::processName(pid), std::string("twgame-linux-client"));
    // The image path is compared with the canonical path, so a temporary folder reached through a
    // symbolic link still matches.
    CHECK_EQ(tw::os::processImagePath(pid), fs::canonical(exe).string());
  }
}

TEST_CASE("a hard link is named by its own file name, lower-cased") {
  TempDir dir("tw-procname");
  const std::string exe = namedCopy("/bin/cat", dir.path(), "cat");
  CHECK(!exe.empty());
  const fs::path link = dir.path() / "Game.EXE";
  // Both names now refer to one file, so only the name used to start the child tells them apart.
  fs::create_hard_link(exe, link);
  CHECK(fs::equivalent(exe, link));
  Child child(link.string(), "cat", {});
  CHECK(child.running() && child.echoes());
  // The copy and argv[0] are both "cat", so "game.exe" can only come from the link's name
  // "Game.EXE", lower-cased.
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(child.pid())), std::string("game.exe"));
}

TEST_CASE("two executables started with the same argv[0] have two names") {
  // A game's dedicated server that presents itself as the client.
  TempDir dir("tw-procname");
  Child client(namedCopy("/bin/cat", dir.path(), "twgame-client"), "C:\\Games\\Game.exe", {});
  Child server(namedCopy("/bin/cat", dir.path(), "twgame-server"), "C:\\Games\\Game.exe", {});
  CHECK(client.running() && client.echoes());
  CHECK(server.running() && server.echoes());
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(client.pid())), std::string("twgame-client"));
  CHECK_EQ(tw::os::processName(static_cast<std::uint32_t>(server.pid())), std::string("twgame-server"));
}

TEST_CASE("a program run by a loader is named by the last component of its argv[0]") {
  struct Row {
    const char* loader; // the executable's file name
    const char* argv0;  // what the loader shows
    const char* name;
  };
  // The name is argv[0]'s last component after either slash, lower-cased: "C:\Games\Some
  // Game\CS2.EXE" gives "cs2.exe" and "/opt/game/bin/GameServer" gives "gameserver".
  // "wine64-preloader" is 16 bytes, so its comm keeps the first 15.
  const Row rows[] = {
      {"wine64-preloader", "C:\\Games\\cs2.exe", "cs2.exe"},
      {"wine-preloader", "C:\\Games\\Some Game\\CS2.EXE", "cs2.exe"},
      {"wine64", "Z:/home/player/Games/Game.exe", "game.exe"},
      {"wine", "C:\\Program Files\\Game\\game.exe", "game.exe"},
      {"ld-linux-x86-64.so.2", "/opt/game/bin/GameServer", "gameserver"},
      {"ld-linux.so.2", "game32", "game32"},
      // Nothing in argv[0]: the comm, which is the loader's name cut to 15 bytes.
      {"wine64-preloader", "", "wine64-preloade"},
  };
  TempDir dir("tw-procname");
  for (const Row& r : rows) {
    const std::string exe = namedCopy("/bin/cat", dir.path(), r.loader);
    CHECK(!exe.empty());
    Child child(exe, r.argv0, {});
    CHECK(child.running() && child.echoes());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    CHECK_EQ(tw::os::processName(pid), std::string(r.name));
    // The image is what the loader runs, as it shows it.
    CHECK_EQ(tw::os::processImagePath(pid), *r.argv0 ? std::string(r.argv0) : fs::canonical(exe).string());
  }
}

TEST_CASE("a program whose executable was deleted keeps its name") {
  // A copy of its own, not a link: the file is really gone.
  TempDir dir("tw-procname");
  const fs::path exe = dir.path() / "twgame-updated";
  fs::copy_file("/bin/cat", exe);
  // owner_all sets the mode to read, write and execute for the owner only, so the copy can be run.
  fs::permissions(exe, fs::perms::owner_all);
  // Taken before the file is removed, because canonical needs the file to exist.
  const std::string path = fs::canonical(exe).string();
  Child child(exe.string(), "C:\\Games\\Game.exe", {});
  CHECK(child.running() && child.echoes());
  // The file is removed while the child still runs it.
  CHECK(fs::remove(exe));
  CHECK(!fs::exists(path));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  CHECK_EQ(tw::os::processName(pid), std::string("twgame-updated"));
  CHECK_EQ(tw::os::processImagePath(pid), path);
}

TEST_CASE("a process whose executable may not be read is named by its comm") {
  // Another user may not read where /proc/PID/exe points. As root, a child
  // that became nobody looks at this process; otherwise this process looks
  // at init, when it may not read init's executable.
  const std::uint32_t self = tw::os::currentProcessId();
  if (::geteuid() == 0) {
    int p[2];
    // The parent closes its write end after the fork, so the child's exit is the only thing left
    // to end the read loop below.
    CHECK(::pipe2(p, O_CLOEXEC) == 0);
    const pid_t child = ::fork();
    CHECK(child >= 0);
    if (child == 0) {
      ::close(p[0]);
      std::string seen = "<could not become nobody>";
      // Only whether readlink fails matters; what it would write is never read.
      char link[16];
      // The group is dropped before the user, because once the user is nobody the process may no
      // longer change its group.
      if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
        seen = ::readlink(("/proc/" + std::to_string(self) + "/exe").c_str(), link, sizeof(link)) < 0
                   ? tw::os::processName(self)
                   : std::string("<the executable was readable>");
      // The exit status says whether the whole text was written.
      const ssize_t n = ::write(p[1], seen.data(), seen.size());
      ::_exit(n == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    ::close(p[1]);
    std::string seen;
    char buf[256];
    // Reads until end of file, which comes once the child has exited and its write end is closed.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;)
      seen.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    // "tst_os_processes_linux" as a comm; argv[0] would have given it whole.
    CHECK_EQ(seen, std::string("tst_os_processe"));
    return;
  }
  char link[16];
  // If init's executable is readable, the fallback to the comm cannot be shown here.
  if (::readlink("/proc/1/exe", link, sizeof(link)) >= 0)
    SKIP("this user may read init's executable");
  std::string comm;
  std::getline(std::ifstream("/proc/1/comm"), comm);
  CHECK(!comm.empty());
  // The expected name is init's comm passed through executableNameFromPath.
  CHECK_EQ(tw::os::processName(1), tw::os::executableNameFromPath(comm));
}

TEST_CASE("a process that has ended has no name") {
  std::uint32_t pid = 0;
  {
    Child child("/bin/cat", "cat", {});
    pid = static_cast<std::uint32_t>(child.pid());
  } // killed and reaped
  // Once the child has been killed and reaped, the lookup gives an empty string.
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
  // A UDP socket that was never connected has an all-zero remote endpoint.
  CHECK(e->remote == tw::os::Ipv4Endpoint{});
  const auto tcp = tw::os::tcpSockets();
  CHECK(tcp.has_value());
  CHECK(!find(*tcp, port).has_value());
  ::close(fd);
  const auto after = tw::os::udpSockets();
  // After close, the port's entry is gone from a fresh table.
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
  // On loopback, connect completes through the listener's queue with no accept.
  CHECK(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0);
  // The client's own port was chosen by the kernel and is learned from getsockname.
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const auto tcp = tw::os::tcpSockets();
  CHECK(tcp.has_value());
  bool listening = false, connected = false;
  for (const auto& e : *tcp) {
    // A remote port of 0 picks the listening row out from the connection queued on the same local
    // port, whose remote is the client.
    if (e.local.port == port && e.remote.port == 0 && e.pid == tw::os::currentProcessId())
      listening = true;
    // The client's row has its own port and the listener as its peer.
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
  // cat reads this pipe as its stdin and keeps running until the write end is closed.
  int in[2];
  CHECK(::pipe2(in, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // dup2 gives a descriptor without close-on-exec, so the socket stays open in cat as descriptor
  // 3.
  posix_spawn_file_actions_adddup2(&fa, fd, 3);
  char arg0[] = "holder";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  CHECK(::posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) == 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  ::close(in[0]);
  // The tables are read while cat is alive; every check waits until it has been ended and waited
  // for.
  const auto udp = tw::os::udpSockets();
  // A failed table read leaves `e` empty.
  const auto e = udp ? find(*udp, port) : std::nullopt;
  // The quick look finds it among the processes named, and only there.
  const std::uint32_t child = static_cast<std::uint32_t>(pid), self = tw::os::currentProcessId();
  const auto among = tw::os::udpPortOwnerAmong(port, {self, child});
  // With only this process listed there is no owner, because its own descriptor was closed above.
  const auto notAmong = tw::os::udpPortOwnerAmong(port, {self});
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  CHECK(e.has_value());
  CHECK_EQ(e->pid, child);
  CHECK(among.has_value());
  CHECK_EQ(*among, child);
  CHECK(!notAmong.has_value());
  // After cat has exited no process holds the port, so even listing cat's pid finds no owner.
  CHECK(!tw::os::udpPortOwnerAmong(port, {child}).has_value()); // closed with the child
}

TEST_MAIN()
