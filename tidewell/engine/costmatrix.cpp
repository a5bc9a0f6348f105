/*
 * Scores measured links (client to relay, relay to relay, relay to target) and picks one flow's
 * route with hysteresis. candidates lists the direct route, every single relay and every ordered
 * relay pair; rankRoutes costs them, drops unreachable ones and pairs not clearly better than the
 * best shorter route, and sorts; rankUsable filters banned relays first; chooseRoute moves current
 * only after the same better route wins several calls in a row. current, pending, streak and bans
 * carry over between calls, and importServerMatrix fills relayLinks from the directory.
 */
#include "costmatrix.h"

#include "monoclock.h"

#include <algorithm>
#include <memory>

namespace tw {

// An empty clock falls back to monoclock::nowSecs, so now() is always callable.
CostMatrix::CostMatrix(Clock clock) : m_clock(clock ? std::move(clock) : Clock(&monoclock::nowSecs)) {}

double CostMatrix::score(const LinkStats& s) const {
  if (s.loss >= 1.0)
    return kInf;
  // rtt 40, jitter 5, loss 0.02 with penalty 200: 40 + 5 + 4 = 49.
  return s.rtt + s.jitter + s.loss * lossPenalty;
}

double CostMatrix::routeCost(const Route& route) const {
  const QList<Relay>& r = route.relays();
  // Direct is infinite until directRtt is set.
  if (r.isEmpty())
    return directRtt;
  auto client = clientLinks.find(r.first());
  // Client 20 plus relay pair 10 plus target 15 gives 45; a missing client or relay-pair link
  // makes the route infinite.
  double cost = client == clientLinks.end() ? kInf : score(client->second);
  for (qsizetype i = 0; i + 1 < r.size(); ++i) {
    auto link = relayLinks.find({r[i], r[i + 1]});
    cost += link == relayLinks.end() ? kInf : score(link->second);
  }
  // A target link never measured counts 0: most relays cannot see the server.
  if (auto target = targetLinks.find(r.last()); target != targetLinks.end())
    cost += score(target->second);
  return cost;
}

// n relays give 1 + n + n(n − 1) routes: 3 relays give 10.
QList<Route> CostMatrix::candidates(const QList<Relay>& relays) {
  QList<Route> out{Route()};
  for (const Relay& r : relays)
    out << Route(r);
  for (const Relay& a : relays)
    for (const Relay& b : relays)
      if (a != b)
        out << Route(a, b);
  return out;
}

QList<Route> CostMatrix::rankRoutes(const QList<Relay>& relays) const {
  QList<Route> all = candidates(relays);
  if (fixedExit)
    all.removeIf([this](const Route& r) { return r.isDirect() || r.relays().last() != *fixedExit; });
  double best1 = kInf;
  // Cheapest direct or one-relay route, the bar two-relay routes must clear.
  for (const Route& r : all)
    if (r.size() <= 1)
      best1 = std::min(best1, routeCost(r));

  QList<std::pair<double, Route>> kept;
  for (const Route& r : all) {
    const double cost = routeCost(r);
    // With best1 50 and margin 8, a pair costing 42 is kept and 43 dropped.
    if (r.size() == 2 && !(cost + multiHopMargin <= best1))
      continue;
    if (cost == kInf)
      continue;
    kept.append({cost, r});
  }
  // Stable, so ties keep candidate order: direct, then single relays, then pairs.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<Route> out;
  for (const auto& k : kept)
    out << k.second;
  return out;
}

QList<Route> CostMatrix::rankUsable(const QList<Relay>& relays) {
  const double t = now();
  for (auto it = bans.begin(); it != bans.end();)
    it = it->second <= t ? bans.erase(it) : std::next(it);
  QList<Relay> usable;
  for (const Relay& r : relays)
    if (!bans.count(r) || r == fixedExit)
      usable << r;
  if (fixedExit && !usable.contains(*fixedExit))
    usable << *fixedExit;
  // When every relay is banned, all bans are lifted rather than ranking nothing.
  if (usable.isEmpty() && !bans.empty()) {
    bans.clear();
    usable = relays;
  }
  return rankRoutes(usable);
}

bool CostMatrix::isBanned(const Relay& relay) const {
  return bans.count(relay) > 0;
}

void CostMatrix::banRelay(const Relay& relay) {
  // Banning again restarts the period from now.
  bans[relay] = now() + banPeriod;
}

const Route& CostMatrix::chooseRoute(const QList<Relay>& relays) {
  const QList<Route> ranked = rankUsable(relays);
  // With nothing ranked the current route stays, even if unreachable.
  if (ranked.isEmpty())
    return current;
  const Route& best = ranked.first();
  const double currentCost = routeCost(current);

  // Going direct needs no confirmations when it is cheaper than the current relay route.
  if (best.isDirect() && !current.isDirect() && currentCost > routeCost(Route())) {
    current = Route();
    streak = 0;
    return current;
  }
  // A relay that is banned or no longer in the list ends the route at once
  // (the fixed exit excepted: the game server knows the player by it).
  bool currentBanned = false;
  for (const Relay& r : current.relays())
    if (r != fixedExit)
      currentBanned = currentBanned || isBanned(r) || !relays.contains(r);
  if (currentCost == kInf || currentBanned) {
    current = best;
    streak = 0;
    return current;
  }
  // Current 50, best 46, margin 5: stays; best 44 starts or extends a streak.
  if (best == current || currentCost <= routeCost(best) + switchMargin) {
    streak = 0;
    return current;
  }
  // A different best than last call restarts the count at 1, so with confirmations 2 the same
  // route must win two calls in a row.
  streak = pending == best ? streak + 1 : 1;
  pending = best;
  if (streak >= confirmations) {
    current = best;
    streak = 0;
  }
  return current;
}

void importServerMatrix(CostMatrix& matrix, const QJsonObject& directoryMatrix,
                        const QHash<QString, int>& serverIds) {
  if (directoryMatrix.isEmpty() || serverIds.isEmpty())
    return;
  QHash<int, Relay> byId;
  for (auto it = serverIds.cbegin(); it != serverIds.cend(); ++it)
    byId.insert(it.value(), Relay::fromKey(it.key()));
  auto idOf = [](const QString& text) {
    bool ok = false;
    // A key that is not a base-10 number looks up id 0.
    const int id = text.toInt(&ok, 10);
    return ok ? id : 0;
  };
  for (auto src = directoryMatrix.begin(); src != directoryMatrix.end(); ++src) {
    const auto from = byId.constFind(idOf(src.key()));
    if (from == byId.cend())
      continue;
    const QJsonObject row = src.value().toObject();
    for (auto dst = row.begin(); dst != row.end(); ++dst) {
      const auto to = byId.constFind(idOf(dst.key()));
      if (to == byId.cend())
        continue;
      const QJsonObject cell = dst.value().toObject();
      const QJsonValue rttValue = cell.value(QLatin1String("rtt"));
      // Missing rtt means unreachable; missing loss is then 1, otherwise 0, so score gives
      // infinity only for unknown links. Jitter is 0 and an earlier entry for the pair is
      // overwritten.
      const double rtt = rttValue.isUndefined() || rttValue.isNull() ? kInf : rttValue.toDouble();
      const QJsonValue lossValue = cell.value(QLatin1String("loss"));
      const double loss =
          lossValue.isUndefined() || lossValue.isNull() ? (rtt == kInf ? 1.0 : 0.0) : lossValue.toDouble();
      matrix.relayLinks[{*from, *to}] = LinkStats{rtt, loss, 0};
    }
  }
}

} // namespace tw
