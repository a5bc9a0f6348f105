/*
 * Builds the ordered list of IPC socket paths to try: the runtime folder and its Flatpak and Snap
 * subfolders when XDG_RUNTIME_DIR is set, then TMPDIR, TMP, TEMP and /tmp. Folders are trimmed,
 * unset or empty ones are skipped, and a duplicate is kept only where first seen; each folder
 * gives discord-ipc-0 to discord-ipc-9.
 */
#include "../discordipc.h"

#include <algorithm>
#include <cstdlib>

namespace tw::os {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/run/user/1000/" and "/run/user/1000" are the same folder.
std::string trimmed(std::string dir) {
  // Stops at one character, so "/" stays "/" rather than becoming empty.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

} // namespace

std::vector<std::string> discordIpcEndpoints() {
  const std::string runtime = env("XDG_RUNTIME_DIR");
  std::vector<std::string> candidates;
  if (!runtime.empty()) {
    candidates.push_back(runtime);
    candidates.push_back(trimmed(runtime) + "/app/com.discordapp.Discord"); // Flatpak
    candidates.push_back(trimmed(runtime) + "/snap.discord");               // Snap
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    candidates.push_back(env(name));
  candidates.push_back("/tmp");

  std::vector<std::string> dirs;
  for (auto& c : candidates) {
    if (c.empty())
      continue;
    std::string dir = trimmed(std::move(c));
    // With XDG_RUNTIME_DIR unset and TMPDIR "/tmp/", both it and the fixed "/tmp" trim to "/tmp",
    // so only ten paths result.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
      dirs.push_back(std::move(dir));
  }

  std::vector<std::string> paths;
  paths.reserve(dirs.size() * 10);
  for (const auto& dir : dirs) {
    // Only the root folder already ends in a slash.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (int n = 0; n < 10; ++n)
      paths.push_back(prefix + "discord-ipc-" + std::to_string(n));
  }
  return paths;
}

} // namespace tw::os
