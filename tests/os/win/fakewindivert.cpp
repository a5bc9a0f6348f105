// A stand-in for the packet driver's DLL, built as WinDivert.dll next to the
// Windows tests. It exports the five functions the diversion layer resolves,
// written from the driver's published interface, plus a few for the tests
// to script and observe it. The address record is filled by byte offset so
// the layer's own declaration of it is checked, not reused.
//
// Built with TW_FAKE_PARTIAL it lacks WinDivertHelperCalcChecksums.
// TW_FAKE_WINDIVERT_FAIL="flow:<code>" or "network:<code>" makes the open of
// that layer fail with the given last-error code.
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Item {
  std::vector<unsigned char> packet;
  unsigned char addr[80];
};

struct FakeHandle {
  int layer = 0;
  bool open = false;
  std::deque<Item> items;
  bool tcp = false; // its filter is about TCP
};

std::mutex g_mutex;
std::condition_variable g_cv;
FakeHandle g_handles[16];
std::vector<Item> g_sent;
unsigned g_checksumCalls = 0;

FakeHandle* lookup(HANDLE h) {
  const auto i = reinterpret_cast<std::uintptr_t>(h) - 0x100;
  return i < 16 && g_handles[i].open ? &g_handles[i] : nullptr;
}

void put32(unsigned char* a, std::size_t at, std::uint32_t v) {
  std::memcpy(a + at, &v, 4);
}
void put16(unsigned char* a, std::size_t at, std::uint16_t v) {
  std::memcpy(a + at, &v, 2);
}

// Queues an item on the first open handle of the layer (and kind).
bool queueOn(int layer, Item item, bool tcp = false) {
  {
    std::lock_guard lock(g_mutex);
    for (auto& h : g_handles)
      if (h.open && h.layer == layer && h.tcp == tcp) {
        h.items.push_back(std::move(item));
        g_cv.notify_all();
        return true;
      }
  }
  return false;
}

} // namespace

