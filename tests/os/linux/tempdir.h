#pragma once
// A fresh folder under the system's temporary folder for one test case,
// removed with everything in it afterwards; programs under a file name of a
// test's choosing.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tw::ostest {

class TempDir {
public:
  explicit TempDir(const std::string& prefix) {
    static int counter = 0;
    m_path = std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }

private:
  std::filesystem::path m_path;
};

// `program` under the file name `name` in `dir`: a hard link, or a copy with
// the same permissions where linking is refused (another file system, a file
// of another user); its path, empty when neither works. A process is named by
// its executable's file, so a stand-in game needs a file of the game's name.
inline std::string namedCopy(const std::string& program, const std::filesystem::path& dir,
                             const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path to = dir / name;
  std::error_code ec;
  fs::remove(to, ec);
  fs::create_hard_link(program, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(program, to, ec);
    if (!ec)
      fs::permissions(to, fs::status(program).permissions(), ec);
    if (ec)
      return {};
  }
  return to.string();
}

// A namedCopy of `program` in `dir` that, started with `argv0`, is named the
// way argv[0] says: a Windows path (one with a backslash) through a copy
// named like the compatibility layer's loader, whose processes are named
// from argv[0]; anything else through a copy of argv[0]'s own file name.
inline std::string copyNamedByArgv0(const std::string& program, const std::filesystem::path& dir,
                                    const std::string& argv0) {
  if (argv0.find('\\') != std::string::npos)
    return namedCopy(program, dir, "wine64-preloader");
  return namedCopy(program, dir, std::filesystem::path(argv0).filename().string());
}

} // namespace tw::ostest
