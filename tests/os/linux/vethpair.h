#pragma once
// Linux test helper, needs root: two fresh network namespaces of this run
// joined by a veth pair, A (va, 198.51.100.1) and B (vb, 198.51.100.2), with
// the calling thread moved into A. The thread returns to its own namespace
// and both namespaces are deleted when the pair goes out of scope.
#include "tidewell/os/command.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tw::ostest {

class VethPair {
public:
  VethPair() = default;
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  ~VethPair() {
    leave();
    if (m_created) {
      run_({"ip", "netns", "del", a});
      run_({"ip", "netns", "del", b});
    }
  }

  // Creates `<prefix>-a-<pid>` and `<prefix>-b-<pid>` and joins A; false
  // with the reason in `why` when a step failed.
  bool setUp(const std::string& prefix, std::string& why) {
    const std::string tag = std::to_string(::getpid());
    a = prefix + "-a-" + tag;
    b = prefix + "-b-" + tag;
    if (run_({"ip", "netns", "add", a}) != 0 || run_({"ip", "netns", "add", b}) != 0) {
      why = "cannot create network namespaces";
      return false;
    }
    m_created = true;
    const bool ok =
        run_({"ip", "-n", a, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b}) == 0 &&
        run_({"ip", "-n", a, "addr", "add", "198.51.100.1/24", "dev", "va"}) == 0 &&
        run_({"ip", "-n", b, "addr", "add", "198.51.100.2/24", "dev", "vb"}) == 0 &&
        run_({"ip", "-n", a, "link", "set", "va", "up"}) == 0 &&
        run_({"ip", "-n", b, "link", "set", "vb", "up"}) == 0 &&
        run_({"ip", "-n", a, "link", "set", "lo", "up"}) == 0 &&
        run_({"ip", "-n", b, "link", "set", "lo", "up"}) == 0;
    if (!ok) {
      why = "cannot set up the veth pair";
      return false;
    }
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_home < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      why = "cannot enter the namespace";
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    ::close(fd);
    return true;
  }

  // Whether the thread's own namespace was kept to return to (A may have
  // been joined).
  bool hasHome() const { return m_home >= 0; }

  // Back to the thread's own namespace.
  void leave() {
    if (m_home < 0)
      return;
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
    m_home = -1;
  }

  std::string a, b;

private:
  static int run_(const std::vector<std::string>& args) { return tw::os::runQuietly(args, 60000).exitCode; }

  bool m_created = false;
  int m_home = -1;
};

} // namespace tw::ostest
