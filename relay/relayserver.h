#pragma once
// tidewell-relay: the server side of the relay protocol on one UDP socket.
//
// A flow session is set up by OPEN and keyed by (uid, session id). The entry
// relay of a two-relay path forwards OPEN (with the rest of "via") to the
// next relay, which becomes the exit: it sends the game's datagrams to the
// game server from a socket of the flow's own, drops duplicate upstream
// numbers, and sends the replies back as DOWN numbered from 1, keeping the
// last ones to answer LOST. That socket is on the relay's listen address and
// on the port the OPEN names when it can have it, so the server hears the
// same source after a restart too; the established STATUS names the port. Forwarders pass UP, DOWN, STATUS
// and LOST on unchanged (the client's credential authenticates them end to end).
//
// Every flow and TCP connection counts against its credential's uid, so one
// client cannot take the tables (or the descriptors) from the others; a
// refused OPEN is answered with a STATUS error, an UP or LOST for a flow the
// relay does not hold (after a restart or an idle expiry) with "unknown
// flow", so the client opens it again.
#include "config.h"
#include "keyring.h"
#include "resolver.h"
#include "stats.h"
#include "udpio.h"
#include "usage.h"

#include "tidewell/engine/envelope.h"
#include "tidewell/engine/fec.h"
#include "tidewell/engine/protocol.h"
#include "tidewell/engine/relay.h"

#include <QString>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace twr {

// What an epoll event points at. Flows and TCP connections are owned (and
// deleted) through this base.
struct Pollable {
  enum class Kind { Main, Resolver, Flow, Tcp } kind;
  explicit Pollable(Kind k) : kind(k) {}
  virtual ~Pollable() = default;
  Pollable(const Pollable&) = delete;
  Pollable& operator=(const Pollable&) = delete;
  bool dead = false;
};

// Where a flow's replies go: one leg per path, registered by a fresh OPEN
// (the client itself, or the relay before this one), refreshed by the
// path's traffic, never learnt from it.
struct Leg {
  sockaddr_in addr{};
  double lastSeen = 0;
};

// The seq of the latest OPENs of a flow: a replayed OPEN (a seq seen
// before, from any address) changes nothing. Every sender draws an OPEN's
// seq from a counter that does not repeat.
class OpenSeqs {
public:
  bool fresh(std::uint32_t seq); // true, and remembered, the first time
  bool seen(std::uint32_t seq) const;

private:
  std::array<std::uint32_t, 16> m_seen{};
  int m_count = 0, m_next = 0;
};

// The OPEN seqs of the last kKept flows that ended (idle expiry): a copy of
// an old OPEN cannot bring an ended flow back with the copier as its path,
// and a flow opened again (with a fresh seq) goes on from them.
class EndedOpens {
public:
  static constexpr std::size_t kKept = 4096;
  void remember(std::uint64_t flowKey, const OpenSeqs& opens);
  bool seen(std::uint64_t flowKey, std::uint32_t seq) const;
  OpenSeqs take(std::uint64_t flowKey); // empty when none is kept

private:
  struct Entry {
    OpenSeqs opens;
    std::uint64_t generation = 0;
  };
  std::unordered_map<std::uint64_t, Entry> m_byKey;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> m_order; // (key, generation), oldest first
  std::uint64_t m_generation = 0;
};

// Upstream duplicate suppression over the last 4096 numbers, in serial
// number arithmetic so a 32-bit wrap is harmless.
class UpWindow {
public:
  static constexpr std::uint32_t kSize = 4096;
  bool accept(std::uint32_t seq); // true the first time a number is seen
private:
  bool m_any = false;
  std::uint32_t m_highest = 0;
  std::bitset<kSize> m_bits;
};

// Upstream repair at the exit: the numbers an arriving UP skipped are asked
// of the client with LOST at once, then again every kRetrySecs while UPs
// arrive, kMaxRequests times at most and for kGiveUpSecs at most. A fixed
// table: a lossy link costs a flow no memory.
class UpRepair {
public:
  static constexpr int kSlots = 64;
  static constexpr std::uint32_t kMaxGap = 64;
  static constexpr double kRetrySecs = 0.05, kGiveUpSecs = 2.0;
  static constexpr int kMaxRequests = 3;
  using Due = std::array<std::uint32_t, kSlots>;
  // An accepted UP number: writes the numbers to ask for now into due and
  // returns how many.
  int note(std::uint32_t seq, double now, Due& due);
  // A skipped number is first asked for this long after it was noticed
  // (loss protection may rebuild it meanwhile).
  void setFirstDelay(double secs) { m_firstDelay = secs; }

private:
  struct Slot {
    std::uint32_t seq = 0;
    double marked = 0, lastRequest = 0;
    int requests = 0;
    bool used = false;
  };
  std::array<Slot, kSlots> m_slots{};
  bool m_any = false;
  std::uint32_t m_highest = 0;
  double m_firstDelay = 0;
};

