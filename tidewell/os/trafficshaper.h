#pragma once
// Per-program network limits and the game's priority marking (DSCP 46,
// Expedited Forwarding), by executable name.
//
// Windows: QoS policies in the active policy store, made and removed through
// PowerShell ("Tidewell-<exe>" limits, "Tidewell-DSCP-<exe>" marks). They
// match the program by name whenever it runs and last until removed or until
// Windows restarts.
//
// Linux: one cgroup v2 group per program under our own group in the cgroup2
// hierarchy; its processes are moved there by name (now, and by
// refreshShaping for programs started later). A chain of ours in the mangle
// table, jumped to from POSTROUTING (iptables and, where it works,
// ip6tables), matches each group with `-m cgroup --path`: a limited group's
// packets get `CLASSIFY` into an HTB class of their own on every egress
// interface, a marked group's packets `DSCP --set-dscp 46`. The rules are the
// record of what is in force (the limit rides along in a rule comment), so
// nothing is kept in memory beyond where moved processes came from.
// A socket belongs to the group its process was in when the socket was
// opened: connections a program opened before it was moved keep going
// unlimited and unmarked until it opens new ones.
//
// Every call is whole or nothing: a failure undoes what the call did and
// throws std::runtime_error with a Portuguese text; a missing facility says
// "não suportado", missing rights "sem permissão". Removing something that is
// not there succeeds (Linux). Calls are serialised within the process.
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::os {

// The executable names this layer accepts: 1–64 of letters, digits, '_',
// '.', '-' and space, then ".exe" (any case). Linux also takes a native name
// without ".exe" from the same characters (not "." or ".."). A name with
// ".exe" also matches the native program of the name without it on Linux
// ("steam.exe" limits "steam").
bool shaperNameValid(std::string_view exe);

// Limits the program's outbound traffic to bitsPerSecond (> 0). On Linux a
// second call replaces the limit; on Windows it fails while the policy
// exists.
void limitProgram(const std::string& exe, std::uint64_t bitsPerSecond);
void removeProgramLimit(const std::string& exe);

// Marks the program's outbound traffic with DSCP 46.
void markProgram(const std::string& exe);
void removeProgramMark(const std::string& exe);

// Linux: moves processes started since into their program's group, and
// puts the limits on interfaces that appeared since. Windows: nothing (the
// policies follow the program by themselves). Never throws.
void refreshShaping();

// Linux: true when any group of ours exists (something is limited or
// marked). Windows: false.
bool shapingInForce();

// Linux: removes every rule, class, queueing discipline and group of ours,
// whoever made them (leftovers of an earlier run), moving their processes
// back. Windows: nothing (the policies are recorded and removed one by one).
// Never throws.
void removeAllShaping();

// Linux: where the groups and rules live; tests use names of their own.
struct ShaperLinuxSettings {
  std::string cgroupMount;            // empty: the cgroup2 mount in /proc/self/mountinfo
  std::string group = "tidewell";     // our group under the cgroup2 root
  std::string chain = "TIDEWELL_QOS"; // our chain in the mangle table
};
void setShaperLinuxSettings(const ShaperLinuxSettings& settings);

} // namespace tw::os
