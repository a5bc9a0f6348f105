/*
 * Counts the flows and TCP connections held, overall and per uid, under one mutex shared by all
 * workers, and fits the totals to the descriptor limit. take checks the total cap, then the uid's
 * cap, before counting; release undoes one count and forgets a uid once both of its counts reach
 * zero. fitToDescriptors raises the soft limit and then shrinks the totals to the descriptors left
 * free.
 */
#include "usage.h"

#include <QtGlobal>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace twr {
namespace {
// Descriptors kept free beyond the flows' and TCP connections' own: the
// system resolver's sockets, files the runtime opens, a margin.
constexpr std::size_t kDescriptorHeadroom = 32;

// Counts entries in /proc/self/fd, skipping dot entries, and subtracts the descriptor the open
// directory itself uses.
std::size_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d)
    return 16; // a guess that errs on the safe side
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.')
      ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0; // not counting the directory itself
}
} // namespace

Usage::Usage(std::size_t maxFlows, std::size_t maxTcp, std::size_t maxFlowsPerUser, std::size_t maxTcpPerUser)
    : m_maxFlows(maxFlows), m_maxTcp(maxTcp), m_maxFlowsPerUser(maxFlowsPerUser),
      m_maxTcpPerUser(maxTcpPerUser) {}

Usage::Refusal Usage::take(std::uint32_t uid, bool tcp) {
  const std::lock_guard lock(m_mutex);
  // The total cap is checked first, so a full relay reports Full even for a uid already at its own
  // limit.
  if ((tcp ? m_tcp : m_flows) >= (tcp ? m_maxTcp : m_maxFlows))
    return Refusal::Full;
  const auto it = m_users.find(uid);
  if (it != m_users.end() &&
      (tcp ? it->second.tcp : it->second.flows) >= (tcp ? m_maxTcpPerUser : m_maxFlowsPerUser))
    return Refusal::UserLimit;
  // Creates the entry for a uid holding nothing yet.
  Held& held = m_users[uid];
  ++(tcp ? held.tcp : held.flows);
  ++(tcp ? m_tcp : m_flows);
  return Refusal::None;
}

void Usage::release(std::uint32_t uid, bool tcp) {
  const std::lock_guard lock(m_mutex);
  const auto it = m_users.find(uid);
  if (it == m_users.end())
    return;
  std::size_t& held = tcp ? it->second.tcp : it->second.flows;
  // A release with no matching take is ignored, so counts never wrap below zero.
  if (held == 0)
    return;
  --held;
  --(tcp ? m_tcp : m_flows);
  if (it->second.flows == 0 && it->second.tcp == 0)
    m_users.erase(it);
}

void Usage::fitToDescriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    qWarning("relay: cannot read the descriptor limit; keeping %zu flows and %zu TCP connections", m_maxFlows,
             m_maxTcp);
    return;
  }
  const rlim_t before = rl.rlim_cur;
  // The target is the hard limit, capped at 2^20 descriptors.
  const rlim_t wanted = std::min<rlim_t>(rl.rlim_max, rlim_t(1) << 20);
  if (rl.rlim_cur < wanted) {
    rlimit raised = rl;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      rl = raised;
  }
  const std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t used = openDescriptors() + kDescriptorHeadroom;
  const std::size_t budget = limit > used ? limit - used : 0;
  // For example, with a limit of 1024, 40 open descriptors and 32 headroom, the budget is 952.
  // Then 1000 flows and 100 TCP connections do not fit: TCP stays at min(100, 238) = 100 and flows
  // become min(1000, 852) = 852.
  if (m_maxFlows + m_maxTcp > budget) {
    // Game datagrams come first: TCP gets at most a quarter.
    m_maxTcp = std::min(m_maxTcp, budget / 4);
    m_maxFlows = std::min(m_maxFlows, budget - m_maxTcp);
  }
  qInfo("relay: descriptor limit %zu (soft limit was %llu, hard %llu); up to %zu flows and %zu TCP "
        "connections, %zu flows and %zu TCP connections per user",
        limit, static_cast<unsigned long long>(before), static_cast<unsigned long long>(rl.rlim_max),
        m_maxFlows, m_maxTcp, m_maxFlowsPerUser, m_maxTcpPerUser);
}

} // namespace twr
