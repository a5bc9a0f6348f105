#include "../processes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace tw::os {

std::uint32_t currentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  std::string s;
  s.resize(4096);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

class Fd {
public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

private:
  int m_fd;
};

struct DiagSocket {
  SocketEntry entry;
  std::uint32_t inode = 0;
};

// Dumps every IPv4 socket of one protocol through sock_diag.
std::optional<std::vector<DiagSocket>> diagDump(std::uint8_t protocol) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0)
    return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = ~0u; // every state: UDP sockets are "closed" or "established"
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  std::vector<DiagSocket> out;
  alignas(nlmsghdr) static thread_local char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      return std::nullopt;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE)
        return out;
      if (h->nlmsg_type == NLMSG_ERROR)
        return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET)
        continue;
      DiagSocket s;
      s.entry.local = {ntohl(m->id.idiag_src[0]), ntohs(m->id.idiag_sport)};
      s.entry.remote = {ntohl(m->id.idiag_dst[0]), ntohs(m->id.idiag_dport)};
      s.inode = m->idiag_inode;
      out.push_back(s);
    }
  }
}

// Socket inode -> pid for every process whose descriptors we may read.
std::unordered_map<std::uint32_t, std::uint32_t> socketInodeOwners() {
  std::unordered_map<std::uint32_t, std::uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return owners;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0)
      continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds)
      continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.')
        continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof(target) - 1);
      if (n <= 8)
        continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
        owners.emplace(static_cast<std::uint32_t>(inode), static_cast<std::uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

std::optional<std::vector<SocketEntry>> sockets(std::uint8_t protocol) {
  auto diag = diagDump(protocol);
  if (!diag)
    return std::nullopt;
  const auto owners = socketInodeOwners();
  std::vector<SocketEntry> out;
  out.reserve(diag->size());
  for (auto& s : *diag) {
    if (const auto it = owners.find(s.inode); it != owners.end())
      s.entry.pid = it->second;
    out.push_back(s.entry);
  }
  return out;
}

} // namespace

std::string processImagePath(std::uint32_t pid) {
  if (pid == 0)
    return {};
  const std::string cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string processName(std::uint32_t pid) {
  if (pid == 0)
    return {};
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string cmdline = readSmallFile(base + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  std::string name = executableNameFromPath(argv0);
  if (!name.empty())
    return name;
  std::string comm = readSmallFile(base + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
    comm.pop_back();
  return executableNameFromPath(comm);
}

std::optional<std::vector<SocketEntry>> udpSockets() {
  return sockets(IPPROTO_UDP);
}
std::optional<std::vector<SocketEntry>> tcpSockets() {
  return sockets(IPPROTO_TCP);
}

bool runningUnderWine() {
  return false;
}

} // namespace tw::os
