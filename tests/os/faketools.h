#pragma once
// The fake system tools (fake_tool copied as powercfg, fsutil, netsh, ...)
// as tests drive them: a folder put first on PATH, a script of answers and
// the record of what was run.
#include "harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tw::ostest {

inline long long selfPid() {
#ifdef _WIN32
  return static_cast<long long>(::GetCurrentProcessId());
#else
  return static_cast<long long>(::getpid());
#endif
}

// A path the build wrote as a Unix path, as this process names it (a cross
// build under Wine reaches it through the Z: drive).
inline std::string hostPath(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p.front() == '/')
    p = "Z:" + p;
  for (char& c : p)
    if (c == '/')
      c = '\\';
#endif
  return p;
}

inline std::optional<std::string> getEnv(const std::string& name) {
#ifdef _WIN32
  // The process environment, not the C runtime's copy: SetEnvironmentVariable
  // below changes only the former, which is what child processes inherit.
  const DWORD n = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (n == 0)
    return std::nullopt;
  std::string value(n, '\0');
  value.resize(::GetEnvironmentVariableA(name.c_str(), value.data(), n));
  return value;
#else
  if (const char* v = std::getenv(name.c_str()))
    return std::string(v);
  return std::nullopt;
#endif
}

inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// An environment variable set for one test case, restored afterwards.
class EnvVar {
public:
  EnvVar(std::string name, const std::string& value) : m_name(std::move(name)), m_old(getEnv(m_name)) {
    setEnv(m_name, value);
  }
  ~EnvVar() { setEnv(m_name, m_old); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A fresh folder under the temporary directory, removed afterwards.
struct Scratch {
  std::filesystem::path root;
  explicit Scratch(const std::string& tag) {
    static int counter = 0;
    root = std::filesystem::temp_directory_path() /
           ("tw-" + tag + "-" + std::to_string(selfPid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

inline constexpr char kPathSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif

// One run of a fake: its name, then its arguments.
using Run = std::vector<std::string>;

// The fakes of one test case: first on PATH, answering from a script, each
// run recorded.
class FakeTools {
public:
  FakeTools()
      : m_scratch("faketools"), m_record(m_scratch.root / "record"), m_script(m_scratch.root / "script"),
        m_path("PATH", hostPath(TW_FAKE_TOOLS) + kPathSeparator + getEnv("PATH").value_or("")),
        m_recordVar("TW_FAKE_RECORD", m_record.string()), m_scriptVar("TW_FAKE_SCRIPT", m_script.string()) {
    std::ofstream(m_script, std::ios::trunc);
  }

  // What `tool` with exactly `args` answers (a last argument "*": followed by
  // any others).
  // Earlier answers win over later ones.
  void answer(const std::string& tool, const std::vector<std::string>& args, int code,
              const std::string& out = "", const std::string& err = "") {
    std::string key = tool;
    for (const std::string& a : args)
      key += '\x1f' + a;
    std::ofstream(m_script, std::ios::app | std::ios::binary)
        << key << '\t' << code << '\t' << escaped(out) << '\t' << escaped(err) << '\n';
  }
  void clearAnswers() { std::ofstream(m_script, std::ios::trunc); }

  std::vector<Run> runs() const {
    std::vector<Run> all;
    std::ifstream in(m_record, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Run run;
      std::stringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\x1f'))
        run.push_back(field);
      if (!line.empty() && line.back() == '\x1f')
        run.emplace_back();
      all.push_back(run);
    }
    return all;
  }
  void clearRuns() { std::ofstream(m_record, std::ios::trunc); }
  const std::filesystem::path& root() const { return m_scratch.root; }

private:
  static std::string escaped(const std::string& s) {
    std::string out;
    for (const char c : s)
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  }
  Scratch m_scratch;
  std::filesystem::path m_record, m_script;
  EnvVar m_path, m_recordVar, m_scriptVar;
};

// Runs as one comparable text: each run on a line, each field bracketed.
inline std::string listed(const std::vector<Run>& runs) {
  std::string out;
  for (const Run& run : runs) {
    for (const std::string& field : run)
      out += "[" + field + "]";
    out += "\n";
  }
  return out;
}

// The text of the exception `fn` throws ("<none>" when it returns).
template <typename Fn> std::string thrown(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

} // namespace tw::ostest
