// Per-program limits and marks with cgroup v2, netfilter and tc.
//
// Each program gets a group "p-<name>" (".exe" dropped, a space written as
// '+') under our group in the cgroup2 hierarchy. Our mangle chain, jumped to
// from POSTROUTING, holds per group at most one rule of each kind:
//   -m cgroup --path G -m comment --comment tw-rate=<bit/s> -j CLASSIFY --set-class 7457:<minor>
//   -m cgroup --path G -j DSCP --set-dscp 46
// CLASSIFY sets the packet's priority to one of our HTB's class ids, and
// HTB puts a packet whose priority names one of its classes straight into
// that class, so no tc filter and no packet mark is needed (the packet
// path's marks stay untouched). HTB rather than a policer: a policer drops
// everything above the rate at once, which makes TCP collapse well below the
// limit and sends bursts through; HTB queues and paces, so the program gets
// its limit smoothly. Traffic of no class goes to a default class far above
// any link's rate, with fq_codel as its queue, as before. An interface whose
// root discipline someone configured (any handle other than the kernel's
// default 0:) is left alone.
#include "../trafficshaper.h"

#include "../command.h"
#include "../priority.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tw::os {
namespace {

constexpr int kToolTimeoutMs = 30000;
const std::string kHandle = "7457"; // our HTB's major number (hex)
constexpr unsigned kDefaultMinor = 0xffff;
constexpr unsigned kFirstMinor = 0x10;
const std::string kRatePrefix = "tw-rate=";

const char kNoRoot[] =
    "Limite de rede por programa sem permissão: abra o Tidewell como administrador (root).";
const char kNoCgroup[] = "Limite de rede por programa não suportado neste PC: o sistema não tem cgroup v2.";
const char kNoIptables[] = "Limite de rede por programa não suportado neste PC: iptables indisponível.";
const char kNoMatch[] =
    "Limite de rede por programa não suportado neste PC: o kernel não aceita regras por cgroup.";
const char kNoTc[] = "Limite de banda não suportado neste PC: o controle de tráfego (tc) não funcionou.";
const char kInvalid[] = "nome de programa inválido";
const char kRemoveFailed[] = "Não foi possível remover a regra de rede do programa.";

std::mutex g_mutex;
// Where each moved process came from, to put it back (only this run's).
std::map<std::uint32_t, std::string> g_origin;

ShaperLinuxSettings& settings() {
  static ShaperLinuxSettings s;
  return s;
}

std::string firstExecutable(std::initializer_list<const char*> paths, const char* fallback) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0)
      return p;
  return fallback;
}

// The legacy backend, as the packet path uses it.
const std::string& iptablesBinary() {
  static const std::string bin =
      firstExecutable({"/usr/sbin/iptables-legacy", "/sbin/iptables-legacy", "/usr/bin/iptables-legacy",
                       "/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"},
                      "iptables");
  return bin;
}

const std::string& ip6tablesBinary() {
  static const std::string bin =
      firstExecutable({"/usr/sbin/ip6tables-legacy", "/sbin/ip6tables-legacy", "/usr/bin/ip6tables-legacy",
                       "/usr/sbin/ip6tables", "/sbin/ip6tables", "/usr/bin/ip6tables"},
                      "ip6tables");
  return bin;
}

const std::string& tcBinary() {
  static const std::string bin = firstExecutable({"/usr/sbin/tc", "/sbin/tc", "/usr/bin/tc"}, "tc");
  return bin;
}

struct ToolRun {
  bool ok = false;
  std::string out;
};

ToolRun run(const std::vector<std::string>& argv) {
  const CommandOutput r = runCaptured(argv, kToolTimeoutMs);
  return {r.result.succeeded(), r.out};
}

ToolRun ipt(const std::string& bin, std::vector<std::string> args) {
  args.insert(args.begin(), {bin, "-w"});
  return run(args);
}

ToolRun tc(std::vector<std::string> args) {
  args.insert(args.begin(), tcBinary());
  return run(args);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    out.push_back(l);
  return out;
}

// --- cgroup2 ------------------------------------------------------------------

