// Steam's libraries on real folders: UTF-8 names on both platforms (the
// Windows build must not read them in the ANSI code page), escaped Windows
// paths in the vdf, each folder once, and the install folder the registry
// names on Windows.
#include "harness.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/registry.h"
#include "tidewell/os/steamlibraries.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace tw::os;

namespace {

// Going through std::u8string makes the bytes count as UTF-8 instead of the narrow or ANSI code
// page.
fs::path fromUtf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

// The inverse of fromUtf8: the path's UTF-8 bytes as a plain std::string.
std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

struct TempDir {
  fs::path path;
  TempDir() {
    // Mixing random_device with the clock keeps folder names apart even where random_device
    // repeats.
    std::mt19937_64 rng(
        std::random_device{}() ^
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    path = fs::temp_directory_path() / ("tw-steam-" + std::to_string(rng()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A path as the vdf writes it: backslashes doubled.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace

TEST_CASE("libraries with names outside ASCII") {
  TempDir tmp;
  const fs::path root = tmp.path / fromUtf8("Steam Ação");
  const fs::path library = tmp.path / fromUtf8("Jogos Ñ 日本");
  fs::create_directories(library);
  writeText(root / "steamapps" / "libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(toUtf8(root)) +
                "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(toUtf8(library)) + "\"\n\t}\n}\n");
  // The root appears twice, plain and with "/.", so the two results show that each folder is
  // listed once, root first.
  const std::vector<std::string> found = steamLibraries({toUtf8(root), toUtf8(root / ".")});
  CHECK_EQ(found.size(), std::size_t(2));
  CHECK(found[0] == toUtf8(root));
  CHECK(found[1] == toUtf8(library));
  for (const std::string& f : found)
    CHECK(fs::is_directory(fromUtf8(f)));
}

TEST_CASE("the user's install folders") {
  TempDir tmp;
  const fs::path home = tmp.path / fromUtf8("usuário");
  fs::create_directories(home / ".local" / "share" / "Steam");
  const std::vector<std::string> roots = defaultSteamRoots(toUtf8(home));
  CHECK(!roots.empty());
  // The folder under .local/share comes last among the defaults.
  CHECK(roots.back() == toUtf8(home / ".local/share/Steam"));
}

TEST_CASE("the install folder the registry names") {
  if (!isWindows)
    SKIP("no registry on this system");
  TempDir tmp;
  const fs::path root = tmp.path / fromUtf8("Valve Ação") / "Steam";
  fs::create_directories(root);
  // Steam keeps it with forward slashes.
  std::string value = toUtf8(root);
  for (char& c : value)
    if (c == '\\')
      c = '/';
  const std::string key = "HKCU\\Software\\Valve\\Steam";
  // The user's own SteamPath is saved so it can be put back, or deleted if there was none.
  const auto before = regReadString(key, "SteamPath");
  regWriteString(key, "SteamPath", value);
  // With an empty home, the only root left is the one from the registry.
  const std::vector<std::string> roots = defaultSteamRoots(std::string());
  // The registry is put back before any check runs.
  if (before)
    regWriteString(key, "SteamPath", *before);
  else
    regDeleteValue(key, "SteamPath");
  CHECK_EQ(roots.size(), std::size_t(1));
  CHECK(roots[0] == value);
  // With no vdf under it, the root is its own only library.
  CHECK(steamLibraries(roots) == roots);
}

TEST_MAIN()
