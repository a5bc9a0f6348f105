// Stands in for what startInstaller runs: the setup program on Windows, the
// program started again after the package install on Linux. Writes how it
// was run to the file named by TW_FAKE_INSTALLER_RECORD, one "key value" line
// each: "pid", one "arg" per argument in order, and
//   Windows: "cwd" (its working directory);
//   Linux: "sid" (its session), "fd0".."fd2" (what its standard descriptors
//   are), "stray open|closed" for the descriptor number in
//   TW_FAKE_INSTALLER_STRAY_FD, "after yes|no" whether the file named by
//   TW_FAKE_INSTALLER_AFTER existed when it started.
// The record is written beside and renamed into place, so a reader never sees
// half of it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
std::string linkTarget(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("-");
}
#endif

} // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("TW_FAKE_INSTALLER_RECORD");
  if (!record || !*record)
    return 2;
  std::string text;
#ifdef _WIN32
  text += "pid " + std::to_string(::GetCurrentProcessId()) + "\n";
  char cwd[MAX_PATH * 2];
  const DWORD n = ::GetCurrentDirectoryA(sizeof cwd, cwd);
  text += "cwd " + std::string(cwd, n < sizeof cwd ? n : 0) + "\n";
#else
  text += "pid " + std::to_string(::getpid()) + "\n";
  text += "sid " + std::to_string(::getsid(0)) + "\n";
  for (int fd = 0; fd <= 2; ++fd)
    text += "fd" + std::to_string(fd) + " " + linkTarget("/proc/self/fd/" + std::to_string(fd)) + "\n";
  if (const char* stray = std::getenv("TW_FAKE_INSTALLER_STRAY_FD"))
    text += std::string("stray ") + (::fcntl(std::atoi(stray), F_GETFD) >= 0 ? "open" : "closed") + "\n";
  if (const char* after = std::getenv("TW_FAKE_INSTALLER_AFTER"))
    text += std::string("after ") + (std::filesystem::exists(after) ? "yes" : "no") + "\n";
#endif
  for (int i = 1; i < argc; ++i)
    text += std::string("arg ") + argv[i] + "\n";

  const std::string part = std::string(record) + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f)
    return 3;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written)
    return 3;
  std::error_code ec;
  std::filesystem::rename(part, record, ec);
  return ec ? 3 : 0;
}