struct Mount {
  std::string dir;  // where it is mounted
  std::string root; // the hierarchy's path shown at dir ("/" for the whole)
};

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<Mount> cgroup2Mount() {
  if (!settings().cgroupMount.empty())
    return Mount{settings().cgroupMount, "/"};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos)
      continue;
    const std::vector<std::string> before = words(line.substr(0, dash));
    const std::vector<std::string> after = words(line.substr(dash + 3));
    if (before.size() >= 5 && !after.empty() && after[0] == "cgroup2")
      return Mount{unescaped(before[4]), unescaped(before[3])};
  }
  return std::nullopt;
}

// A program's group name: the lower-cased name without ".exe".
std::string programKey(const std::string& exe) {
  std::string k;
  for (const char c : exe)
    k += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (k.size() > 4 && k.compare(k.size() - 4, 4, ".exe") == 0)
    k.resize(k.size() - 4);
  return k;
}

std::string groupName(const std::string& key) {
  std::string g = "p-";
  for (const char c : key)
    g += c == ' ' ? '+' : c;
  return g;
}

std::optional<std::string> keyOfGroup(const std::string& group) {
  if (group.size() < 3 || group.compare(0, 2, "p-") != 0)
    return std::nullopt;
  std::string k = group.substr(2);
  std::replace(k.begin(), k.end(), '+', ' ');
  return k;
}

struct Place {
  Mount mount;
  std::string baseDir;    // our group's directory
  std::string pathPrefix; // our group's path in the hierarchy, without a leading '/'

  std::string groupDir(const std::string& key) const { return baseDir + "/" + groupName(key); }
  std::string groupPath(const std::string& key) const { return pathPrefix + "/" + groupName(key); }
  // The directory of a path as /proc/PID/cgroup shows it, when visible here.
  std::optional<std::string> dirOf(const std::string& path) const {
    if (mount.root == "/")
      return mount.dir + path;
    if (path == mount.root)
      return mount.dir;
    if (path.compare(0, mount.root.size() + 1, mount.root + "/") == 0)
      return mount.dir + path.substr(mount.root.size());
    return std::nullopt;
  }
};

std::optional<Place> place() {
  const std::optional<Mount> m = cgroup2Mount();
  if (!m)
    return std::nullopt;
  Place p{*m, m->dir + "/" + settings().group, {}};
  const std::string root = m->root == "/" ? std::string() : m->root.substr(1) + "/";
  p.pathPrefix = root + settings().group;
  return p;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> subgroups(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (keyOfGroup(name) && isDir(dir + "/" + name))
      out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::uint32_t> groupProcesses(const std::string& dir) {
  std::vector<std::uint32_t> out;
  std::ifstream in(dir + "/cgroup.procs");
  std::uint32_t pid = 0;
  while (in >> pid)
    out.push_back(pid);
  return out;
}

bool movePid(const std::string& dir, std::uint32_t pid) {
  const int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const std::string text = std::to_string(pid);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The process's cgroup v2 path ("/..."), empty when unknown.
std::string cgroupOf(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 3, "0::") == 0)
      return line.substr(3);
  return {};
}

// Moves the running processes of these programs into their groups.
void gather(const Place& at, const std::set<std::string>& keys) {
  if (keys.empty())
    return;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::string ours = "/" + at.pathPrefix + "/";
  for (const ProcessInfo& p : runningProcesses()) {
    if (p.pid == self)
      continue;
    std::string key = p.name;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".exe") == 0)
      key.resize(key.size() - 4);
    if (!keys.contains(key))
      continue;
    const std::string current = cgroupOf(p.pid);
    if (current.empty() || current == "/" + at.groupPath(key))
      continue;
    if (movePid(at.groupDir(key), p.pid) && current.compare(0, ours.size(), ours) != 0)
      g_origin[p.pid] = current;
  }
}