// Loss protection of an exit's flow, when the OPEN asked for it: repairs
// for its DOWNs, rebuilding of its lost UPs.
struct FlowFec {
  int group = 0; // datagrams per group, as the client asked
  tw::fec::Encoder down;
  tw::fec::Decoder up;
  double deadline = 0; // when the open DOWN group is closed at the latest
};

struct Flow : Pollable {
  Flow() : Pollable(Kind::Flow) {}
  static constexpr int kMaxLegs = 4;
  static constexpr std::size_t kDownKept = 256;

  std::uint32_t uid = 0, id = 0;
  tw::RelayCredential credential; // seals STATUS and DOWN (format of the OPEN)
  bool exit = false;
  sockaddr_in next{};         // forwarder: the next relay
  sockaddr_in target{};       // exit: the game server
  int upFd = -1;              // exit: socket towards the game server
  std::uint16_t exitPort = 0; // exit: upFd's local port, reported in the established STATUS
  std::array<Leg, kMaxLegs> legs{};
  int legCount = 0;
  OpenSeqs opens;
  // Forwarder: an OPEN passed on waits for the next relay's STATUS; without
  // one in time its sender is told so.
  double openPassedAt = 0; // 0: nothing waiting
  sockaddr_in openFrom{};
  UpWindow up;
  UpRepair repair;
  std::unique_ptr<FlowFec> fec;
  std::uint32_t downSeq = 0;
  struct DownSlot {
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> bytes; // capacity reused
  };
  std::array<DownSlot, kDownKept> down;
  double lastActive = 0;
};

struct TcpConn : Pollable {
  TcpConn() : Pollable(Kind::Tcp) {}
  enum class State { Connecting, Open } state = State::Connecting;
  std::uint32_t uid = 0, tunnel = 0;
  std::uint16_t conn = 0;
  tw::RelayCredential credential;
  sockaddr_in client{};
  int fd = -1;
  std::uint32_t txSeq = 0;  // last sent to the client
  std::uint32_t rxNext = 1; // next expected from the client
  std::map<std::uint32_t, std::vector<std::uint8_t>> reorder;
  double gapSince = 0;
  std::vector<std::uint8_t> out; // bytes not yet written to the destination
  bool clientClosed = false;
  bool wantWrite = false;
  double lastActive = 0;
};

struct PeerRequest {
  bool active = false;
  sockaddr_in client{};
  tw::RelayCredential credential;
  std::uint32_t requestId = 0;
  double deadline = 0;
  struct Peer {
    tw::Relay relay;
    std::string host; // relay.host, for matching a finished name lookup
    std::uint32_t probeId = 0;
    double sent = 0;
    std::optional<double> rttMs;
    bool pending = false;   // PING sent, no PONG yet
    bool resolving = false; // waiting for the name lookup
  };
  std::vector<Peer> peers;
};

// An OPEN whose next relay is named by a host name not yet looked up.
struct PendingOpen {
  bool active = false;
  std::uint32_t uid = 0, id = 0, seq = 0;
  tw::RelayCredential credential;
  sockaddr_in from{};
  tw::protocol::OpenRequest request;
  std::string host; // of request.via.first()
  double deadline = 0;
};

// Where a worker stands among the relay's workers: a datagram reaches
// worker (envelope id % count), so the ids a worker chooses for its own
// probes must leave that remainder too.
struct WorkerPlace {
  std::uint32_t index = 0, count = 1;
};

class RelayServer {
public:
  RelayServer(const RelayConfig& config, Usage& usage, WorkerPlace place = {});
  ~RelayServer();

  // Binds the socket (shared with the other workers' when there are some)
  // at address, the configured one for the first worker.
  bool start(const sockaddr_in& address, bool sharedPort);
  int fd() const { return m_io.fd(); }
  sockaddr_in localAddress() const { return m_io.localAddress(); }
  int run(); // until requestStop() (SIGTERM/SIGINT)
  static void requestStop();

  // What the worker counts, for the metrics endpoint: readable from any
  // thread while the worker runs (relaxed atomics, see stats.h).
  const WorkerStats& stats() const { return m_stats; }
  const Traffic& listenTraffic() const { return m_io.traffic(); }

private:
  struct PacketCtx {
    const sockaddr_in& from;
    const tw::EnvelopeHeader& header;
    tw::RelayCredential credential; // encrypt flag = format of the received packet
    std::span<const std::uint8_t> original;
    std::span<std::uint8_t> payload;
  };

