#pragma once
// Starting this program hidden in the tray when the user logs in.
//
// Windows: the program needs administrator rights, which a "Run" entry
// cannot give (Windows skips elevated programs there), so the entry is a
// scheduled task "Tidewell" at logon with the highest run level, made with
// `schtasks`. A "Run" value "Tidewell" left by an earlier version is removed.
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tidewell.desktop
// (default ~/.config/autostart) whose Exec line starts the program with
// --tray.
#include <string>

namespace tw::os {

// Creates (or rewrites, with the current path) or removes the entry.
// Throws a Portuguese text when it cannot.
void setAutostart(bool on, const std::string& executablePath);

// Whether the entry exists and is enabled (the user may have switched it off
// in the system's own settings). Cheap: reads one file or registry key, never
// starts a program.
bool autostartEnabled();

} // namespace tw::os
