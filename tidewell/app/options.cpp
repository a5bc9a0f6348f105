/*
 * Cleans and parses the command line: dropQtOptions filters argv before the application object
 * exists, asksForHelp and displayProblem decide whether a window can open, and parseOptions reads
 * the program's own two options from the application.
 */
#include "options.h"

#include "tidewell/os/platform.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <array>
#include <cstring>
#include <string_view>

namespace tw {
namespace {

Q_LOGGING_CATEGORY(lcApp, "app")

// Qt options with a value that this program leaves alone.
constexpr std::array<std::string_view, 10> kQtOptionsWithValue{
    "platformpluginpath", "platform", "platformtheme", "plugin", "qmljsdebugger", "style",
    "stylesheet",         "session",  "display",       "dialogs"};
// Qt options without a value: -testability loads a library.
constexpr std::array<std::string_view, 1> kQtFlags{"testability"};

template <std::size_t N> bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name)
      return true;
  return false;
}

} // namespace

int dropQtOptions(int argc, char** argv) {
  if (argc <= 0 || !argv)
    return argc;
  // argv[0] always stays; kept is the next write slot and never passes the read index i, so no
  // unread argument is overwritten.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Qt accepts "-name" and "--name" alike.
    std::string_view name = arg ? std::string_view(arg) : std::string_view();
    // Plain arguments, a lone "-" and null entries are kept as they are.
    if (name.size() < 2 || name[0] != '-') {
      argv[kept++] = argv[i];
      continue;
    }
    // One or two dashes go: "--style=x" and "-style=x" both give "style=x".
    name.remove_prefix(name[1] == '-' ? 2 : 1);
    const std::size_t eq = name.find('=');
    const bool valueAttached = eq != std::string_view::npos;
    const std::string_view bare = name.substr(0, eq);
    if (listed(kQtOptionsWithValue, bare)) {
      // Without "=", the next argument is the value and is dropped too: "-platform xcb" drops
      // both, a trailing "-platform" only itself.
      if (!valueAttached && i + 1 < argc) {
        ++i;
        qCWarning(lcApp, "ignoring Qt option %s %s", arg, argv[i] ? argv[i] : "");
      } else {
        qCWarning(lcApp, "ignoring Qt option %s", arg);
      }
      continue;
    }
    // A flag written with "=" is not recognised and is kept.
    if (!valueAttached && listed(kQtFlags, bare)) {
      qCWarning(lcApp, "ignoring Qt option %s", arg);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  return kept;
}

Options parseOptions(QCommandLineParser& parser, const QCoreApplication& app) {
  parser.setApplicationDescription(QStringLiteral("Tidewell — otimizador de rede para jogos online"));
  parser.addHelpOption();
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("modo demo com relays locais"));
  const QCommandLineOption tray(QStringLiteral("tray"),
                                QStringLiteral("inicia minimizado na bandeja (autostart)"));
  parser.addOption(demo);
  parser.addOption(tray);
  parser.process(app);
  // For --help, process() prints the help and exits before this line.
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
  // Windows always counts as having a display; elsewhere any of the three variables set to a
  // non-empty value does.
  if (os::isWindows || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return {};
  return QStringLiteral("Nenhuma tela disponível: DISPLAY e WAYLAND_DISPLAY estão vazios. Inicie o Tidewell "
                        "numa sessão gráfica ou, sem janela, com QT_QPA_PLATFORM=offscreen.");
}

} // namespace tw
