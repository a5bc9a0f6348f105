#include "options.h"

#include <QCoreApplication>

namespace tw {

Options parseOptions(QCommandLineParser& parser, const QCoreApplication& app) {
  parser.setApplicationDescription(QStringLiteral("Tidewell — otimizador de rede para jogos online"));
  parser.addHelpOption();
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("modo demo com relays locais"));
  const QCommandLineOption tray(QStringLiteral("tray"),
                                QStringLiteral("inicia minimizado na bandeja (autostart)"));
  parser.addOption(demo);
  parser.addOption(tray);
  parser.process(app);
  return Options{parser.isSet(demo), parser.isSet(tray)};
}

} // namespace tw
