#pragma once
#include <QCommandLineParser>

class QCoreApplication;

namespace tw {

struct Options {
  bool demo = false; // local relays, no account, 1 s relay probe
  bool tray = false; // start hidden in the tray (autostart)
};

// Removes from argv, in place, the options Qt's own start-up acts on that
// this program never uses and that load code or choose plug-ins: -platform,
// -platformpluginpath, -platformtheme, -plugin, -qmljsdebugger, -style,
// -stylesheet, -session, -display and -dialogs with their value (the next
// argument, or after "="), and -testability; each also with two dashes.
// argv[0] and every other argument keep their order; argv[result] becomes
// null. Each option dropped is logged once. Runs before the application
// object is made, which would read them: the platform comes from
// QT_QPA_PLATFORM, as for the tests.
int dropQtOptions(int argc, char** argv);

// Parses the process's command line; --help prints the options and exits.
Options parseOptions(QCommandLineParser& parser, const QCoreApplication& app);

// Whether the command line asks for the help text (-h, -?, --help,
// --help-all): it is printed without a display.
bool asksForHelp(int argc, const char* const* argv);

// Why no window can be opened here, in Portuguese; empty when one can. On
// Linux: no QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY in the environment.
QString displayProblem();

} // namespace tw
