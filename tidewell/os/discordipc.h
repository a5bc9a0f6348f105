#pragma once
// Where the Discord desktop client listens for local IPC: the endpoints a
// client tries, in order, until one answers.
#include <string>
#include <vector>

namespace tw::os {

// Windows: the pipe names "discord-ipc-0" … "discord-ipc-9" (a local socket
// maps a bare name to \\.\pipe\<name>). Linux: full socket paths
// "<dir>/discord-ipc-N", N = 0..9 for each folder in turn: $XDG_RUNTIME_DIR,
// its Flatpak and Snap subfolders, $TMPDIR, $TMP, $TEMP and /tmp, skipping
// unset or empty variables and folders already listed. Read from the
// environment on every call.
std::vector<std::string> discordIpcEndpoints();

} // namespace tw::os