FAKE_EXPORT HANDLE WinDivertOpen(const char* filter, int layer, std::int16_t, std::uint64_t) {
  char want[64] = {};
  if (::GetEnvironmentVariableA("TW_FAKE_WINDIVERT_FAIL", want, sizeof(want)) > 0) {
    const std::string failure(want);
    const auto colon = failure.find(':');
    const std::string which = failure.substr(0, colon);
    const unsigned long code = std::strtoul(failure.c_str() + colon + 1, nullptr, 10);
    if ((which == "flow" && layer == 2) || (which == "network" && layer == 0)) {
      ::SetLastError(code);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (!filter || (layer != 0 && layer != 2)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard lock(g_mutex);
  for (std::uintptr_t i = 0; i < 16; ++i)
    if (!g_handles[i].open) {
      g_handles[i] = FakeHandle{layer, true, {}, std::strstr(filter, "tcp") != nullptr};
      return reinterpret_cast<HANDLE>(0x100 + i);
    }
  ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return INVALID_HANDLE_VALUE;
}

// Blocks until an item is queued on the handle or the handle is closed.
FAKE_EXPORT BOOL WinDivertRecv(HANDLE h, void* packet, UINT packetLen, UINT* recvLen, void* addr) {
  std::unique_lock lock(g_mutex);
  for (;;) {
    FakeHandle* fh = lookup(h);
    if (!fh) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (!fh->items.empty()) {
      Item it = std::move(fh->items.front());
      fh->items.pop_front();
      if (it.packet.size() > packetLen) {
        ::SetLastError(122); // insufficient buffer
        return FALSE;
      }
      if (!it.packet.empty())
        std::memcpy(packet, it.packet.data(), it.packet.size());
      if (recvLen)
        *recvLen = static_cast<UINT>(it.packet.size());
      if (addr)
        std::memcpy(addr, it.addr, 80);
      return TRUE;
    }
    g_cv.wait(lock);
  }
}

FAKE_EXPORT BOOL WinDivertSend(HANDLE h, const void* packet, UINT packetLen, UINT* sendLen,
                               const void* addr) {
  std::lock_guard lock(g_mutex);
  if (!lookup(h)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Item it;
  it.packet.assign(static_cast<const unsigned char*>(packet),
                   static_cast<const unsigned char*>(packet) + packetLen);
  std::memcpy(it.addr, addr, 80);
  g_sent.push_back(std::move(it));
  if (sendLen)
    *sendLen = packetLen;
  return TRUE;
}

FAKE_EXPORT BOOL WinDivertClose(HANDLE h) {
  std::lock_guard lock(g_mutex);
  FakeHandle* fh = lookup(h);
  if (!fh) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *fh = FakeHandle{};
  g_cv.notify_all();
  return TRUE;
}

// The "partial" build lacks this one export.
#ifndef TW_FAKE_PARTIAL
FAKE_EXPORT BOOL WinDivertHelperCalcChecksums(void*, UINT, void*, std::uint64_t) {
  std::lock_guard lock(g_mutex);
  ++g_checksumCalls;
  return TRUE;
}
#endif

// ---- for the tests ----------------------------------------------------------

FAKE_EXPORT UINT FakeOpenHandles() {
  std::lock_guard lock(g_mutex);
  UINT n = 0;
  for (const auto& h : g_handles)
    n += h.open ? 1 : 0;
  return n;
}

// An outbound network-layer packet with its interface indexes.
FAKE_EXPORT BOOL FakeQueuePacket(const void* packet, UINT len, UINT32 ifIdx, UINT32 subIfIdx) {
  Item it;
  it.packet.assign(static_cast<const unsigned char*>(packet),
                   static_cast<const unsigned char*>(packet) + len);
  std::memset(it.addr, 0, sizeof(it.addr));
  put32(it.addr, 8, 0u | (1u << 17)); // layer network, event 0, outbound
  put32(it.addr, 16, ifIdx);
  put32(it.addr, 20, subIfIdx);
  return queueOn(0, std::move(it));
}

// The same, for the handle that diverts TCP.
FAKE_EXPORT BOOL FakeQueueTcpPacket(const void* packet, UINT len, UINT32 ifIdx, UINT32 subIfIdx) {
  Item it;
  it.packet.assign(static_cast<const unsigned char*>(packet),
                   static_cast<const unsigned char*>(packet) + len);
  std::memset(it.addr, 0, sizeof(it.addr));
  put32(it.addr, 8, 0u | (1u << 17));
  put32(it.addr, 16, ifIdx);
  put32(it.addr, 20, subIfIdx);
  return queueOn(0, std::move(it), true);
}

// A flow-layer event for an IPv4 UDP flow (addresses host order).
FAKE_EXPORT BOOL FakeQueueFlow(UINT32 event, UINT32 pid, UINT32 local, UINT16 lport, UINT32 remote,
                               UINT16 rport) {
  Item it;
  std::memset(it.addr, 0, sizeof(it.addr));
  put32(it.addr, 8, 2u | (event << 8) | (1u << 16) | (1u << 17)); // flow, sniffed, outbound
  put32(it.addr, 16 + 16, pid);
  put32(it.addr, 16 + 20, local);
  put32(it.addr, 16 + 24, 0x0000ffffu);
  put32(it.addr, 16 + 36, remote);
  put32(it.addr, 16 + 40, 0x0000ffffu);
  put16(it.addr, 16 + 52, lport);
  put16(it.addr, 16 + 54, rport);
  it.addr[16 + 56] = 17;
  return queueOn(2, std::move(it));
}

FAKE_EXPORT UINT FakeSentCount() {
  std::lock_guard lock(g_mutex);
  return static_cast<UINT>(g_sent.size());
}

// Copies sent packet i (and its 80-byte address record); its length, 0 if none.
FAKE_EXPORT UINT FakeSentAt(UINT i, void* packet, UINT cap, void* addr) {
  std::lock_guard lock(g_mutex);
  if (i >= g_sent.size() || g_sent[i].packet.size() > cap)
    return 0;
  std::memcpy(packet, g_sent[i].packet.data(), g_sent[i].packet.size());
  std::memcpy(addr, g_sent[i].addr, 80);
  return static_cast<UINT>(g_sent[i].packet.size());
}

FAKE_EXPORT UINT FakeChecksumCalls() {
  std::lock_guard lock(g_mutex);
  return g_checksumCalls;
}
