#pragma once
// Linux's own settings that stand in for the Windows PC tweaks, each
// recorded before it is changed and put back from the record. Built from
// files under /sys and /proc/sys and from `powerprofilesctl` and `ethtool`,
// so it compiles everywhere and only works on Linux. Every apply either
// changes everything it names and returns the records, or changes nothing
// and throws a Portuguese text; every revert throws when it could not put
// everything back, so the caller keeps the record. "não suportado" in a text
// means this PC has no such setting.
//
// The roots are parameters so tests can point them at a tree of their own.
#include <string>
#include <vector>

namespace tw::os::linuxtuning {

// --- power plan ---
// The power-profiles daemon's "performance" profile when the daemon runs,
// otherwise the "performance" CPU frequency governor on every CPU that
// offers it. Exactly one of the two parts of the record is filled.
struct GovernorRecord {
  std::string cpu;      // "cpu0"
  std::string governor; // its governor before
  bool operator==(const GovernorRecord&) const = default;
};
struct PowerRecord {
  std::string profile;                   // previous power profile, or empty
  std::vector<GovernorRecord> governors; // previous governors, or empty
  bool operator==(const PowerRecord&) const = default;
};
PowerRecord applyPowerPlan(const std::string& sysRoot = "/sys");
void revertPowerPlan(const PowerRecord& record, const std::string& sysRoot = "/sys");

// --- TCP low latency ---
// Kernel TCP settings of this network namespace that hold back small
// segments: net.ipv4.tcp_autocorking = 0 and
// net.ipv4.tcp_slow_start_after_idle = 0.
struct SysctlRecord {
  std::string name; // dotted name, "net.ipv4.tcp_autocorking"
  std::string prev; // its value before (digits and spaces only)
  bool operator==(const SysctlRecord&) const = default;
};
std::vector<SysctlRecord> applyTcpLowLatency(const std::string& procSysRoot = "/proc/sys");
// Refuses names outside the settings above and values that are not digits.
void revertSysctls(const std::vector<SysctlRecord>& records, const std::string& procSysRoot = "/proc/sys");

// --- network adapter power saving ---
// Energy-efficient Ethernet off (`ethtool --set-eee <if> eee off`) on every
// physical-or-virtual non-loopback adapter whose driver reports it enabled;
// adapters without the setting are skipped (an empty list is a valid
// result: nothing to change).
struct EeeRecord {
  std::string iface;
  bool operator==(const EeeRecord&) const = default;
};
std::vector<EeeRecord> applyAdapterPowerSaving(const std::string& sysRoot = "/sys");
// Switches energy-efficient Ethernet on again on each adapter (names are
// checked against the kernel's interface-name rules first).
void revertAdapterPowerSaving(const std::vector<EeeRecord>& records);

// --- IPv4 preference ---
// glibc's address sorting: a line "precedence ::ffff:0:0/96  100" marked as
// ours, added to <etcRoot>/gai.conf. The record says whether the file
// existed before; revert removes exactly our line (and the file when we
// created it and nothing else was added since).
struct GaiRecord {
  bool existed = false;
  bool operator==(const GaiRecord&) const = default;
};
GaiRecord applyPreferIpv4(const std::string& etcRoot = "/etc");
void revertPreferIpv4(const GaiRecord& record, const std::string& etcRoot = "/etc");

// Restart now, through systemd (`systemctl reboot`, which asks polkit).
void restartPc();

} // namespace tw::os::linuxtuning
