/*
 * Builds the registry write lists for the simple PC tweaks and runs the powercfg, fsutil, netsh,
 * PowerShell and registry helpers for the tweaks that need an undo record. Each apply function
 * other than the plain write builders reads the current setting, changes it and returns what it
 * read, so the matching revert can put exactly that back. Most reverts check those values again,
 * since they come back from stored state, before they reach a command line or the registry.
 * Reverts over several items run each item through FirstFailure and throw only the first error
 * after trying them all. The small parsers in the anonymous namespace read the text output of
 * those tools.
 */
#include "wintweaks.h"

#include "command.h"
#include "platform.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tw::os::wintweaks {

namespace {

// Parent key whose subkeys are the per-interface keys; applyTcpLowLatency enumerates it and
// revertTcpLowLatency only accepts keys directly under it.
constexpr const char* kTcpInterfaces =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kTcpip6 = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
constexpr const char* kUltimateTemplate = "e9a42b02-d5df-448d-aa00-03f14749eb61";
// Activated instead when our copy of the template can neither be made nor activated.
constexpr const char* kHighPerformance = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
// Activated by revertPowerPlan when the recorded text does not pass isGuid.
constexpr const char* kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
// Our copy of the Ultimate Performance template: one fixed GUID, so the copy
// is made once and found again on the next apply.
constexpr const char* kOurScheme = "5f7c2d1e-93a4-4b6e-8d0f-7e1a2b3c4d5e";

// The tweaks that run tools exist only on Windows; elsewhere they say so
// instead of failing to start a program that is not there.
void requireWindows() {
  // On Windows the branch is dropped at compile time and this does nothing; callers run it before
  // any tool so nothing is half-applied elsewhere.
  if constexpr (!isWindows)
    throw std::runtime_error("ajuste do Windows não suportado neste sistema");
}

// Checks only the length and the alphabet (hex digits in either case and '-'), not where the
// dashes sit.
bool isGuid(std::string_view s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Strips spaces, tabs, CR and LF at both ends: "  abc\r\n" gives "abc", and an all-blank text
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// ASCII-only and locale-free: bytes outside 'A'..'Z' come back unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Always returns at least one piece and keeps empty ones: "" gives {""}, and "a||b" split on '|'
// gives {"a", "", "b"}.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = s.find(by, begin);
    // At the last separator the final piece runs to the end of the text, which also yields a
    // trailing empty piece after a trailing separator.
    pieces.push_back(s.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos)
      return pieces;
    begin = end + 1;
  }
}

// A decimal number or nothing (also for an empty text or one too large).
std::optional<long long> decimal(std::string_view s) {
  // At most 12 characters keeps the value below 10^12, so the accumulation below cannot overflow a
  // long long.
  if (s.empty() || s.size() > 12)
    return std::nullopt;
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A lone "-" is not a number.
  if (s.empty())
    return std::nullopt;
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Returns -1 for anything that is not a hex digit; callers test for >= 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Runs every step, remembers the first failure and throws it at the end, so
// one value that cannot be put back does not keep the others from it.
class FirstFailure {
public:
  // Catches every exception type, not only std::exception; later failures are swallowed once one
  // is stored.
  template <typename Fn> void attempt(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      if (!m_first)
        m_first = std::current_exception();
    }
  }
  // Does nothing when every attempt succeeded.
  void rethrow() const {
    if (m_first)
      std::rethrow_exception(m_first);
  }

private:
  std::exception_ptr m_first;
};

// Callers below treat a std::runtime_error from this call as the command having failed.
void powercfg(const std::vector<std::string>& args) {
  runCmd("powercfg", args);
}

// Accepts only a non-empty run of digits and commas such as "0" or "1,0"; the value is spliced
// unquoted into a PowerShell command by revertAdapterPowerSaving.
bool validEeeValue(std::string_view prev) {
  return !prev.empty() &&
         std::all_of(prev.begin(), prev.end(), [](char c) { return c == ',' || (c >= '0' && c <= '9'); });
}

} // namespace

