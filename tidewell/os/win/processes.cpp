/*
 * Reports a process's image path and lowercase file name by pid, and reads the IPv4 UDP and TCP
 * socket tables with the owning pid of each row. readTable repeats a size-probing table call until
 * it fits. rowsOf then turns the raw table into SocketEntry values with host-order addresses and
 * ports. udpPortOwnerAmong searches the UDP table for a given local port held by one of the given
 * pids. runningUnderWine checks ntdll for an export.
 */
#include "../processes.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "wide.h"

#include <algorithm>
#include <cstddef>

namespace tw::os {

std::uint32_t currentProcessId() {
  return ::GetCurrentProcessId();
}

namespace {

std::wstring imagePath(std::uint32_t pid) {
  // pid 0 is rejected without opening anything.
  if (pid == 0)
    return {};
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h)
    return {};
  // 32768 wide characters holds the longest path Windows allows. On success, n is set to the
  // characters written without the terminating NUL.
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = ::QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  ::CloseHandle(h);
  if (!ok || n == 0)
    return {};
  buf.resize(n);
  return buf;
}

} // namespace

std::string processImagePath(std::uint32_t pid) {
  return win::narrow(imagePath(pid));
}

std::string processName(std::uint32_t pid) {
  const std::wstring buf = imagePath(pid);
  if (buf.empty())
    return {};
  const auto sep = buf.find_last_of(L'\\');
  // The text after the last backslash is lowercased in place, so "C:\\X\\App.EXE" gives "app.exe".
  std::wstring name = sep == std::wstring::npos ? buf : buf.substr(sep + 1);
  if (!name.empty())
    ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return win::narrow(name);
}

namespace {

// Two calls: the first for the size; retried while the table grows between them.
template <typename Getter> std::optional<std::vector<unsigned char>> readTable(Getter get) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  // The first call passes a null buffer with size 0 and gets ERROR_INSUFFICIENT_BUFFER along with
  // the needed size. If the table grows before the next call, the retry uses the larger size.
  // After four misses the function gives up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc = get(buf.empty() ? nullptr : buf.data(), &size);
    if (rc == NO_ERROR)
      return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER)
      return std::nullopt;
    buf.assign(size, 0);
  }
  return std::nullopt;
}

std::uint16_t portFromTable(DWORD p) {
  // The port sits in the low 16 bits in network order. Stored 0x5000 becomes 80 after ntohs.
  return ntohs(static_cast<u_short>(p & 0xffff));
}

// The rows of an owner-pid table, never more than the buffer really holds.
template <typename Table, typename Row, typename Fill>
std::vector<SocketEntry> rowsOf(const std::vector<unsigned char>& buf, Fill fill) {
  std::vector<SocketEntry> out;
  if (buf.size() < offsetof(Table, table))
    return out;
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  // fit caps the row count at what the buffer can hold. A dwNumEntries larger than the buffer
  // therefore never reads past its end.
  const std::size_t fit = (buf.size() - offsetof(Table, table)) / sizeof(Row);
  const std::size_t n = std::min<std::size_t>(table->dwNumEntries, fit);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(fill(table->table[i]));
  return out;
}

} // namespace

std::optional<std::vector<SocketEntry>> udpSockets() {
  const auto buf = readTable([](void* data, DWORD* size) {
    return ::GetExtendedUdpTable(data, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  });
  if (!buf)
    return std::nullopt;
  return rowsOf<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(*buf, [](const MIB_UDPROW_OWNER_PID& r) {
    SocketEntry e;
    e.local = {ntohl(r.dwLocalAddr), portFromTable(r.dwLocalPort)};
    e.pid = r.dwOwningPid;
    return e;
  });
}

std::optional<std::vector<SocketEntry>> tcpSockets() {
  const auto buf = readTable([](void* data, DWORD* size) {
    return ::GetExtendedTcpTable(data, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (!buf)
    return std::nullopt;
  return rowsOf<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(*buf, [](const MIB_TCPROW_OWNER_PID& r) {
    SocketEntry e;
    e.local = {ntohl(r.dwLocalAddr), portFromTable(r.dwLocalPort)};
    e.remote = {ntohl(r.dwRemoteAddr), portFromTable(r.dwRemotePort)};
    e.pid = r.dwOwningPid;
    return e;
  });
}

bool runningUnderWine() {
  return win::resolve<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
}

std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                               const std::vector<std::uint32_t>& pids) {
  const auto table = udpSockets(); // the owner-pid table: one call
  if (!table)
    return std::nullopt;
  // Only the local port is compared, on any local address. The first matching row decides the
  // result.
  for (const SocketEntry& s : *table)
    if (s.local.port == localPort && std::find(pids.begin(), pids.end(), s.pid) != pids.end())
      return s.pid;
  return std::nullopt;
}

} // namespace tw::os
