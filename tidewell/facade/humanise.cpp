/*
 * Maps a failure text to a result kind and a message by lowercase substring search. A leading
 * "(erro N):" prefix is cut first, then the blocked, unavailable and restart fragments are tried
 * in that order. Only a text that matches none of them falls to kind 3, and it is shown as written
 * unless it is empty or reads as technical.
 */
#include "humanise.h"

#include "tidewell/os/platform.h"

#include <QRegularExpression>

#include <initializer_list>

namespace tw {
namespace {

// This is a plain substring test, so callers pass text already lowered; the fragments are all
// lowercase, and the first hit ends the search.
bool containsAny(const QString& lowered, std::initializer_list<const char*> fragments) {
  for (const char* f : fragments)
    if (lowered.contains(QString::fromUtf8(f)))
      return true;
  return false;
}

} // namespace

bool looksTechnical(const QString& text) {
  return containsAny(text.toLower(), {"falhou (", "hklm", "hkcu", "powershell", "netsh", "fsutil", "0x",
                                      "errno", "service control", "registro:", "exitcode", "access denied",
                                      "winerror", "exception", "(erro ", "error 0x"});
}

HumanisedError humaniseError(const QString& text) {
  // "... (erro 5): detail": only the detail after the code speaks to the cause.
  static const QRegularExpression code(QStringLiteral("\\(erro \\d+\\):\\s*"));
  QString detail = text;
  const QRegularExpressionMatch m = code.match(text);
  if (m.hasMatch())
    detail = text.mid(m.capturedEnd());
  const QString lowered = detail.toLower();

  // Order settles overlaps: "acesso negado, reinicie" gives kind 5, not 4, because the blocked
  // test runs before the restart test.
  if (containsAny(lowered, {"permiss", "administrador", "service control manager", "access is denied",
                            "acesso negado", "privil"}))
    return {5,
            os::isWindows
                ? QStringLiteral(
                      "O Windows bloqueou este ajuste. Feche o Tidewell e abra de novo como administrador.")
                : QStringLiteral(
                      "O sistema bloqueou este ajuste. Feche o Tidewell e abra de novo como administrador.")};
  if (containsAny(lowered, {"não encontrado", "não suportado", "not supported", "unavailable", "não existe"}))
    return {6, QStringLiteral("Este ajuste não está disponível neste PC.")};
  if (containsAny(lowered, {"reinici", "reboot", "restart"}))
    return {4, QStringLiteral("Aplicado — reinicie o PC para concluir.")};
  // An empty text says nothing the user could act on.
  if (detail.trimmed().isEmpty())
    return {3, QStringLiteral("Não foi possível aplicar agora. Tente de novo.")};
  if (looksTechnical(detail))
    return {3,
            QStringLiteral("Não foi possível aplicar agora. Tente de novo — se continuar, reinicie o PC.")};
  // A detail that is neither empty nor technical, such as one of the program's own sentences,
  // reaches the user unchanged.
  return {3, detail};
}

} // namespace tw
