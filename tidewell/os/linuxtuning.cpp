/*
 * Makes and undoes Linux system tweaks: the power plan, two TCP sysctls, Energy-Efficient Ethernet
 * on network adapters, and an IPv4 preference line in gai.conf. Each apply first reads the current
 * state from sysfs or procfs files or from a tool's output, records it, then changes it. The
 * governor, TCP and adapter paths put back what they had already changed when a later change
 * fails. Each revert tries every record and then throws the first error text it collected. File
 * helpers return errno codes, which changeError and gaiError turn into texts, and runChange sorts
 * a tool's failure into a refused change or some other failure.
 */
#include "linuxtuning.h"

#include "command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

// Plain std only (files through <cstdio>, whose errno tells a refused write
// apart), so this compiles on Windows too, where every apply fails as "não
// suportado" or "não iniciou".

namespace fs = std::filesystem;

namespace tw::os::linuxtuning {

namespace {

// Time limit for each powerprofilesctl or ethtool run made through runTool; when a run exceeds it,
// the result reports timedOut, which runChange turns into its own text.
constexpr int kToolTimeoutMs = 20000;

// Every failure in this file leaves as a std::runtime_error carrying the text, and callers read it
// through what().
[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// The text for a refused or failed change of `what` ("o governador de cpu0").
std::string changeError(const std::string& what, int error) {
  // EACCES, EPERM and EROFS all mean the change was refused rather than broken, so they share the
  // permission text; any other code appends the standard library's message for that errno.
  if (error == EACCES || error == EPERM || error == EROFS)
    return "sem permissão para alterar " + what;
  return "não foi possível alterar " + what + " (" + std::generic_category().message(error) + ")";
}

std::string trimmed(const std::string& text) {
  // Trims spaces, tabs, CR and LF at both ends; an empty or all-whitespace text gives an empty
  // string. Example: " performance\n" becomes "performance".
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// 1..max characters, each one of `allowed` or a lower-case letter when
// `letters`, or a digit when `digits`.
bool madeOf(const std::string& text, std::size_t max, bool letters, bool digits,
            std::string_view allowed = {}) {
  // Empty text fails, and the size cap also bounds what can reach error texts and the files
  // written. Example: "schedutil" passes validGovernor, but "per formance" fails because a space
  // is not allowed there.
  if (text.empty() || text.size() > max)
    return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (letters && c >= 'a' && c <= 'z') || (digits && c >= '0' && c <= '9') ||
           allowed.find(c) != std::string_view::npos;
  });
}

bool validCpu(const std::string& name) {
  // Needs "cpu" followed by 1 to 4 digits, so "cpu0" and "cpu1234" pass. "cpufreq", "cpuidle" and
  // a bare "cpu" are rejected.
  return name.size() > 3 && name.compare(0, 3, "cpu") == 0 && madeOf(name.substr(3), 4, false, true);
}

bool validGovernor(const std::string& name) {
  return madeOf(name, 32, true, true, "_-");
}

bool validSysctlValue(const std::string& value) {
  // Only digits and spaces, up to 32 characters, so a recorded value can only be written back as a
  // plain number list.
  return madeOf(value, 32, false, true, " ");
}

// The whole file, or nothing when it cannot be read (a directory reads as an
// error here too).
std::optional<std::string> readFile(const fs::path& path) {
  // Opened in binary mode so the content is taken byte for byte; a file that cannot be opened
  // gives nullopt.
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f)
    return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  // Reads in 4 KiB chunks until fread returns 0, which happens both at end of file and on an
  // error; the ferror check below tells the two apart.
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad)
    return std::nullopt;
  return text;
}

// Writes `text` as one write, as sysfs and procfs want it. Returns 0 or the
// errno of the failure.
int writeFile(const fs::path& path, const std::string& text) {
  // errno is cleared before each call so that a stale value from earlier code is not taken for
  // this failure. When a call fails without setting errno, EIO is used, so a failure never returns
  // 0.
  errno = 0;
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (!f)
    return errno ? errno : EIO;
  errno = 0;
  int error = 0;
  // A short write and a failed flush both count as failures. The flush pushes the bytes to the
  // file while it is still open, so a refusal of the value shows up here as an errno.
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
    error = errno ? errno : EIO;
  errno = 0;
  // fclose can still fail; its error is kept only when nothing failed earlier, so the first cause
  // is the one reported.
  if (std::fclose(f) != 0 && error == 0)
    error = errno ? errno : EIO;
  return error;
}

