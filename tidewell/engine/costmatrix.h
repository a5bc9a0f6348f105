#pragma once
// Measured links and the route-choice state of one flow (or of the engine's
// own relay probe). Plain value object, UI thread only.
#include "relay.h"

#include <QHash>
#include <QJsonObject>
#include <QList>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace tw {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct LinkStats {
  double rtt = kInf; // ms; +inf: unreachable
  double loss = 1.0; // fraction 0..1
  double jitter = 0; // ms
  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// Maps are ordered by host text, then port.
struct RelayLess {
  bool operator()(const Relay& a, const Relay& b) const {
    const int c = QString::compare(a.host, b.host);
    return c != 0 ? c < 0 : a.port < b.port;
  }
};
struct RelayPairLess {
  bool operator()(const std::pair<Relay, Relay>& a, const std::pair<Relay, Relay>& b) const {
    RelayLess less;
    if (less(a.first, b.first))
      return true;
    if (less(b.first, a.first))
      return false;
    return less(a.second, b.second);
  }
};

class CostMatrix {
public:
  using Clock = std::function<double()>; // seconds, monotonic

  explicit CostMatrix(Clock clock = {});

  double switchMargin = 5.0;
  double multiHopMargin = 8.0;
  double lossPenalty = 200.0;
  double directRtt = kInf;
  int confirmations = 2;
  Route current;
  std::map<Relay, LinkStats, RelayLess> clientLinks;
  std::map<std::pair<Relay, Relay>, LinkStats, RelayPairLess> relayLinks;
  std::map<Relay, LinkStats, RelayLess> targetLinks;
  std::map<Relay, double, RelayLess> bans; // relay -> expiry on the matrix clock
  double banPeriod = 30.0;
  int streak = 0;
  Route pending;
  // A flow's exit once chosen: the address its game server knows it by.
  // Set, only routes ending at this relay are ranked (never direct), and a
  // ban or a shorter relay list never takes it away.
  std::optional<Relay> fixedExit;

  double now() const { return m_clock(); }

  // rtt + jitter + loss x loss penalty; +inf on total loss.
  double score(const LinkStats& s) const;
  double routeCost(const Route& route) const;
  static QList<Route> candidates(const QList<Relay>& relays);
  QList<Route> rankRoutes(const QList<Relay>& relays) const;
  // Drops expired bans, ranks the relays not banned (all of them, bans
  // lifted, when every one is banned); the fixed exit is never left out.
  QList<Route> rankUsable(const QList<Relay>& relays);
  const Route& chooseRoute(const QList<Relay>& relays);
  void banRelay(const Relay& relay);
  bool isBanned(const Relay& relay) const;

private:
  Clock m_clock;
};

// Relay-to-relay figures from the server directory: "matrix" maps a source
// id to {destination id: {"rtt", "loss"}}; serverIds maps "host:port" to id.
void importServerMatrix(CostMatrix& matrix, const QJsonObject& directoryMatrix,
                        const QHash<QString, int>& serverIds);

} // namespace tw