// Moves a group's processes back where they came from (or to the top) and
// removes it.
void dissolve(const Place& at, const std::string& dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const std::uint32_t pid : groupProcesses(dir)) {
      std::string target = at.mount.dir;
      if (const auto o = g_origin.find(pid); o != g_origin.end()) {
        const std::optional<std::string> back = at.dirOf(o->second);
        if (back && isDir(*back))
          target = *back;
        g_origin.erase(o);
      }
      if (!movePid(target, pid))
        movePid(at.mount.dir, pid);
    }
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT)
      return;
  }
}

// --- rules ----------------------------------------------------------------------

struct Rule {
  std::vector<std::string> ruleArgs; // as -S prints it after "-A <chain>"
  std::string path;
  bool classify = false;
  bool dscp = false;
  unsigned minor = 0;
  std::uint64_t rate = 0;
};

std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
    s = s.substr(1, s.size() - 2);
  return s;
}

std::vector<Rule> readRules(const std::string& bin) {
  std::vector<Rule> out;
  const std::string& chain = settings().chain;
  const ToolRun listed = ipt(bin, {"-t", "mangle", "-S", chain});
  if (!listed.ok)
    return out;
  for (const std::string& line : lines(listed.out)) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 3 || w[0] != "-A" || w[1] != chain)
      continue;
    Rule r;
    // -S quotes some values ("tw-rate=..."); ours hold no spaces.
    for (auto it = w.begin() + 2; it != w.end(); ++it)
      r.ruleArgs.push_back(unquoted(*it));
    for (std::size_t i = 0; i + 1 < r.ruleArgs.size(); ++i) {
      const std::string& a = r.ruleArgs[i];
      const std::string& b = r.ruleArgs[i + 1];
      if (a == "--path")
        r.path = b;
      else if (a == "-j")
        r.classify = b == "CLASSIFY", r.dscp = b == "DSCP";
      else if (a == "--set-class" && b.find(':') != std::string::npos)
        r.minor = static_cast<unsigned>(std::strtoul(b.substr(b.find(':') + 1).c_str(), nullptr, 16));
      else if (a == "--comment" && b.compare(0, kRatePrefix.size(), kRatePrefix) == 0)
        r.rate = std::strtoull(b.c_str() + kRatePrefix.size(), nullptr, 10);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string classId(unsigned minor) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", minor);
  return kHandle + ":" + b;
}

std::vector<std::string> classifyArgs(const std::string& path, std::uint64_t rate, unsigned minor) {
  return {"-m", "cgroup",   "--path",      path,
          "-m", "comment",  "--comment",   kRatePrefix + std::to_string(rate),
          "-j", "CLASSIFY", "--set-class", classId(minor)};
}

std::vector<std::string> dscpArgs(const std::string& path) {
  return {"-m", "cgroup", "--path", path, "-j", "DSCP", "--set-dscp", "46"};
}

bool ruleCall(const std::string& bin, const char* op, const std::vector<std::string>& ruleArgs) {
  std::vector<std::string> args{"-t", "mangle", op, settings().chain};
  args.insert(args.end(), ruleArgs.begin(), ruleArgs.end());
  return ipt(bin, args).ok;
}

// The rule tools that work here: iptables, and ip6tables when it does. The
// v4 one must.
std::vector<std::string> ruleTools() {
  if (!ipt(iptablesBinary(), {"-t", "mangle", "-S", "POSTROUTING"}).ok)
    throw std::runtime_error(kNoIptables);
  std::vector<std::string> tools{iptablesBinary()};
  if (ipt(ip6tablesBinary(), {"-t", "mangle", "-S", "POSTROUTING"}).ok)
    tools.push_back(ip6tablesBinary());
  return tools;
}

// Our chain with its jump, in every table that can hold it.
std::vector<std::string> ensureChains() {
  std::vector<std::string> usable;
  const std::string& chain = settings().chain;
  for (const std::string& bin : ruleTools()) {
    const bool ok =
        (ipt(bin, {"-t", "mangle", "-S", chain}).ok || ipt(bin, {"-t", "mangle", "-N", chain}).ok) &&
        (ipt(bin, {"-t", "mangle", "-C", "POSTROUTING", "-j", chain}).ok ||
         ipt(bin, {"-t", "mangle", "-I", "POSTROUTING", "1", "-j", chain}).ok);
    if (ok)
      usable.push_back(bin);
    else if (bin == iptablesBinary())
      throw std::runtime_error(kNoIptables);
  }
  return usable;
}