  // relayserver.cpp
  void onMain_(std::span<std::uint8_t> datagram, const sockaddr_in& from);
  // Sealed into the relay's one sealing buffer (valid until the next seal);
  // empty when it would not fit a relay datagram.
  std::span<const std::uint8_t> seal_(const tw::RelayCredential& c, std::uint8_t type, std::uint32_t id,
                                      std::uint32_t seq, std::span<const std::uint8_t> payload);
  void sendSealed_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint8_t type, std::uint32_t id,
                   std::uint32_t seq, std::span<const std::uint8_t> payload);
  // STATUS {"code":code} or {"code":code,"error":error}; with "fec" when
  // fec > 0 (the loss protection confirmed), with "exit_port" when
  // exitPort > 0 (an exit's established flow).
  void sendStatus_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint32_t id, int code,
                   const char* error, int fec = 0, int exitPort = 0);
  void onResolved_(const std::string& host, const Resolver::Answer& answer);
  void housekeeping_(double now);
  void watch_(int fd, Pollable* p, std::uint32_t events);
  void unwatch_(int fd);
  std::uint32_t nextSeq_();
  bool targetAllowed_(const sockaddr_in& a) const;

  // flows.cpp
  Flow* flow_(std::uint32_t uid, std::uint32_t id);
  // The flow (uid, id), created when the tables and the uid's quota allow;
  // null after answering the refusal.
  Flow* admitFlow_(std::uint32_t uid, std::uint32_t id, const sockaddr_in& from, const tw::RelayCredential& c,
                   bool& created);
  void eraseFlow_(std::uint32_t uid, std::uint32_t id);
  void onOpen_(PacketCtx& p);
  // seq: the OPEN's, remembered by the flow so a replay of it is ignored;
  // exitPort: the port the OPEN asks the socket towards target to have (0: any).
  void openExit_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq, const tw::RelayCredential& c,
                 const sockaddr_in& from, const sockaddr_in& target, int fec, std::uint16_t exitPort);
  // A socket connected to target for f: from the relay's listen address
  // (unless that is the wildcard, or loopback and target is beyond the
  // machine), and from port wanted when that lies in the ephemeral range and
  // is free (otherwise any, said in a log line). -1 when target cannot be
  // reached; port is the socket's local port.
  int openExitSocket_(const Flow& f, const sockaddr_in& target, std::uint16_t wanted, std::uint16_t& port);
  void openForward_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq, const tw::RelayCredential& c,
                    const sockaddr_in& from, const tw::protocol::OpenRequest& request,
                    const sockaddr_in& next);
  // A flow for a fresh OPEN whose sender gets (or keeps) a leg: null after
  // answering the refusal.
  Flow* openFlow_(std::uint32_t uid, std::uint32_t id, std::uint32_t seq, const tw::RelayCredential& c,
                  const sockaddr_in& from, double now);
  void expirePendingOpens_(double now);
  void answerUnknownFlow_(PacketCtx& p);
  void onUp_(PacketCtx& p);
  // An UP for the game server, once per number; false for a duplicate.
  bool deliverUp_(Flow& f, std::uint32_t seq, std::span<const std::uint8_t> payload, double now);
  void onFec_(PacketCtx& p);
  // Datagrams for game servers wait here for the end of the received batch
  // and then leave with one sendmmsg per flow.
  void queueUpstream_(Flow& f, std::span<const std::uint8_t> payload);
  void flushUpstream_();
  // Seals and sends the repairs of f's open DOWN group.
  void closeDownGroup_(Flow& f, double now);
  double nextFecDeadline_() const; // < 0: no open group
  void closeDueGroups_(double now);
  void onFromNext_(PacketCtx& p); // DOWN, STATUS
  void onLost_(PacketCtx& p);
  // A forwarder passes a flow's packet on as it came: from the next relay to
  // the legs, from anyone else to the next relay.
  void passOn_(Flow& f, PacketCtx& p, double now);
  void onFlowReadable_(Flow& f);
  // A fresh OPEN from `from`: its leg, added or refreshed. False when the
  // flow already has kMaxLegs legs heard from lately (none is taken over).
  bool addLeg_(Flow& f, const sockaddr_in& from, double now);
  // Traffic of a registered leg: it stays fresh. Never adds one.
  void touchLeg_(Flow& f, const sockaddr_in& from, double now);
  void expireForwardedOpens_(double now);
  void sendToLegs_(Flow& f, std::span<const std::uint8_t> bytes, double now);
  void closeFlow_(Flow& f);

  // peers.cpp
  void onPeers_(PacketCtx& p);
  void onPong_(PacketCtx& p);
  void pingPeer_(int requestIndex, int peerIndex, const sockaddr_in& to);
  void finishPeersIfDone_(PeerRequest& r);
  void finishPeers_(PeerRequest& r);
  void expirePeers_(double now);

  // tcpbridge.cpp
  void onTcp_(PacketCtx& p);
  void onTcpEvent_(TcpConn& c, std::uint32_t events);
  void tcpDeliver_(TcpConn& c, std::uint32_t seq, std::span<const std::uint8_t> data);
  void tcpWrite_(TcpConn& c, std::span<const std::uint8_t> data);
  void tcpFrame_(TcpConn& c, std::uint8_t kind, std::uint32_t value, std::span<const std::uint8_t> data);
  void tcpSendFrame_(const sockaddr_in& to, const tw::RelayCredential& c, std::uint32_t tunnel,
                     std::uint16_t conn, std::uint8_t kind, std::uint32_t value,
                     std::span<const std::uint8_t> data);
  void tcpClose_(TcpConn& c, bool tellClient);
  void expireTcp_(double now);

  RelayConfig m_config;
  Usage& m_usage;
  const WorkerPlace m_place;
  WorkerStats m_stats;
  Keyring m_keyring;
  UdpIo m_io;
  Resolver m_resolver;
  int m_epoll = -1;
  Pollable m_mainHandle{Pollable::Kind::Main};
  Pollable m_resolverHandle{Pollable::Kind::Resolver};
  std::uint32_t m_seq; // our message counter (random start, top bit set)
  std::uint64_t m_rng; // xorshift state for the drop knob and probe ids
  std::array<std::uint8_t, kMaxDatagram> m_scratch{};
  std::array<std::uint8_t, kMaxDatagram> m_sealBuf{};
  std::vector<std::uint8_t> m_downBufs; // batch of server replies, allocated once
  struct Upstream {
    Flow* flow;
    std::uint32_t len;
    bool sent;
  };
  static constexpr int kUpstreamBatch = 64;
  std::array<Upstream, kUpstreamBatch> m_upstream{};
  std::vector<std::uint8_t> m_upstreamBytes; // kUpstreamBatch * kMaxDatagram, allocated once
  int m_upstreamCount = 0;

  std::unordered_map<std::uint64_t, std::unique_ptr<Flow>> m_flows;
  EndedOpens m_endedOpens;
  // Open DOWN groups by deadline: every group's window has the same length,
  // so appending keeps the queue in order.
  struct FecDue {
    double at;
    std::uint64_t key;
  };
  std::deque<FecDue> m_fecDue;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>, std::unique_ptr<TcpConn>> m_tcp;
  std::vector<std::unique_ptr<Pollable>> m_graveyard; // deleted after the current event batch
  std::array<PeerRequest, 32> m_peerRequests;
  std::unordered_map<std::uint32_t, std::pair<int, int>> m_probes; // probe id -> (request, peer)
  std::array<PendingOpen, 64> m_pendingOpens;

  // "unknown flow" answers: at most one per (sender, uid, flow id) per
  // kUnknownFlowGapSecs (a fixed table: a colliding key takes the slot over)
  // and at most kUnknownFlowBudget per housekeeping round in all, so a burst
  // of UPs cannot turn the relay into a packet multiplier.
  struct UnknownFlowAnswer {
    std::uint32_t addr = 0, uid = 0, id = 0;
    std::uint16_t port = 0;
    double at = -1e9;
  };
  std::array<UnknownFlowAnswer, 1024> m_unknownAnswers{};
  int m_unknownBudget = 0;
  // The ports an OPEN may ask its exit socket to have: the machine's
  // ephemeral range, never below 1024 (read at start).
  std::uint16_t m_exitPortLow = 32768, m_exitPortHigh = 60999;
  // Log lines about an exit port not granted, per housekeeping round: OPENs
  // cannot flood the log.
  int m_exitPortLogBudget = 0;

  std::uint64_t random_();
  std::uint64_t m_downs = 0; // new DOWNs, for --drop-down-every
  // Datagrams too large for a relay datagram, from clients and relays and
  // from game servers (m_io's and m_stats.exit's counts); logged now and then.
  std::uint64_t m_oversizedLogged = 0;
  double m_oversizedLoggedAt = -1e9;
};

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b);
// The machine's ephemeral port range as the kernel's file at path gives it,
// raised to start at 1024 at least; 32768..60999 when the file cannot be read
// or makes no sense.
std::pair<std::uint16_t, std::uint16_t>
ephemeralPorts(const char* path = "/proc/sys/net/ipv4/ip_local_port_range");
sockaddr_in endpoint(in_addr_t address, std::uint16_t port); // address in network order, port in host order

} // namespace twr
