#pragma once
// Processes by id and the IPv4 socket tables with the process owning each
// socket: what the packet path needs to tell a game's traffic from the rest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"

namespace tw::os {

// Id of the calling process.
std::uint32_t currentProcessId();

// Lower-case executable file name of a process ("cs2.exe"), empty when the
// process does not exist or cannot be read. Windows: the image name after
// the last backslash. Linux: the file name of the executable /proc/PID/exe
// points to (also once that file was deleted), whatever its argv[0] says.
// A Windows program under a compatibility layer, whose executable is the
// layer's loader (a file name starting with "wine", or the dynamic loader
// ld-linux*.so.2), is the last component of argv[0] split on both '/' and
// '\', so one started as "C:\Games\cs2.exe" is "cs2.exe". /proc/PID/comm
// when the executable cannot be read (another user's process, a kernel
// thread) or a loader's argv[0] is empty.
std::string processName(std::uint32_t pid);

// Full path of a process's executable as the system reports it, empty when
// unknown. Windows: the image path. Linux: the target of /proc/PID/exe;
// argv[0] when that link cannot be read, and for a program run by a loader
// (see processName), whose argv[0] is the program's own path.
std::string processImagePath(std::uint32_t pid);

// Lower-cases ASCII letters of a UTF-8 name and takes the part after the
// last '/' or '\'.
std::string executableNameFromPath(std::string_view path);

// One IPv4 socket. remote is 0.0.0.0:0 for an unconnected UDP socket or a
// listening TCP socket. pid 0: the owner is unknown.
struct SocketEntry {
  Ipv4Endpoint local;
  Ipv4Endpoint remote;
  std::uint32_t pid = 0;
};

// Every IPv4 UDP / TCP socket of the machine with its owner. Nothing when the
// system refuses the query. Windows: IP Helper's owner-pid tables. Linux:
// sock_diag netlink for the sockets and their inodes, /proc/*/fd for the
// processes holding them (sockets of processes we may not inspect keep pid 0).
std::optional<std::vector<SocketEntry>> udpSockets();
std::optional<std::vector<SocketEntry>> tcpSockets();

// The process among `pids` that owns the UDP socket bound to localPort, if
// any: a quick look for one socket opened since the tables were last read
// (Linux: one sock_diag dump and the descriptors of those processes only;
// Windows: the owner-pid table).
std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                               const std::vector<std::uint32_t>& pids);

// True when this Windows build runs under Wine (owner pids and other parts
// of the system are stubs there); always false natively on Linux.
bool runningUnderWine();

} // namespace tw::os