void removeChains() {
  const std::string& chain = settings().chain;
  for (const std::string& bin : {iptablesBinary(), ip6tablesBinary()}) {
    for (int i = 0; i < 64 && ipt(bin, {"-t", "mangle", "-D", "POSTROUTING", "-j", chain}).ok; ++i) {
    }
    ipt(bin, {"-t", "mangle", "-F", chain});
    ipt(bin, {"-t", "mangle", "-X", chain});
  }
}

// --- queueing -------------------------------------------------------------------

std::vector<std::string> egressInterfaces() {
  std::vector<std::string> out;
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0 && i->if_name; ++i)
      if (std::string(i->if_name) != "lo")
        out.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  return out;
}

// Interface -> handle of its root discipline ("0:" for the kernel's default).
std::map<std::string, std::string> rootDisciplines() {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines(tc({"qdisc", "show"}).out)) {
    const std::vector<std::string> w = words(line);
    if (w.size() >= 6 && w[0] == "qdisc" && w[3] == "dev" && w[5] == "root")
      out[w[4]] = w[2];
  }
  return out;
}

std::string quantumFor(std::uint64_t rate) {
  return std::to_string(std::clamp<std::uint64_t>(rate / 80, 1514, 200000));
}

bool putClass(const std::string& dev, unsigned minor, std::uint64_t rate) {
  const std::string r = std::to_string(rate) + "bit";
  if (!tc({"class", "replace", "dev", dev, "parent", kHandle + ":", "classid", classId(minor), "htb", "rate",
           r, "ceil", r, "quantum", quantumFor(rate)})
           .ok)
    return false;
  tc({"qdisc", "replace", "dev", dev, "parent", classId(minor), "fq_codel"}); // pfifo when absent
  return true;
}

