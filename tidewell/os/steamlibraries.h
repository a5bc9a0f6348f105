#pragma once
// Where Steam keeps games: its install folders ("roots") and the libraries
// each one lists in steamapps/libraryfolders.vdf. Paths are UTF-8 strings
// with '/' or the platform's separators as found; only existing folders are
// returned, each once (compared by canonical path), in the order found.
//
// The vdf file is the user's and is read as untrusted text: at most 4 MiB,
// and a broken or truncated file yields the entries read before the fault.
#include <string>
#include <string_view>
#include <vector>

namespace tw::os {

// The Steam install folders of this user that exist: on Windows the one the
// registry names (HKCU\Software\Valve\Steam, SteamPath); under `home` the
// native, the ~/.steam link and the Flatpak locations.
std::vector<std::string> defaultSteamRoots(const std::string& home);

// Every library of these roots: each root itself first, then the folders
// its libraryfolders.vdf lists.
std::vector<std::string> steamLibraries(const std::vector<std::string>& roots);

// The library paths a libraryfolders.vdf text lists, in order: the old
// format ("1" "D:\\Games") and the current one (numbered blocks with a
// "path" entry). Escapes are decoded; nothing is checked on disk.
std::vector<std::string> parseLibraryFolders(std::string_view vdf);

} // namespace tw::os
