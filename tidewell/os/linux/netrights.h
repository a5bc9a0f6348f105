#pragma once
// The packet path's network rights for a user other than root: CAP_NET_ADMIN
// and CAP_NET_RAW, given to the installed binary as file capabilities.
// Linux keeps capabilities per thread, so each step raises them in the
// thread that needs them. Linux half only.
#include "../command.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tw::os::netrights {

// Raises CAP_NET_ADMIN and CAP_NET_RAW into the calling thread's effective
// set when they are only permitted (the raw socket, SO_MARK and the queue's
// netlink socket check the effective set); false when they are not
// permitted at all.
bool raiseEffective();

// While alive, the calling thread passes CAP_NET_ADMIN and CAP_NET_RAW on to
// the programs it starts (inheritable and ambient sets), so a network tool
// such as iptables gets them and nothing more. Nothing changes for root,
// whose children are root anyway. The destructor lowers exactly what the
// constructor raised, so programs started elsewhere never get them.
class ForChildren {
public:
  ForChildren();
  ~ForChildren();
  ForChildren(const ForChildren&) = delete;
  ForChildren& operator=(const ForChildren&) = delete;

private:
  bool m_changed = false;
  std::uint32_t m_inheritable = 0;
  std::uint32_t m_raisedAmbient = 0;
};

// Where iptables (legacy) takes its lock for us: empty when the system's
// lock file (/run/xtables.lock) can be opened, as for root; otherwise a file
// in a directory of this user's that no one else may write, since the
// system's file is root's alone and iptables refuses to run without its
// lock: the service's $RUNTIME_DIRECTORY, else the session's
// $XDG_RUNTIME_DIR, else ~/.cache/tidewell (made 0700). Never a shared
// folder such as /tmp, where another user could take the name first. Empty
// also when no such place exists. Worked out once per process.
std::string xtablesLockFile();

// The whole environment of a network tool: PATH of the system's folders,
// the C locale and XTABLES_LOCKFILE (xtablesLockFile(), when not empty).
// Nothing comes from this process's environment: the tool runs with the
// network rights, and variables such as XTABLES_LIBDIR name code it loads.
std::vector<std::string> toolEnvironment();

// Runs a network tool of the packet path as runQuietly does, with the
// environment above and the rights passed on (ForChildren). `argv[0]` is
// an absolute path: the caller's PATH has no say in what runs.
CommandResult runTool(const std::vector<std::string>& argv, int timeoutMs);

} // namespace tw::os::netrights