// A text file replaced in one step: written beside it, then renamed over it.
int replaceFile(const fs::path& path, const std::string& text, fs::perms mode) {
  // The temporary is a dot-file in the same directory, so the rename stays on one file system and
  // replaces the target in one step. Example: /etc/gai.conf is written first as
  // /etc/.gai.conf.tidewell-new.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tidewell-new");
  if (const int error = writeFile(temp, text)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return error;
  }
  std::error_code ec;
  // The mode is set on the temporary before the rename, so the target never appears with the
  // default mode of a newly created file.
  fs::permissions(temp, mode, ec);
  if (!ec)
    fs::rename(temp, path, ec);
  // On any failure the temporary is removed, and the target is untouched because the rename is the
  // last step.
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return ec.value() ? ec.value() : EIO;
  }
  return 0;
}

CommandOutput runTool(const std::vector<std::string>& argv) {
  return runCaptured(argv, kToolTimeoutMs);
}

// Runs a command that changes `what`; throws a Portuguese text when it fails.
void runChange(const std::vector<std::string>& argv, const std::string& what) {
  // Success is checked first. A failed run is then classified in order: not started, timed out, a
  // refusal phrase in the output, and anything else.
  const CommandOutput o = runTool(argv);
  if (o.result.succeeded())
    return;
  if (!o.result.started)
    fail(argv[0] + " não iniciou");
  if (o.result.timedOut)
    fail(argv[0] + " estourou o tempo limite");
  // stderr comes before stdout, and the whole combined text is searched, since a refusal may be
  // printed on either stream.
  const std::string said = o.err + o.out;
  // ethtool: "Operation not permitted"; polkit: "Not authorized", "Access denied".
  for (const char* refusal : {"not permitted", "Permission denied", "Not authorized", "Access denied",
                              "NotAuthorized", "AccessDenied"})
    if (said.find(refusal) != std::string::npos)
      fail("sem permissão para alterar " + what);
  // Reached only when no refusal phrase matched; the tool's own trimmed message is appended to the
  // text.
  fail("não foi possível alterar " + what + ": " + trimmed(said));
}

// --- power plan ---

// A letter first, so a profile name is never taken for an option.
bool validProfile(const std::string& name) {
  // Only lower-case letters and '-', up to 32 characters. Example: "power-saver" passes, while
  // "Performance" fails because of the upper-case letter.
  return madeOf(name, 32, true, false, "-") && name.front() >= 'a' && name.front() <= 'z';
}

// Whether `powerprofilesctl list` offers the profile: its entries are lines
// "  name:" with "* " in front of the current one.
bool profileOffered(const std::string& listing, const std::string& profile) {
  std::size_t at = 0;
  // The `<=` lets the last line be checked even when it has no line end: find returns npos, min
  // clamps it to the size, and `at` then moves past the end and stops the loop. Example: "*
  // performance:" loses its "* " and then matches "performance".
  while (at <= listing.size()) {
    const auto end = std::min(listing.find('\n', at), listing.size());
    std::string line = trimmed(listing.substr(at, end - at));
    if (line.rfind("* ", 0) == 0)
      line = trimmed(line.substr(2));
    if (line == profile + ":")
      return true;
    at = end + 1;
  }
  return false;
}

// The daemon's current profile when it runs and offers "performance".
std::optional<std::string> daemonProfile() {
  // When "get" fails (the daemon is not running), or "list" lacks "performance", the result is
  // nullopt and applyPowerPlan uses CPU governors instead.
  const CommandOutput get = runTool({"powerprofilesctl", "get"});
  if (!get.result.succeeded())
    return std::nullopt;
  const CommandOutput list = runTool({"powerprofilesctl", "list"});
  if (!list.result.succeeded() || !profileOffered(list.out, "performance"))
    return std::nullopt;
  const std::string profile = trimmed(get.out);
  // An implausible reply throws rather than returning nullopt, so applyPowerPlan stops instead of
  // falling back to governors; the quoted reply is cut to 40 characters.
  if (!validProfile(profile))
    fail("perfil de energia atual não reconhecido: " + profile.substr(0, 40));
  return profile;
}

