#pragma once
// What each PC tweak changes in Windows, what it records to undo it and how
// it undoes it. Built from the registry, service and command helpers, so it
// compiles everywhere and only works on Windows (elsewhere the helpers
// throw). Every apply either changes everything it names and returns the
// records, or changes nothing and throws; every revert throws when it could
// not put everything back, so the caller keeps the record. Values read back
// from the user's state file are checked here before they reach a command
// line or the registry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

namespace tw::os::wintweaks {

// Registry tweaks by id: "game_mode", "game_dvr_off", "mmcss",
// "delivery_opt_off". Empty for an unknown id.
std::vector<RegWrite> regTweakWrites(std::string_view id);
std::vector<RegWrite> inputLagWrites();    // PriorityControl, keyboard, mouse
std::vector<RegWrite> perfCounterWrites(); // PerfDisk, PerfOS, PerfNet, PerfProc
// "CpuPriorityClass" = 3 under each game's PerfOptions; names that are not
// plain executable names (^[\w.\- ]{1,64}\.exe$) are left out.
std::vector<RegWrite> gamePriorityWrites(const std::vector<std::string>& exeNames);
// "GpuPreference=2;" per full image path.
std::vector<RegWrite> gpuPreferenceWrites(const std::vector<std::string>& imagePaths);

// TCP low latency: TcpAckFrequency and TCPNoDelay = 1 on every interface
// with a "{" in its key name.
struct TcpRecord {
  std::string key;
  std::optional<std::uint32_t> ackFrequency; // previous TcpAckFrequency
  std::optional<std::uint32_t> noDelay;      // previous TCPNoDelay
  bool operator==(const TcpRecord&) const = default;
};
std::vector<TcpRecord> applyTcpLowLatency();
void revertTcpLowLatency(const std::vector<TcpRecord>& records);

// Power plan: activates our copy of the Ultimate Performance template (made
// once, under a fixed GUID of ours, and reused afterwards), else High
// performance. Returns the previously active scheme's GUID (may be empty).
// Revert activates it again; an empty or malformed GUID activates Balanced.
std::string applyPowerPlan();
void revertPowerPlan(const std::string& previousGuid);

// Core parking: CPMINCORES (AC) = 100 in the current scheme. Returns the
// previous AC value; revert refuses values outside 0..100.
int applyCoreParking();
void revertCoreParking(int previous);

// NTFS last-access updates off. Returns the previous setting exactly (0..3);
// revert refuses anything else.
int applyNtfsLastAccess();
void revertNtfsLastAccess(int previous);

// Energy-efficient Ethernet ('*EEE', 'GreenEthernet') to 0 on physical
// adapters. Revert refuses a keyword other than those two and a previous
// value that is not ^[0-9,]*$.
struct EeeRecord {
  std::string name;
  std::string keyword;
  std::string prev;
  bool operator==(const EeeRecord&) const = default;
};
std::vector<EeeRecord> applyAdapterPowerSaving();
void revertAdapterPowerSaving(const std::vector<EeeRecord>& records);
// The part of applyAdapterPowerSaving that reads the script's output
// ("name|kw|values;..."), exposed for tests.
std::vector<EeeRecord> parseAdapterPowerSaving(std::string_view output);

// Prefer IPv4 over IPv6: Tcpip6 DisabledComponents = 0x20. Returns the
// previous value (nullopt: absent).
std::optional<std::uint32_t> applyPreferIpv4();
void revertPreferIpv4(std::optional<std::uint32_t> previous);

// Interface metric of an IPv4 interface by alias. Throws for a metric
// outside 1..9999. Returns the previous metric.
int applyInterfaceMetric(const std::string& alias, int metric);
void revertInterfaceMetric(const std::string& alias, int previous);

// The previous AC value out of `powercfg /query ... CPMINCORES`: the
// second-to-last hexadecimal number (the last is the DC value). Exposed for
// tests.
int parseCoreParkingAc(std::string_view output);
// The setting out of `fsutil behavior query disableLastAccess`. Exposed for tests.
std::optional<int> parseNtfsLastAccess(std::string_view output);

// winsock reset, IP reset, DNS cache flush; the first failure is thrown.
void resetNetwork();
// Restart now.
void restartPc();

} // namespace tw::os::wintweaks
