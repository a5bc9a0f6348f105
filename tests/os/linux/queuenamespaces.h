#pragma once
// Linux test helper, needs root: a VethPair (the calling thread in A) where
// the packet queue and the legacy iptables work, or the reason to skip.
#include "../harness.h"
#include "iptablesrules.h"
#include "vethpair.h"

#include <string>

namespace tw::ostest {

class QueueNamespaces : public VethPair {
public:
  // `prefix` names the namespaces; `needsRoot` is the skip reason without root.
  QueueNamespaces(const std::string& prefix, const std::string& needsRoot) {
    if (::geteuid() != 0) {
      m_why = needsRoot;
      return;
    }
    if (::access("/proc/net/netfilter/nfnetlink_queue", F_OK) != 0) {
      m_why = "NFQUEUE (nfnetlink_queue) is not available in this kernel";
      return;
    }
    if (!setUp(prefix, m_why))
      return;
    if (tw::os::runQuietly({iptablesTool(""), "-w", "-t", "mangle", "-L", "-n"}, 60000).exitCode != 0) {
      m_why = "iptables (legacy) does not work here";
      return;
    }
    m_ok = true;
  }
  void requireOk() const {
    if (!m_ok)
      SKIP(m_why);
  }

private:
  bool m_ok = false;
  std::string m_why;
};

} // namespace tw::ostest
