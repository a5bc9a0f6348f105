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

} // namespace tw
