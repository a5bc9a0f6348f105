#pragma once
#include <QCommandLineParser>

class QCoreApplication;

namespace tw {

struct Options {
  bool demo = false; // local relays, no account, 1 s relay probe
  bool tray = false; // start hidden in the tray (autostart)
};

// Parses the process's command line; --help prints the options and exits.
Options parseOptions(QCommandLineParser& parser, const QCoreApplication& app);

// Whether the command line asks for the help text (-h, -?, --help,
// --help-all): it is printed without a display.
bool asksForHelp(int argc, const char* const* argv);

// Why no window can be opened here, in Portuguese; empty when one can. On
// Linux: no QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY in the environment.
QString displayProblem();

} // namespace tw
