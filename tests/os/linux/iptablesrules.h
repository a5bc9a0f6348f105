#pragma once
// Linux test helper: the legacy iptables of the caller's network namespace,
// read the way the diversion tests compare it.
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tw::ostest {

// The legacy backend's tool (`suffix` "" or "-save"), as the diversion runs it.
inline std::string iptablesTool(const char* suffix) {
  const std::string legacy = std::string("/usr/sbin/iptables-legacy") + suffix;
  return ::access(legacy.c_str(), X_OK) == 0 ? legacy : std::string("iptables") + suffix;
}

// The rules and own chains in iptables-save of the current namespace: rule
// lines, user chains and built-in chains with a policy other than ACCEPT
// (tables merely loaded by a query do not count). With `counters`, each
// rule line starts with its "[packets:bytes]".
inline std::string savedRules(bool counters = false) {
  FILE* f = ::popen((iptablesTool("-save") + (counters ? " -c" : "") + " 2>/dev/null").c_str(), "r");
  if (!f)
    return {};
  std::string out;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    std::string l(line);
    if (l.empty() || l[0] == '#' || l[0] == '*' || l.rfind("COMMIT", 0) == 0)
      continue;
    if (l[0] == ':') {
      l = l.substr(0, l.find(" ["));
      if (l.size() > 7 && l.compare(l.size() - 7, 7, " ACCEPT") == 0)
        continue;
    }
    out += l;
    if (out.back() != '\n')
      out += '\n';
  }
  ::pclose(f);
  return out;
}

// The jump from the built-in chain `from` to user `uid`'s chain of the
// family `chain` (TIDEWELL, TIDEWELL_POST, TIDEWELL_NAT), as iptables-save
// shows it.
inline std::string ownJump(const std::string& from, const std::string& chain, unsigned uid = ::geteuid()) {
  const std::string u = std::to_string(uid);
  return "-A " + from + " -m owner --uid-owner " + u + " -j " + chain + "_U" + u + "\n";
}

inline std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

} // namespace tw::ostest