bool putRoot(const std::string& dev) {
  if (!tc({"qdisc", "replace", "dev", dev, "root", "handle", kHandle + ":", "htb", "default", "ffff"}).ok)
    return false;
  if (!putClass(dev, kDefaultMinor, 10'000'000'000ULL)) {
    tc({"qdisc", "del", "dev", dev, "root"});
    return false;
  }
  return true;
}

struct Limit {
  unsigned minor;
  std::uint64_t rate;
};

std::vector<Limit> limitsOf(const std::vector<Rule>& rules) {
  std::vector<Limit> out;
  for (const Rule& r : rules)
    if (r.classify && r.minor >= kFirstMinor && r.minor < kDefaultMinor && r.rate > 0)
      out.push_back({r.minor, r.rate});
  return out;
}

// Puts our HTB with all these classes on every interface that has the
// kernel's default discipline; where ours is already, only `changed` (when
// given). True when at least one interface carries it (or there is none).
bool putLimits(const std::vector<Limit>& limits, const std::optional<Limit>& changed) {
  const std::map<std::string, std::string> roots = rootDisciplines();
  const std::vector<std::string> devs = egressInterfaces();
  bool any = devs.empty();
  for (const std::string& dev : devs) {
    const auto it = roots.find(dev);
    const std::string handle = it == roots.end() ? "0:" : it->second;
    if (handle == kHandle + ":") {
      any = (!changed || putClass(dev, changed->minor, changed->rate)) || any;
      continue;
    }
    if (handle != "0:" || !putRoot(dev))
      continue; // someone else's discipline, or one that takes none
    bool ok = true;
    for (const Limit& l : limits)
      ok = putClass(dev, l.minor, l.rate) && ok;
    any = ok || any;
  }
  return any;
}

void removeRoots() {
  for (const auto& [dev, handle] : rootDisciplines())
    if (handle == kHandle + ":")
      tc({"qdisc", "del", "dev", dev, "root"});
}

void removeClass(unsigned minor) {
  for (const auto& [dev, handle] : rootDisciplines())
    if (handle == kHandle + ":")
      tc({"class", "del", "dev", dev, "classid", classId(minor)});
}

// --- operations -----------------------------------------------------------------

Place prepare() {
  if (::geteuid() != 0)
    throw std::runtime_error(kNoRoot);
  const std::optional<Place> at = place();
  if (!at || !isDir(at->mount.dir))
    throw std::runtime_error(kNoCgroup);
  if (::mkdir(at->baseDir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error(errno == EACCES || errno == EPERM ? kNoRoot : kNoCgroup);
  return *at;
}

void makeGroup(const Place& at, const std::string& key) {
  if (::mkdir(at.groupDir(key).c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error(errno == EACCES || errno == EPERM ? kNoRoot : kNoCgroup);
}

// After rules went away: classes nobody uses, the HTB when no limit is
// left, groups no rule names, and our chain and group when nothing is left.
void tidy(const Place& at, const std::vector<unsigned>& freedMinors) {
  const std::vector<Rule> rules = readRules(iptablesBinary());
  const std::vector<Limit> limits = limitsOf(rules);
  if (limits.empty()) {
    removeRoots();
  } else {
    for (const unsigned m : freedMinors)
      if (std::none_of(limits.begin(), limits.end(), [m](const Limit& l) { return l.minor == m; }))
        removeClass(m);
  }
  std::set<std::string> named;
  for (const Rule& r : rules)
    named.insert(r.path);
  for (const std::string& g : subgroups(at.baseDir))
    if (!named.contains(at.pathPrefix + "/" + g))
      dissolve(at, at.baseDir + "/" + g);
  if (rules.empty()) {
    removeChains();
    ::rmdir(at.baseDir.c_str());
  }
}

// Removes the rules of one kind for a program; the minors of the removed
// limits. Throws when a rule stays.
std::vector<unsigned> dropRules(const std::string& path, bool classify) {
  std::vector<unsigned> minors;
  for (const std::string& bin : {iptablesBinary(), ip6tablesBinary()}) {
    for (const Rule& r : readRules(bin)) {
      if (r.path != path || (classify ? !r.classify : !r.dscp))
        continue;
      if (!ruleCall(bin, "-D", r.ruleArgs) && bin == iptablesBinary())
        throw std::runtime_error(kRemoveFailed);
      if (r.classify)
        minors.push_back(r.minor);
    }
  }
  return minors;
}

void removeKind(const std::string& exe, bool classify) {
  if (!shaperNameValid(exe))
    throw std::runtime_error(kInvalid);
  if (::geteuid() != 0)
    throw std::runtime_error(kNoRoot);
  const std::optional<Place> at = place();
  if (!at || !isDir(at->baseDir))
    return; // nothing of ours exists
  const std::vector<unsigned> minors = dropRules(at->groupPath(programKey(exe)), classify);
  tidy(*at, minors);
}

} // namespace

void limitProgram(const std::string& exe, std::uint64_t bitsPerSecond) {
  if (!shaperNameValid(exe) || bitsPerSecond == 0)
    throw std::runtime_error(kInvalid);
  std::lock_guard lock(g_mutex);
  const Place at = prepare();
  const std::string key = programKey(exe);
  const std::string path = at.groupPath(key);
  bool hadLimit = false;
  std::optional<unsigned> minor;
  try {
    makeGroup(at, key);
    const std::vector<std::string> tools = ensureChains();
    const std::vector<Rule> before = readRules(iptablesBinary());
    // The program's class when it has one, else the lowest free one.
    std::set<unsigned> used;
    for (const Rule& r : before) {
      if (r.classify && r.path == path && r.minor >= kFirstMinor && r.minor < kDefaultMinor) {
        minor = r.minor;
        hadLimit = true;
      }
      used.insert(r.minor);
    }
    if (!minor) {
      unsigned m = kFirstMinor;
      while (used.contains(m))
        ++m;
      if (m >= kDefaultMinor)
        throw std::runtime_error(kNoTc);
      minor = m;
    }
    std::vector<Limit> limits;
    for (const Limit& l : limitsOf(before))
      if (l.minor != *minor)
        limits.push_back(l);
    limits.push_back({*minor, bitsPerSecond});
    if (!putLimits(limits, Limit{*minor, bitsPerSecond}))
      throw std::runtime_error(kNoTc);
    const std::vector<std::string> ruleArgs = classifyArgs(path, bitsPerSecond, *minor);
    for (const std::string& bin : tools) {
      if (ruleCall(bin, "-C", ruleArgs))
        continue;
      if (!ruleCall(bin, "-A", ruleArgs) && bin == iptablesBinary())
        throw std::runtime_error(kNoMatch);
      // The earlier limit of the same program goes once the new one is in.
      for (const Rule& r : readRules(bin))
        if (r.classify && r.path == path && (r.rate != bitsPerSecond || r.minor != *minor))
          ruleCall(bin, "-D", r.ruleArgs);
    }
    gather(at, {key});
  } catch (...) {
    // Back to what was in force before: the earlier limit, or none.
    try {
      if (hadLimit)
        for (const Limit& l : limitsOf(readRules(iptablesBinary())))
          putLimits({}, l);
      else
        dropRules(path, true);
      tidy(at, hadLimit || !minor ? std::vector<unsigned>{} : std::vector<unsigned>{*minor});
    } catch (...) {
    }
    throw;
  }
}

void removeProgramLimit(const std::string& exe) {
  std::lock_guard lock(g_mutex);
  removeKind(exe, true);
}

void markProgram(const std::string& exe) {
  if (!shaperNameValid(exe))
    throw std::runtime_error(kInvalid);
  std::lock_guard lock(g_mutex);
  const Place at = prepare();
  const std::string key = programKey(exe);
  const std::string path = at.groupPath(key);
  bool hadMark = false;
  try {
    makeGroup(at, key);
    const std::vector<std::string> ruleArgs = dscpArgs(path);
    for (const std::string& bin : ensureChains()) {
      if (ruleCall(bin, "-C", ruleArgs)) {
        hadMark = hadMark || bin == iptablesBinary();
        continue;
      }
      if (!ruleCall(bin, "-A", ruleArgs) && bin == iptablesBinary())
        throw std::runtime_error(kNoMatch);
    }
    gather(at, {key});
  } catch (...) {
    try {
      if (!hadMark)
        dropRules(path, false);
      tidy(at, {});
    } catch (...) {
    }
    throw;
  }
}

void removeProgramMark(const std::string& exe) {
  std::lock_guard lock(g_mutex);
  removeKind(exe, false);
}

void refreshShaping() {
  std::lock_guard lock(g_mutex);
  try {
    if (::geteuid() != 0)
      return;
    const std::optional<Place> at = place();
    if (!at || !isDir(at->baseDir))
      return;
    const std::vector<Rule> rules = readRules(iptablesBinary());
    std::set<std::string> keys;
    for (const Rule& r : rules)
      if (r.path.compare(0, at->pathPrefix.size() + 1, at->pathPrefix + "/") == 0)
        if (const auto key = keyOfGroup(r.path.substr(at->pathPrefix.size() + 1)))
          keys.insert(*key);
    gather(*at, keys);
    if (const std::vector<Limit> limits = limitsOf(rules); !limits.empty())
      putLimits(limits, std::nullopt);
  } catch (...) {
    // Tried again at the next refresh.
  }
}

bool shapingInForce() {
  const std::optional<Place> at = place();
  return at && !subgroups(at->baseDir).empty();
}

void removeAllShaping() {
  std::lock_guard lock(g_mutex);
  try {
    if (::geteuid() != 0)
      return;
    removeChains();
    removeRoots();
    if (const std::optional<Place> at = place(); at && isDir(at->baseDir)) {
      for (const std::string& g : subgroups(at->baseDir))
        dissolve(*at, at->baseDir + "/" + g);
      ::rmdir(at->baseDir.c_str());
    }
  } catch (...) {
    // Whatever stays is tried again at the next start.
  }
}

void setShaperLinuxSettings(const ShaperLinuxSettings& s) {
  std::lock_guard lock(g_mutex);
  settings() = s;
}

} // namespace tw::os
