#include "options.h"

#include "tidewell/os/platform.h"

#include <QCoreApplication>

#include <cstring>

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

bool asksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* help : {"-h", "-?", "--help", "--help-all"})
      if (std::strcmp(argv[i], help) == 0)
        return true;
  }
  return false;
}

QString displayProblem() {
  if (os::isWindows || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return {};
  return QStringLiteral("Nenhuma tela disponível: DISPLAY e WAYLAND_DISPLAY estão vazios. Inicie o Tidewell "
                        "numa sessão gráfica ou, sem janela, com QT_QPA_PLATFORM=offscreen.");
}

} // namespace tw