// Each entry is key, value name and value; the value's type (uint32 or std::string) chooses what
// is written.
std::vector<RegWrite> regTweakWrites(std::string_view id) {
  if (id == "game_mode")
    return {{"HKCU\\Software\\Microsoft\\GameBar", "AutoGameModeEnabled", 1u}};
  if (id == "game_dvr_off")
    return {{"HKCU\\System\\GameConfigStore", "GameDVR_Enabled", 0u},
            {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled", 0u}};
  if (id == "mmcss") {
    const std::string key =
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
    return {{key, "SystemResponsiveness", 0u}, {key, "NetworkThrottlingIndex", 0xFFFFFFFFu}};
  }
  if (id == "delivery_opt_off")
    return {{"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DeliveryOptimization\\Config",
             "DODownloadMode", 0u}};
  return {};
}

// Only the PriorityControl entry is a DWORD; the keyboard and mouse values are written as strings.
std::vector<RegWrite> inputLagWrites() {
  const std::string keyboard = "HKCU\\Control Panel\\Keyboard";
  const std::string mouse = "HKCU\\Control Panel\\Mouse";
  return {{"HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", 38u},
          {keyboard, "KeyboardDelay", std::string("0")},
          {keyboard, "KeyboardSpeed", std::string("31")},
          {mouse, "MouseSpeed", std::string("0")},
          {mouse, "MouseThreshold1", std::string("0")},
          {mouse, "MouseThreshold2", std::string("0")}};
}

std::vector<RegWrite> perfCounterWrites() {
  std::vector<RegWrite> writes;
  // Gives four keys such as "...\Services\PerfDisk\Performance", each with the same value name and
  // 1.
  for (const char* svc : {"PerfDisk", "PerfOS", "PerfNet", "PerfProc"})
    writes.push_back({std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + svc + "\\Performance",
                      "Disable Performance Counters", 1u});
  return writes;
}

// Lowercases each name before checking and deduplicating, so "Game.EXE" and "game.exe" give one
// write, in order of first appearance.
std::vector<RegWrite> gamePriorityWrites(const std::vector<std::string>& exeNames) {
  std::vector<std::string> names;
  for (const std::string& exe : exeNames) {
    // ^[\w.\- ]{1,64}\.exe$ without case: a plain file name, never a path.
    if (exe.size() < 5 || exe.size() > 68)
      continue;
    std::string name;
    for (const char c : exe)
      name += lower(c);
    // Safe to index from size()-4 since the size is at least 5 here.
    if (name.compare(name.size() - 4, 4, ".exe") != 0)
      continue;
    // Only the part before ".exe" is checked; backslashes, slashes and colons fail, so no path
    // gets into the key.
    if (!std::all_of(name.begin(), name.end() - 4, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
                 c == ' ';
        }))
      continue;
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  std::vector<RegWrite> writes;
  for (const std::string& name : names)
    writes.push_back(
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\" + name +
             "\\PerfOptions",
         "CpuPriorityClass", 3u});
  return writes;
}

// Each full image path becomes a value name under one key; only empty paths are skipped.
std::vector<RegWrite> gpuPreferenceWrites(const std::vector<std::string>& imagePaths) {
  std::vector<RegWrite> writes;
  for (const std::string& path : imagePaths)
    if (!path.empty())
      writes.push_back(
          {"HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences", path, std::string("GpuPreference=2;")});
  return writes;
}

// Writes two values per interface subkey in a fixed order (TcpAckFrequency, then TCPNoDelay); the
// loop at the end reads the returned records two at a time in that same order. Subkeys without '{'
// are skipped.
std::vector<TcpRecord> applyTcpLowLatency() {
  std::vector<RegWrite> writes;
  for (const std::string& sub : regSubkeys(kTcpInterfaces)) {
    if (sub.find('{') == std::string::npos)
      continue;
    const std::string key = std::string(kTcpInterfaces) + "\\" + sub;
    writes.push_back({key, "TcpAckFrequency", 1u});
    writes.push_back({key, "TCPNoDelay", 1u});
  }
  const std::vector<RegRecord> records = applyRegWrites(writes);
  // Any previous value that is not a DWORD becomes nullopt, which the revert turns back into an
  // empty RegValue.
  auto previous = [](const RegRecord& r) -> std::optional<std::uint32_t> {
    if (const auto* v = std::get_if<std::uint32_t>(&r.prev))
      return *v;
    return std::nullopt;
  };
  std::vector<TcpRecord> tcp;
  // Stepping by two while i+1 is in range pairs each interface's records and drops a trailing odd
  // record.
  for (std::size_t i = 0; i + 1 < records.size(); i += 2)
    tcp.push_back({records[i].key, previous(records[i]), previous(records[i + 1])});
  return tcp;
}

void revertTcpLowLatency(const std::vector<TcpRecord>& records) {
  FirstFailure failure;
  const std::string prefix = std::string(kTcpInterfaces) + "\\";
  for (const TcpRecord& r : records) {
    failure.attempt([&] {
      // Only an interface key, as applyTcpLowLatency recorded it.
      const std::string_view sub = std::string_view(r.key).substr(std::min(r.key.size(), prefix.size()));
      // The key must start with the prefix, name a subkey containing '{', and go exactly one level
      // below it.
      if (r.key.rfind(prefix, 0) != 0 || sub.find('{') == std::string_view::npos ||
          sub.find('\\') != std::string_view::npos)
        throw std::runtime_error("registro: chave inesperada em " + r.key);
      // A missing previous value is passed on as an empty RegValue.
      auto prev = [](std::optional<std::uint32_t> v) { return v ? RegValue(*v) : RegValue(); };
      restoreRegRecords({{r.key, "TcpAckFrequency", false, prev(r.ackFrequency)},
                         {r.key, "TCPNoDelay", false, prev(r.noDelay)}});
    });
  }
  failure.rethrow();
}

std::string applyPowerPlan() {
  requireWindows();
  // "Power Scheme GUID: <guid>  (Balanced)", worded in the system's language:
  // the GUID is the word that looks like one.
  std::string previous;
  // Each word is trimmed because the last one may end in "\r\n"; if no word passes isGuid the
  // previous GUID stays empty.
  for (const std::string_view word : split(runCmd("powercfg", {"/getactivescheme"}), ' ')) {
    if (isGuid(trimmed(word))) {
      previous = trimmed(word);
      break;
    }
  }
  // Our scheme is queried first; only if that fails is the template duplicated under our GUID.
  // Failure to duplicate or to activate falls back to High performance, whose own failure
  // propagates.
  bool ours = true;
  try {
    powercfg({"/query", kOurScheme});
  } catch (const std::runtime_error&) {
    try {
      powercfg({"/duplicatescheme", kUltimateTemplate, kOurScheme});
    } catch (const std::runtime_error&) {
      ours = false; // no such template on this edition of Windows
    }
  }
  if (ours) {
    try {
      powercfg({"/setactive", kOurScheme});
    } catch (const std::runtime_error&) {
      ours = false;
    }
  }
  if (!ours)
    powercfg({"/setactive", kHighPerformance});
  return previous;
}

void revertPowerPlan(const std::string& previousGuid) {
  requireWindows();
  powercfg({"/setactive", isGuid(previousGuid) ? previousGuid : std::string(kBalanced)});
}

// Collects every "0x"-prefixed hex number and takes the second-to-last, or the only one: numbers
// 0x0, 0x64, 0x32 give 0x64 = 100. No number at all gives 0.
int parseCoreParkingAc(std::string_view output) {
  std::vector<unsigned long long> values;
  for (std::size_t i = 0; i + 1 < output.size(); ++i) {
    if (output[i] != '0' || (output[i + 1] != 'x' && output[i + 1] != 'X'))
      continue;
    std::size_t j = i + 2;
    unsigned long long v = 0;
    while (j < output.size() && hexDigit(output[j]) >= 0) {
      // Clamping while accumulating keeps a long digit run from overflowing; it stops growing at
      // 0xFFFFFFFF.
      v = std::min<unsigned long long>(v * 16 + static_cast<unsigned>(hexDigit(output[j])), 0xFFFFFFFFull);
      ++j;
    }
    // "0x" with no digit after it is not a number.
    if (j == i + 2)
      continue;
    values.push_back(v);
    // Resumes after the number's last digit once the loop's ++i runs.
    i = j - 1;
  }
  if (values.empty())
    return 0;
  const unsigned long long ac = values.size() == 1 ? values.back() : values[values.size() - 2];
  // Clamped so the cast to int cannot overflow.
  return static_cast<int>(std::min<unsigned long long>(ac, 0x7FFFFFFF));
}

// A failed query records 0. The AC value is set to 100 before activation; if activation fails the
// previous value is written back and the activation's error is rethrown.
int applyCoreParking() {
  requireWindows();
  const std::vector<std::string> setting = {"scheme_current", "sub_processor", "CPMINCORES"};
  int previous = 0;
  try {
    std::vector<std::string> query = {"/query"};
    query.insert(query.end(), setting.begin(), setting.end());
    previous = parseCoreParkingAc(runCmd("powercfg", query));
  } catch (const std::runtime_error&) {
    previous = 0;
  }
  // Kept within 0..100 because revertCoreParking throws for anything else.
  if (previous < 0 || previous > 100)
    previous = 0; // a record that revert would refuse is worth nothing
  auto setAc = [&](int value) {
    std::vector<std::string> args = {"/setacvalueindex"};
    args.insert(args.end(), setting.begin(), setting.end());
    args.push_back(std::to_string(value));
    powercfg(args);
  };
  // If this throws, nothing has been activated yet, so the exception leaves the scheme as it was.
  setAc(100);
  try {
    powercfg({"/setactive", "scheme_current"});
  } catch (...) {
    try {
      setAc(previous);
    } catch (...) {
      // the activation's failure is the one reported
    }
    // Rethrows the activation exception still being handled, since the inner catch has finished.
    throw;
  }
  return previous;
}

void revertCoreParking(int previous) {
  // Checked before requireWindows, so a bad stored value is refused on every system.
  if (previous < 0 || previous > 100)
    throw std::runtime_error("Valor anterior de núcleos mínimos inválido: " + std::to_string(previous) + ".");
  requireWindows();
  powercfg({"/setacvalueindex", "scheme_current", "sub_processor", "CPMINCORES", std::to_string(previous)});
  powercfg({"/setactive", "scheme_current"});
}

// Lowercases the whole output so the name matches in any case, and skips occurrences not followed
// by blanks and '='. The first occurrence with '=' decides: "DisableLastAccess = 1" gives 1, "=
// 0x80000002" has the high bit set and gives 2, "= 5" gives nullopt.
std::optional<int> parseNtfsLastAccess(std::string_view output) {
  constexpr std::string_view kName = "disablelastaccess";
  std::string low;
  for (const char c : output)
    low += lower(c);
  std::size_t at = low.find(kName);
  while (at != std::string::npos) {
    std::size_t i = at + kName.size();
    while (i < low.size() && (low[i] == ' ' || low[i] == '\t'))
      ++i;
    if (i < low.size() && low[i] == '=') {
      ++i;
      while (i < low.size() && (low[i] == ' ' || low[i] == '\t'))
        ++i;
      unsigned long long v = 0;
      std::size_t digits = 0;
      if (low.compare(i, 2, "0x") == 0) {
        // At most 9 hex digits, and at most 11 decimal ones below, fit an unsigned long long; the
        // next check then rejects anything above 0xFFFFFFFF.
        for (i += 2; i < low.size() && hexDigit(low[i]) >= 0 && digits < 9; ++i, ++digits)
          v = v * 16 + static_cast<unsigned>(hexDigit(low[i]));
      } else {
        for (; i < low.size() && low[i] >= '0' && low[i] <= '9' && digits < 11; ++i, ++digits)
          v = v * 10 + static_cast<unsigned>(low[i] - '0');
      }
      if (digits == 0 || v > 0xFFFFFFFFull)
        return std::nullopt;
      if (v & 0x80000000ull) // "system managed": the low bits are the setting
        return static_cast<int>(v & 3);
      return v <= 3 ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
    }
    at = low.find(kName, at + 1);
  }
  return std::nullopt;
}

int applyNtfsLastAccess() {
  requireWindows();
  // The read comes first and throws before anything is set when it cannot be parsed.
  const std::optional<int> previous =
      parseNtfsLastAccess(runCmd("fsutil", {"behavior", "query", "disableLastAccess"}));
  if (!previous)
    throw std::runtime_error("Não foi possível ler a configuração de último acesso do NTFS.");
  runCmd("fsutil", {"behavior", "set", "disableLastAccess", "1"});
  return *previous;
}

void revertNtfsLastAccess(int previous) {
  if (previous < 0 || previous > 3)
    throw std::runtime_error("Valor anterior de último acesso do NTFS inválido: " + std::to_string(previous) +
                             ".");
  requireWindows();
  runCmd("fsutil", {"behavior", "set", "disableLastAccess", std::to_string(previous)});
}

// Entries are separated by ';' and fields by '|'; only the whole entry is trimmed, and an entry
// with other than three fields is dropped: "Ethernet|*EEE|0;" gives one record.
std::vector<EeeRecord> parseAdapterPowerSaving(std::string_view output) {
  std::vector<EeeRecord> records;
  for (const std::string_view piece : split(output, ';')) {
    const std::string_view entry = trimmed(piece);
    if (entry.empty())
      continue;
    const std::vector<std::string_view> fields = split(entry, '|');
    if (fields.size() == 3)
      records.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  }
  return records;
}

std::vector<EeeRecord> applyAdapterPowerSaving() {
  requireWindows();
  // The script records each property's values joined by ',' and sets it to 0 in the same loop, so
  // only properties that exist on an adapter appear in the output.
  return parseAdapterPowerSaving(runPowerShell(
      "$r=@(); foreach($a in Get-NetAdapter -Physical -ErrorAction SilentlyContinue){ foreach($k in "
      "'*EEE','GreenEthernet'){  $p = Get-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k "
      "-ErrorAction SilentlyContinue;  if($p){ $r += ($a.Name + '|' + $k + '|' + ($p.RegistryValue -join "
      "','));    "
      "Set-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k -RegistryValue 0 -ErrorAction "
      "SilentlyContinue } } }; $r -join ';'"));
}

void revertAdapterPowerSaving(const std::vector<EeeRecord>& records) {
  FirstFailure failure;
  for (const EeeRecord& r : records) {
    failure.attempt([&] {
      // The keyword and value are checked before the command is built because both go into it
      // unquoted; only the adapter name passes through psQuote.
      if (r.keyword != "*EEE" && r.keyword != "GreenEthernet")
        throw std::runtime_error("Propriedade de adaptador inválida: " + r.keyword + ".");
      if (!validEeeValue(r.prev))
        throw std::runtime_error("Valor anterior de adaptador inválido: " + r.prev + ".");
      requireWindows();
      runPowerShell("Set-NetAdapterAdvancedProperty -Name \"" + psQuote(r.name) + "\" -RegistryKeyword \"" +
                    r.keyword + "\" -RegistryValue " + r.prev);
    });
  }
  failure.rethrow();
}

std::optional<std::uint32_t> applyPreferIpv4() {
  const std::vector<RegRecord> records = applyRegWrites({{kTcpip6, "DisabledComponents", 0x20u}});
  // front() is the record for the single write above.
  if (const auto* v = std::get_if<std::uint32_t>(&records.front().prev))
    return *v;
  return std::nullopt;
}

void revertPreferIpv4(std::optional<std::uint32_t> previous) {
  restoreRegRecords({{kTcpip6, "DisabledComponents", false, previous ? RegValue(*previous) : RegValue()}});
}

int applyInterfaceMetric(const std::string& alias, int metric) {
  if (metric < 1 || metric > 9999)
    throw std::runtime_error("Métrica inválida: use um valor de 1 a 9999.");
  requireWindows();
  const std::string quoted = "\"" + psQuote(alias) + "\"";
  // -ErrorAction Stop makes an unknown alias fail here, before anything is set.
  const std::string current = runPowerShell("(Get-NetIPInterface -InterfaceAlias " + quoted +
                                            " -AddressFamily IPv4 -ErrorAction Stop).InterfaceMetric");
  // Output such as "25\r\n" is trimmed and read as 25; unreadable or out-of-range output records
  // 0.
  const std::optional<long long> previous = decimal(trimmed(current));
  runPowerShell("Set-NetIPInterface -InterfaceAlias " + quoted + " -AddressFamily IPv4 -InterfaceMetric " +
                std::to_string(metric));
  return previous && *previous >= 0 && *previous <= 9999 ? static_cast<int>(*previous) : 0;
}

void revertInterfaceMetric(const std::string& alias, int previous) {
  // 0 is accepted here, unlike in applyInterfaceMetric, because it marks a metric that could not
  // be read.
  if (previous < 0 || previous > 9999)
    throw std::runtime_error("Métrica inválida: use um valor de 1 a 9999.");
  requireWindows();
  const std::string quoted = "\"" + psQuote(alias) + "\"";
  // 0: the metric could not be read before; Windows chooses it again.
  if (previous == 0)
    runPowerShell("Set-NetIPInterface -InterfaceAlias " + quoted +
                  " -AddressFamily IPv4 -AutomaticMetric Enabled");
  else
    runPowerShell("Set-NetIPInterface -InterfaceAlias " + quoted + " -AddressFamily IPv4 -InterfaceMetric " +
                  std::to_string(previous));
}

void resetNetwork() {
  requireWindows();
  // Runs in this order; once a command throws, the later ones do not run.
  runCmd("netsh", {"winsock", "reset"});
  runCmd("netsh", {"int", "ip", "reset"});
  runCmd("ipconfig", {"/flushdns"});
}

void restartPc() {
  requireWindows();
  // "/r /t 0" restarts with no delay.
  runCmd("shutdown", {"/r", "/t", "0"});
}

} // namespace tw::os::wintweaks
