#pragma once
// Shared by the fake management library and the tests that drive it.
// The fake reads its behaviour from "<prefix>.cfg" when initialised and
// appends every call it gets to "<prefix>.log"; the prefix comes from the
// TW_FAKE_NVML environment variable (a path, relative to the working
// directory when not absolute).
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tw::fakenvml {

inline std::string prefix() {
  const char* p = std::getenv("TW_FAKE_NVML");
  return p && *p ? p : "fake_nvml";
}
inline std::string configPath() {
  return prefix() + ".cfg";
}
inline std::string logPath() {
  return prefix() + ".log";
}

// Keys: count, limit, min, max (values); init, shutdown, getcount, handle,
// get, set, constraints (results, 0 = success). Missing keys keep defaults:
// one GPU at 200000 mW, allowed 100000 to 300000 mW, every call succeeding.
using Config = std::map<std::string, long long>;

inline void clearLog() {
  std::ofstream(logPath(), std::ios::trunc);
}

// Also starts a fresh call log.
inline void writeConfig(const Config& config) {
  {
    std::ofstream out(configPath(), std::ios::trunc);
    for (const auto& [key, value] : config)
      out << key << '=' << value << '\n';
  }
  clearLog();
}

inline Config readConfig() {
  Config config{{"count", 1}, {"limit", 200000}, {"min", 100000}, {"max", 300000}};
  std::ifstream in(configPath());
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos)
      config[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
  }
  return config;
}

inline void logCall(const std::string& call) {
  std::ofstream(logPath(), std::ios::app) << call << '\n';
}

// The calls logged since the last writeConfig, joined by ", ".
inline std::string calls() {
  std::ifstream in(logPath());
  std::string line, out;
  while (std::getline(in, line))
    out += (out.empty() ? "" : ", ") + line;
  return out;
}

} // namespace tw::fakenvml