// "cpu0", "cpu12" ... in numeric order.
std::vector<std::string> cpuNames(const fs::path& cpuDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form keeps a missing or unreadable directory from throwing: the loop just ends
  // with an empty list, which applyGovernors reports as unsupported.
  for (fs::directory_iterator it(cpuDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (validCpu(name))
      names.push_back(name);
  }
  // Sorts shorter names first and then compares them as text, which gives numeric order: "cpu2"
  // comes before "cpu10", the reverse of plain string order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

bool offersPerformance(std::string available) {
  // Newlines and tabs become spaces, and a space is added at each end, so only the whole word
  // matches. Example: "powersave performance\n" matches, but "performancex" does not.
  std::replace_if(
      available.begin(), available.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return (" " + available + " ").find(" performance ") != std::string::npos;
}

fs::path governorFile(const std::string& sysRoot, const std::string& cpu) {
  return fs::path(sysRoot) / "devices/system/cpu" / cpu / "cpufreq/scaling_governor";
}

// Puts back the governors recorded; returns the first error text.
std::optional<std::string> restoreGovernors(const std::vector<GovernorRecord>& records,
                                            const std::string& sysRoot) {
  // Every record is attempted even after an error, so one bad CPU does not leave the rest
  // unrestored. A record that fails validation is never written, and only the first error text is
  // kept.
  std::optional<std::string> first;
  for (const GovernorRecord& r : records) {
    std::optional<std::string> error;
    if (!validCpu(r.cpu) || !validGovernor(r.governor))
      error = "registro do plano de energia inválido";
    else if (const int e = writeFile(governorFile(sysRoot, r.cpu), r.governor))
      error = changeError("o governador de " + r.cpu, e);
    if (error && !first)
      first = error;
  }
  return first;
}

PowerRecord applyGovernors(const std::string& sysRoot) {
  PowerRecord record;
  const fs::path cpuDir = fs::path(sysRoot) / "devices/system/cpu";
  // A CPU whose available-governor list cannot be read, or does not offer "performance", is
  // skipped rather than treated as an error.
  for (const std::string& cpu : cpuNames(cpuDir)) {
    const auto available = readFile(cpuDir / cpu / "cpufreq/scaling_available_governors");
    if (!available || !offersPerformance(*available))
      continue;
    const auto current = readFile(governorFile(sysRoot, cpu));
    std::optional<std::string> error;
    // The current governor is read and validated before anything is written, so each recorded
    // value is one that restoreGovernors will accept.
    if (!current || !validGovernor(trimmed(*current)))
      error = "não foi possível ler o governador de " + cpu;
    else if (const int e = writeFile(governorFile(sysRoot, cpu), "performance"))
      error = changeError("o governador de " + cpu, e);
    // The CPUs already switched are put back from the record built so far, with their restore
    // errors dropped. The original failure is then thrown, so the caller gets no record.
    if (error) {
      restoreGovernors(record.governors, sysRoot);
      fail(*error);
    }
    // A CPU is pushed only after its write succeeded, so record.governors lists exactly the CPUs
    // that were changed.
    record.governors.push_back({cpu, trimmed(*current)});
  }
  // No CPU offering "performance", including a missing cpu directory, means nothing was changed.
  if (record.governors.empty())
    fail("plano de energia não suportado neste PC");
  return record;
}

// --- TCP ---

struct Knob {
  const char* name; // dotted
  const char* file; // under the procfs sysctl root
};
// These are the only two procfs files this code writes. A sysctl record is accepted for restore
// only when its name matches one of them, so a record cannot direct a write to any other file.
constexpr Knob kTcpKnobs[] = {
    {"net.ipv4.tcp_autocorking", "net/ipv4/tcp_autocorking"},
    {"net.ipv4.tcp_slow_start_after_idle", "net/ipv4/tcp_slow_start_after_idle"},
};

// Looks up a knob by its dotted name with a linear search; an unknown name gives nullptr.
const Knob* tcpKnob(const std::string& name) {
  for (const Knob& k : kTcpKnobs)
    if (name == k.name)
      return &k;
  return nullptr;
}

// Works like restoreGovernors: it tries each record, skips any with an unknown name or a
// non-numeric value, and returns the first error text.
std::optional<std::string> restoreSysctls(const std::vector<SysctlRecord>& records, const std::string& root) {
  std::optional<std::string> first;
  for (const SysctlRecord& r : records) {
    std::optional<std::string> error;
    const Knob* knob = tcpKnob(r.name);
    if (!knob || !validSysctlValue(r.prev))
      error = "registro de ajuste de TCP inválido";
    else if (const int e = writeFile(fs::path(root) / knob->file, r.prev))
      error = changeError(r.name, e);
    if (error && !first)
      first = error;
  }
  return first;
}

// --- adapters ---

// The kernel's rules for an interface name (dev_valid_name).
bool validInterface(const std::string& name) {
  // Example: "eth0" and "wlp3s0" pass, while "eth0:1", "a/b" and any name longer than 15
  // characters fail.
  if (name.empty() || name.size() > 15 || name == "." || name == "..")
    return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// ethtool's "EEE status:" line: "enabled - active", "enabled - inactive",
// "disabled" or "not supported".
bool eeeEnabled(const std::string& showEee) {
  std::size_t at = 0;
  // Returns at the first line that begins with "EEE status:" after trimming. The value counts as
  // enabled when it starts with "enabled", so both the active and inactive forms do. Output with
  // no such line reads as not enabled.
  while (at < showEee.size()) {
    const auto end = std::min(showEee.find('\n', at), showEee.size());
    const std::string line = trimmed(showEee.substr(at, end - at));
    constexpr std::string_view key = "EEE status:";
    if (line.compare(0, key.size(), key) == 0)
      return trimmed(line.substr(key.size())).rfind("enabled", 0) == 0;
    at = end + 1;
  }
  return false;
}

// Each record runs in its own try, so one failing adapter does not stop the others. An invalid
// name is reported without running ethtool, and the first error text is returned.
std::optional<std::string> eeeOn(const std::vector<EeeRecord>& records) {
  std::optional<std::string> first;
  for (const EeeRecord& r : records) {
    try {
      if (!validInterface(r.iface))
        fail("registro de adaptador de rede inválido");
      runChange({"ethtool", "--set-eee", r.iface, "eee", "on"}, "a economia de energia de " + r.iface);
    } catch (const std::exception& e) {
      if (!first)
        first = e.what();
    }
  }
  return first;
}

// --- gai.conf ---

constexpr std::string_view kMark = "# tidewell";

// glibc drops its whole default precedence table once the file has any
// precedence line, so ours comes with that table (gai.conf(5)), minus the
// IPv4-mapped entry we raise.
constexpr const char* kDefaultPrecedence[] = {
    "precedence ::1/128  50",
    "precedence ::/0  40",
    "precedence 2002::/16  30",
    "precedence ::/96  20",
};
// The value 100 is above every value in kDefaultPrecedence, whose highest is 50, so IPv4-mapped
// destinations sort first.
constexpr const char* kIpv4First = "precedence ::ffff:0:0/96  100";

// Splits on '\n' and drops the line ends; a final newline adds no empty line, but blank lines
// inside the text are kept. Example: "a\n\nb\n" gives {"a", "", "b"}, and an empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A line is ours when, once trimmed, it ends with the mark, so trailing whitespace after the mark
// is tolerated.
bool ours(const std::string& line) {
  const std::string t = trimmed(line);
  return t.size() >= kMark.size() && t.compare(t.size() - kMark.size(), kMark.size(), kMark) == 0;
}

bool isPrecedence(const std::string& line) {
  // Any comment is cut off first. The keyword must be followed by a space or tab at index 10 (the
  // length of "precedence"), so "precedences" and a bare "precedence" do not count.
  const std::string t = trimmed(line.substr(0, line.find('#')));
  return t.rfind("precedence", 0) == 0 && t.size() > 10 && (t[10] == ' ' || t[10] == '\t');
}

std::string gaiError(const std::string& action, int error) {
  if (error == EACCES || error == EPERM || error == EROFS)
    return "sem permissão para " + action + " a preferência por IPv4";
  return "não foi possível " + action + " a preferência por IPv4 (" + std::generic_category().message(error) +
         ")";
}

// Falls back to 0644 when status fails or reports an unknown mode, so replaceFile always receives
// a concrete mode.
fs::perms modeOf(const fs::path& path) {
  std::error_code ec;
  const fs::perms mode = fs::status(path, ec).permissions();
  return ec || mode == fs::perms::unknown ? fs::perms(0644) : mode;
}

} // namespace

PowerRecord applyPowerPlan(const std::string& sysRoot) {
  // The daemon path is preferred: when it applies, no governor is touched and the record holds
  // only the previous profile.
  if (const auto profile = daemonProfile()) {
    runChange({"powerprofilesctl", "set", "performance"}, "o perfil de energia");
    return PowerRecord{*profile, {}};
  }
  return applyGovernors(sysRoot);
}

void revertPowerPlan(const PowerRecord& record, const std::string& sysRoot) {
  // The profile and the governors are restored independently, so a failure in one does not skip
  // the other. The profile's error, if any, is the text thrown.
  std::optional<std::string> first;
  if (!record.profile.empty()) {
    try {
      if (!validProfile(record.profile))
        fail("registro do plano de energia inválido");
      runChange({"powerprofilesctl", "set", record.profile}, "o perfil de energia");
    } catch (const std::exception& e) {
      first = e.what();
    }
  }
  if (auto error = restoreGovernors(record.governors, sysRoot); error && !first)
    first = error;
  if (first)
    fail(*first);
}

std::vector<SysctlRecord> applyTcpLowLatency(const std::string& procSysRoot) {
  std::vector<SysctlRecord> before;
  // The first pass only reads: every knob must exist and hold a valid value before anything is
  // written, so a missing file fails with nothing changed.
  for (const Knob& k : kTcpKnobs) {
    const fs::path file = fs::path(procSysRoot) / k.file;
    std::error_code ec;
    if (!fs::exists(file, ec))
      fail("ajuste de TCP não suportado neste PC");
    const auto value = readFile(file);
    if (!value || !validSysctlValue(trimmed(*value)))
      fail(std::string("não foi possível ler ") + k.name);
    before.push_back({k.name, trimmed(*value)});
  }
  std::vector<SysctlRecord> done;
  // before[i] pairs with kTcpKnobs[i] because the first loop pushed one entry per knob, in order.
  // On a write failure, the knobs already set to "0" go back to their recorded values.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (const int e = writeFile(fs::path(procSysRoot) / kTcpKnobs[i].file, "0")) {
      restoreSysctls(done, procSysRoot);
      fail(changeError(before[i].name, e));
    }
    done.push_back(before[i]);
  }
  return done;
}

void revertSysctls(const std::vector<SysctlRecord>& records, const std::string& procSysRoot) {
  if (const auto error = restoreSysctls(records, procSysRoot))
    fail(*error);
}

std::vector<EeeRecord> applyAdapterPowerSaving(const std::string& sysRoot) {
  // The interfaces come from sysfs class/net. A missing directory is reported as unsupported,
  // while an empty list of changed adapters is a valid result.
  const fs::path netDir = fs::path(sysRoot) / "class/net";
  std::error_code ec;
  if (!fs::is_directory(netDir, ec))
    fail("ajuste de economia de energia dos adaptadores não suportado neste PC");
  std::vector<std::string> names;
  for (fs::directory_iterator it(netDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Loopback is excluded by its name "lo", and the names are sorted so that adapters are handled
    // in a stable order.
    if (name != "lo" && validInterface(name))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());

  std::vector<EeeRecord> done;
  for (const std::string& name : names) {
    // Each adapter is queried first, and only those that read as enabled are switched off, so done
    // lists exactly the adapters that were changed.
    const CommandOutput shown = runTool({"ethtool", "--show-eee", name});
    if (!shown.result.started)
      fail("ethtool não iniciou");
    // A non-zero exit is a driver without the setting ("Operation not
    // supported") or an adapter that went away meanwhile.
    if (!shown.result.succeeded() || !eeeEnabled(shown.out))
      continue;
    try {
      // When switching one adapter fails, the ones already switched are turned back on, their
      // errors are dropped, and the original exception is rethrown.
      runChange({"ethtool", "--set-eee", name, "eee", "off"}, "a economia de energia de " + name);
    } catch (const std::exception&) {
      eeeOn(done);
      throw;
    }
    done.push_back({name});
  }
  return done;
}

void revertAdapterPowerSaving(const std::vector<EeeRecord>& records) {
  if (const auto error = eeeOn(records))
    fail(*error);
}

GaiRecord applyPreferIpv4(const std::string& etcRoot) {
  const fs::path path = fs::path(etcRoot) / "gai.conf";
  std::error_code ec;
  GaiRecord record;
  // Whether the file existed is taken before any change; revertPreferIpv4 uses it to decide
  // whether it may delete the file.
  record.existed = fs::exists(path, ec);
  std::string text;
  if (record.existed) {
    const auto read = readFile(path);
    if (!read)
      fail(gaiError("ativar", errno ? errno : EIO));
    text = *read;
  }
  const std::vector<std::string> lines = splitLines(text);
  // Our line is the IPv4-mapped precedence, two spaces and the mark. When it is already present
  // (compared after trimming), nothing is written, and a record is still returned.
  const std::string mine = std::string(kIpv4First) + "  " + std::string(kMark);
  if (std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return trimmed(l) == mine; }))
    return record; // already there
  // A missing final newline is added so that our first line does not join the file's last line.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  // The default table goes in only when the file has no precedence line of its own; with one,
  // glibc's default table is already dropped and the file's own lines are left as they are.
  if (std::none_of(lines.begin(), lines.end(), isPrecedence))
    for (const char* line : kDefaultPrecedence)
      text += std::string(line) + "  " + std::string(kMark) + "\n";
  text += mine + "\n";
  // A new file gets mode 0644; an existing file keeps its mode through replaceFile.
  if (const int e = replaceFile(path, text, record.existed ? modeOf(path) : fs::perms(0644)))
    fail(gaiError("ativar", e));
  return record;
}

