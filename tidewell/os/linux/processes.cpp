/*
 * Finds processes and their sockets through /proc and the kernel's sock_diag netlink interface.
 * diagDump asks the kernel for every IPv4 socket of one protocol, along with its socket inode.
 * forEachSocketOf reads a process's /proc/PID/fd links of the form socket:[inode]. Matching the
 * two by inode ties each socket to a pid. Names and image paths come from the exe link, then from
 * argv[0] when the executable is a loader, and last from comm when the link cannot be read.
 */
#include "../processes.h"

#include <algorithm>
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

// Reads at most the first 4096 bytes, which is enough for comm and for the start of cmdline. The
// result is shorter when the file ends early, and empty when the file cannot be opened.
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

// Owns one descriptor and closes it on destruction, so every early return in diagDump releases the
// netlink socket. A negative value is never closed, and copying is forbidden so the descriptor is
// closed only once.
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

// A dumped socket whose owner is not yet known; the inode is the key matched against /proc/PID/fd
// links.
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
  // One buffer per thread, reused across calls; it is aligned so that its start can be read as an
  // nlmsghdr.
  alignas(nlmsghdr) static thread_local char buf[32768];
  // A dump can span several datagrams, so reading goes on until NLMSG_DONE. An error message, end
  // of stream, or a failed recv other than EINTR throws away the partial list.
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
      // Skips messages of other types, and any message too short to hold an inet_diag_msg, before
      // reading the payload.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET)
        continue;
      DiagSocket s;
      // For IPv4 only the first word of each address array holds the address; addresses and ports
      // are converted to host order.
      s.entry.local = {ntohl(m->id.idiag_src[0]), ntohs(m->id.idiag_sport)};
      s.entry.remote = {ntohl(m->id.idiag_dst[0]), ntohs(m->id.idiag_dport)};
      s.inode = m->idiag_inode;
      out.push_back(s);
    }
  }
}

// Calls fn(inode) for each socket among the descriptors of process `pid`
// (a number as text) until fn returns true; true when it did.
template <class Fn> bool forEachSocketOf(const std::string& pid, Fn fn) {
  const std::string fdDir = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds)
    return false;
  bool stopped = false;
  while (dirent* f = ::readdir(fds)) {
    if (f->d_name[0] == '.')
      continue;
    char target[64];
    // The read size is one less than the buffer, leaving room for the terminator that readlinkat
    // does not write.
    const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof(target) - 1);
    // The prefix "socket:[" alone is 8 bytes, so a link this short cannot name an inode.
    if (n <= 8)
      continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && fn(static_cast<std::uint32_t>(inode))) {
      stopped = true;
      break;
    }
  }
  ::closedir(fds);
  return stopped;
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
    // Only all-digit names are processes; entries such as "self" fail this check.
    if (!end || *end || pid == 0)
      continue;
    // The callback returns false so every descriptor gets visited. When several processes share
    // one socket, emplace keeps the first pid found.
    forEachSocketOf(e->d_name, [&](std::uint32_t inode) {
      owners.emplace(inode, static_cast<std::uint32_t>(pid));
      return false;
    });
  }
  ::closedir(proc);
  return owners;
}

std::optional<std::vector<SocketEntry>> sockets(std::uint8_t protocol) {
  auto diag = diagDump(protocol);
  if (!diag)
    return std::nullopt;
  // Sockets whose owning process cannot be read are not in this map, and their entries keep the
  // pid they were built with.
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

// Where /proc/PID/exe points, without the " (deleted)" the kernel appends
// once the file is gone; empty when the link cannot be read (a process of
// another user, a kernel thread, a zombie).
std::string executableTarget(const std::string& base) {
  char buf[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf));
  // readlink does not terminate the text. A result that fills the buffer may be cut short, so it
  // is treated as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buf))
    return {};
  std::string target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  // The strict size test keeps a target that consists of the suffix alone.
  if (target.size() > deleted.size() && target.ends_with(deleted))
    target.resize(target.size() - deleted.size());
  return target;
}

std::string argv0Of(const std::string& base) {
  const std::string cmdline = readSmallFile(base + "/cmdline");
  // cmdline holds the arguments separated by NUL bytes. The text before the first NUL is argv[0];
  // with no NUL, the whole text is used.
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string commOf(const std::string& base) {
  std::string comm = readSmallFile(base + "/comm");
  // Strips the trailing newline the kernel appends to comm.
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
    comm.pop_back();
  return comm;
}

// A compatibility layer's loader or the dynamic loader run as a program: the
// executable says nothing about the program, argv[0] does (the Windows
// loader sets it to the program's Windows path).
bool isLoader(std::string_view fileName) {
  // Any name starting with "wine" counts, as do the two dynamic loader names given here.
  return fileName.starts_with("wine") || fileName == "ld-linux-x86-64.so.2" || fileName == "ld-linux.so.2";
}

} // namespace

std::string processImagePath(std::uint32_t pid) {
  if (pid == 0)
    return {};
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string target = executableTarget(base);
  // Example: an exe link to /usr/bin/wine64 with argv[0] set to a Windows path returns that
  // Windows path.
  if (!target.empty() && !isLoader(executableNameFromPath(target)))
    return target;
  const std::string argv0 = argv0Of(base);
  // When argv[0] is empty, the loader's own path is returned, or an empty string if the link was
  // unreadable.
  return argv0.empty() ? target : argv0;
}

std::string processName(std::uint32_t pid) {
  if (pid == 0)
    return {};
  const std::string base = "/proc/" + std::to_string(pid);
  if (const std::string target = executableTarget(base); !target.empty()) {
    std::string name = executableNameFromPath(target);
    if (!isLoader(name))
      return name;
    if (std::string fromArgv0 = executableNameFromPath(argv0Of(base)); !fromArgv0.empty())
      return fromArgv0;
  }
  // Reached when the exe link cannot be read, or when a loader's argv[0] gives no name; comm is
  // the kernel's short process name.
  return executableNameFromPath(commOf(base));
}

std::optional<std::uint32_t> udpPortOwnerAmong(std::uint16_t localPort,
                                               const std::vector<std::uint32_t>& pids) {
  // With no candidates there can be no owner, so the netlink round trip is skipped.
  if (pids.empty())
    return std::nullopt;
  const auto diag = diagDump(IPPROTO_UDP);
  if (!diag)
    return std::nullopt;
  std::vector<std::uint32_t> inodes;
  for (const DiagSocket& s : *diag)
    if (s.entry.local.port == localPort && s.inode != 0)
      inodes.push_back(s.inode);
  if (inodes.empty())
    return std::nullopt;
  // Candidates are tried in the given order. The first one holding any socket on the port wins,
  // even if a later candidate holds one too.
  for (const std::uint32_t pid : pids)
    if (forEachSocketOf(std::to_string(pid), [&](std::uint32_t inode) {
          return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
        }))
      return pid;
  return std::nullopt;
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
