#pragma once
// Arguments of the system ping tool: three echo requests, 2 s timeout each.
#include <string>
#include <vector>

namespace tw::os {

inline std::vector<std::string> pingArguments(const std::string& host) {
#ifdef _WIN32
  return {"-n", "3", "-w", "2000", host};
#else
  return {"-c", "3", "-W", "2", host};
#endif
}

} // namespace tw::os
