// Stands in for a system tool (powercfg, fsutil, netsh, ipconfig, shutdown,
// powershell, schtasks): one program copied under each name.
//
// TW_FAKE_RECORD: a file to which one line is appended per run: the tool's
//   name (its file name, lower-cased, without ".exe") and its arguments,
//   separated by \x1f.
// TW_FAKE_SCRIPT: a file of lines "key\tcode\tstdout\tstderr". The key is the
//   name and the arguments joined by \x1f; a last argument "*" stands for
//   any further ones. The first line that matches decides the exit code and output
//   ("\n" in the outputs stands for a line break; on Windows they are written
//   in the OEM code page, as console tools do). Without one, the tool
//   prints nothing and exits with 0.
// TW_FAKE_XML_COPY: where the file named after "/XML" is copied to.
// Without a matching line, some arguments do more: "spew <n>" writes n bytes
// to each of its outputs, interleaved; "sleep <ms>"; "where" prints the
// tool's own path; "bytes <hex>" writes those bytes to its output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

std::string ownPath(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
#else
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(argv0);
#endif
}

std::string ownName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> pieces;
  std::stringstream in(s);
  std::string piece;
  while (std::getline(in, piece, by))
    pieces.push_back(piece);
  if (!s.empty() && s.back() == by)
    pieces.emplace_back();
  return pieces;
}

std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The arguments in UTF-8, whatever the code page (Windows hands main()
// its arguments in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
    args.push_back(arg);
  }
  ::LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// A scripted answer as the real tools print it: in the OEM code page on
// Windows (the UTF-8 of the script converted), as it is elsewhere.
std::string console(const std::string& utf8) {
#ifdef _WIN32
  if (utf8.empty())
    return utf8;
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), static_cast<int>(wide.size()))));
  const int size = ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
#else
  return utf8;
#endif
}

// A key ending in "*" stands for those arguments followed by any others.
bool matches(const std::string& pattern, const std::string& key) {
  if (pattern.size() >= 2 && pattern.back() == '*' && pattern[pattern.size() - 2] == '\x1f')
    return (key + '\x1f').rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == key;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string path = ownPath(argv[0]);
  const std::string name = ownName(path);
  const std::vector<std::string> args = arguments(argc, argv);
  std::string key = name;
  for (const std::string& a : args)
    key += '\x1f' + a;

  if (const char* record = std::getenv("TW_FAKE_RECORD"); record && *record) {
    std::ofstream out(record, std::ios::binary | std::ios::app);
    out << key << '\n';
  }
  if (const char* copy = std::getenv("TW_FAKE_XML_COPY"); copy && *copy) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "/XML" || args[i] == "/xml") {
        std::ifstream in(args[i + 1], std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
      }
  }
  if (const char* script = std::getenv("TW_FAKE_SCRIPT"); script && *script) {
    std::ifstream in(script, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const std::vector<std::string> fields = split(line, '\t');
      if (fields.empty() || !matches(fields[0], key))
        continue;
      if (fields.size() > 2)
        std::fputs(console(unescaped(fields[2])).c_str(), stdout);
      if (fields.size() > 3)
        std::fputs(console(unescaped(fields[3])).c_str(), stderr);
      std::fflush(stdout);
      std::fflush(stderr);
      return fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
    }
  }

  if (args.size() == 2 && args[0] == "spew") {
    const std::string chunk(4096, 'o'), errChunk(4096, 'e');
    for (long long left = std::atoll(args[1].c_str()); left > 0; left -= 4096) {
      const std::size_t n = static_cast<std::size_t>(left < 4096 ? left : 4096);
      std::fwrite(chunk.data(), 1, n, stdout);
      std::fwrite(errChunk.data(), 1, n, stderr);
    }
  } else if (args.size() == 2 && args[0] == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[1].c_str())));
  } else if (args.size() == 1 && args[0] == "where") {
    std::fputs(path.c_str(), stdout);
  } else if (args.size() == 2 && args[0] == "bytes") {
    for (std::size_t i = 0; i + 1 < args[1].size(); i += 2)
      std::fputc(std::stoi(args[1].substr(i, 2), nullptr, 16), stdout);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