void revertPreferIpv4(const GaiRecord& record, const std::string& etcRoot) {
  const fs::path path = fs::path(etcRoot) / "gai.conf";
  std::error_code ec;
  // No file means there is nothing to undo.
  if (!fs::exists(path, ec))
    return;
  const auto read = readFile(path);
  if (!read)
    fail(gaiError("desfazer", errno ? errno : EIO));
  std::string kept;
  bool removed = false, others = false;
  // Every marked line is dropped, including the default-table lines added with the mark. `others`
  // records whether any non-blank line without the mark remains.
  for (const std::string& line : splitLines(*read)) {
    if (ours(line)) {
      removed = true;
      continue;
    }
    kept += line + "\n";
    others = others || !trimmed(line).empty();
  }
  // When none of our lines is found, the file is left exactly as it is.
  if (!removed)
    return;
  // The file is deleted only when this code created it and nothing but blank lines would remain.
  if (!record.existed && !others) {
    if (!fs::remove(path, ec) && ec)
      fail(gaiError("desfazer", ec.value()));
    return;
  }
  // Every kept line was given "\n", so when the original text ended without one, that extra
  // newline is removed. Example: "a\nb" is rebuilt as "a\nb\n" and trimmed back to "a\nb".
  if (!read->empty() && read->back() != '\n' && !kept.empty())
    kept.pop_back(); // the last line had no line end
  if (const int e = replaceFile(path, kept, modeOf(path)))
    fail(gaiError("desfazer", e));
}

void restartPc() {
  runCmd("systemctl", {"reboot"});
}

} // namespace tw::os::linuxtuning
