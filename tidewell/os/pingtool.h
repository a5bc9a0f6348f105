#pragma once
// Arguments of the system's ping and route-trace tools. Every host passed
// here must already be known to be a host name or an address: it goes on a
// command line.
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#include <unistd.h>
#endif

namespace tw::os {

// Three echo requests, 2 s timeout each.
inline std::vector<std::string> pingArguments(const std::string& host) {
#ifdef _WIN32
  return {"-n", "3", "-w", "2000", host};
#else
  return {"-c", "3", "-W", "2", host};
#endif
}

// `count` echo requests, each waited for up to timeoutSeconds. Linux: no
// name lookups of the replies and 200 ms between requests (the shortest an
// unprivileged user may ask for), so a diagnostic ends in a few seconds.
inline std::vector<std::string> pingArguments(const std::string& host, int count, int timeoutSeconds) {
#ifdef _WIN32
  return {"-n", std::to_string(count), "-w", std::to_string(timeoutSeconds * 1000), host};
#else
  return {"-n", "-c", std::to_string(count), "-W", std::to_string(timeoutSeconds), "-i", "0.2", host};
#endif
}

// The route-trace program: Windows `tracert`; Linux `traceroute` when it is
// on the PATH, else `tracepath` (iputils).
inline std::string traceProgram() {
#ifdef _WIN32
  return "tracert";
#else
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/traceroute").c_str(), X_OK) == 0)
      return "traceroute";
    start = end + 1;
  }
  return "tracepath";
#endif
}

// The arguments of `program` (one traceProgram() names) for a numeric trace
// of at most maxHops hops, one probe per hop where the tool allows it.
inline std::vector<std::string> traceArguments(const std::string& host, int maxHops,
                                               const std::string& program = traceProgram()) {
  const std::string hops = std::to_string(maxHops);
  if (program == "tracert")
    return {"-d", "-h", hops, "-w", "800", host};
  if (program == "traceroute")
    return {"-n", "-q", "1", "-w", "1", "-m", hops, host};
  return {"-n", "-m", hops, host};
}

} // namespace tw::os
