#pragma once
// Packet diversion: the game's outbound IPv4 UDP packets taken out of the
// network stack, each given back (reinjected), dropped or exempted; inbound
// UDP packets injected; new outbound TCP connections redirected to a local
// port; socket owners for telling the game's traffic from the rest.
//
// openDiversion() returns the platform's backend (Windows: the packet-driver
// DLL loaded at run time; Linux: netfilter NFQUEUE with an iptables chain of
// our own). Tests substitute their own Diversion.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"
#include "priority.h"
#include "processes.h"

namespace tw::os {

enum class Direction : std::uint8_t { Outbound, Inbound };

struct PacketMeta {
  std::uint32_t ifIndex = 0;    // interface the packet leaves by (Linux: output device index)
  std::uint32_t subIfIndex = 0; // Windows sub-interface index; 0 elsewhere
  Direction direction = Direction::Outbound;
  // Owner hints, where the platform attaches them to the packet. Linux: the
  // uid of the sending socket. Neither platform gives the pid per packet:
  // use the flow events or the socket tables.
  std::optional<std::uint32_t> ownerUid;
  std::optional<std::uint32_t> ownerPid;
};

struct Packet {
  std::vector<std::uint8_t> data; // the whole IPv4 packet, as received
  PacketMeta meta;
  // Backend state carried from receive to verdict; callers leave it alone.
  std::uint64_t token = 0;
  std::array<std::uint8_t, 80> native{};
};

// A UDP socket of some process started or ended talking to a remote address
// (platforms with flow events only).
struct FlowEvent {
  bool established = false; // false: the flow was deleted
  Ipv4Endpoint local;
  Ipv4Endpoint remote;
  std::uint32_t pid = 0;
};

// The effective user id of this process (Linux); 0 on Windows, where the
// one elevated user runs the diversion for the whole PC.
std::uint32_t currentUserId();

struct DiversionOptions {
  // Local TCP port that redirected connections go to; 0 = no TCP redirect.
  std::uint16_t tcpRedirectPort = 0;
  // The user whose traffic is diverted (Linux: the uid owning the sending
  // sockets; a privileged process diverting for a user passes theirs).
  // Nobody else's packets are ever taken. Windows ignores it.
  std::uint32_t ownerUid = currentUserId();
};

class Diversion {
public:
  virtual ~Diversion() = default;

  // Outbound IPv4 UDP packets of the options' user, loopback excluded (a
  // packet attributed to another user is given back unseen). Blocks until a
  // packet arrives; false once close() was called (from any thread) or the
  // channel failed for good. `packet.data` keeps its capacity between calls.
  virtual bool receive(Packet& packet) = 0;

  // Exactly one verdict per received packet (UDP or TCP channel):
  // reinject lets it go on unchanged, drop discards it, exempt lets it go on
  // and, where the platform can, keeps the rest of its connection out of the
  // diversion (on other platforms it is reinject).
  virtual bool reinject(const Packet& packet) = 0;
  virtual void drop(const Packet& packet) = 0;
  virtual bool exempt(const Packet& packet) { return reinject(packet); }
  // The verdict of this packet comes later, possibly from another thread
  // (it waits while the flow it belongs to chooses its way); until then the
  // next receive must not settle it.
  virtual void hold(const Packet&) {}

  // Delivers a complete IPv4/UDP packet (see buildIpv4Udp) to this machine
  // as if it had arrived on the given interface.
  virtual bool injectInbound(std::span<const std::uint8_t> ipPacket, std::uint32_t ifIndex,
                             std::uint32_t subIfIndex) = 0;

  // Flow events (established/deleted UDP flows with the owning pid) where
  // the platform has them. Without them receiveFlowEvent returns false at once.
  virtual bool hasFlowEvents() const = 0;
  virtual bool receiveFlowEvent(FlowEvent& event) = 0;

  // TCP redirect. When active, receiveTcpConnect yields the first packet (SYN)
  // of every new outbound TCP connection that does not go to loopback; its
  // verdict is redirectTcp (the connection goes to the redirect port instead,
  // its original destination being the SYN's destination), reinject or drop.
  // Inactive: receiveTcpConnect returns false at once and
  // tcpRedirectProblem() tells why in a user text.
  virtual bool tcpRedirectActive() const = 0;
  virtual std::string tcpRedirectProblem() const = 0;
  virtual bool receiveTcpConnect(Packet& syn) = 0;
  virtual bool redirectTcp(const Packet& syn) = 0;

  // Socket tables and process names (the platform's, or a test's own).
  virtual std::optional<std::vector<SocketEntry>> udpSocketTable() = 0;
  virtual std::optional<std::vector<SocketEntry>> tcpSocketTable() = 0;
  virtual std::string processNameOf(std::uint32_t pid) = 0;
  // The running processes with their names (runningProcesses() unless the
  // tables come from elsewhere).
  virtual std::vector<ProcessInfo> processes() { return runningProcesses(); }

  // Owner of the local UDP port (the socket bound to it, on any address).
  std::optional<std::uint32_t> udpPortOwner(std::uint16_t localPort);
  // The same among a few processes only, quickly (udpPortOwnerAmong of
  // processes.h; from the table here).
  virtual std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                                         const std::vector<std::uint32_t>& pids);

  // Ends every blocked receive and releases the diversion's hold on the
  // network (rules, handles). Thread-safe and idempotent. The object may
  // only be destroyed once no thread is inside it any more.
  virtual void close() = 0;
};

// Opens the platform's diversion. Throws std::runtime_error with the user
// text when it cannot (Linux: also when another process holds this user's
// queue, e.g. a second copy of the program).
std::unique_ptr<Diversion> openDiversion(const DiversionOptions& options);

// Removes diversion state for `ownerUid` that a killed earlier run left in
// the system (Linux: that user's iptables chains and jumps, unless a live
// process still has one of that user's queues bound, i.e. their diversion is
// open; other users' rules are never touched). True when something was
// removed. Windows keeps no state past the process: always false. Spawns
// processes; call it off the UI thread.
bool removeDiversionLeftovers(std::uint32_t ownerUid = currentUserId());

// "WinDivert <layer> (erro <code>): <explanation>" for a failed open of the
// packet driver.
std::string windivertError(std::string_view layer, unsigned long code);

// Marks one of our own sockets so the diversion never takes its packets
// (Linux: SO_MARK 0x1, needs CAP_NET_ADMIN). On Windows our own process is
// never a game, so there is nothing to mark and the call reports true.
bool exemptSocket(std::intptr_t socket);

// Original destination of a TCP connection accepted on the redirect port
// (Linux: SO_ORIGINAL_DST; for a connection that was not redirected that is
// the socket's own local address). Nothing when the platform cannot tell
// from the socket (Windows) or the socket is not a tracked IPv4 TCP one.
std::optional<Ipv4Endpoint> originalDestination(std::intptr_t acceptedSocket);

// The address the TCP redirect port must listen on: loopback where the kernel
// redirects (Linux), every address where connections are reflected to the
// game's own interface address (Windows).
std::string tcpRedirectListenAddress();

} // namespace tw::os
