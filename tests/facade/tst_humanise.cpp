// The error classification over every fragment it knows.
#include "tidewell/facade/humanise.h"
#include "tidewell/os/platform.h"

#include <QTest>

using tw::humaniseError;

namespace {
// Names the system the program runs on.
const QString kBlocked =
    QStringLiteral("O %1 bloqueou este ajuste. Feche o Tidewell e abra de novo como administrador.")
        .arg(tw::os::isWindows ? "Windows" : "sistema");
// kUnavailable, kRestart and kTechnical are compared word for word with what humaniseError
// returns, so any change to that wording must be made here as well.
const QString kUnavailable = "Este ajuste não está disponível neste PC.";
const QString kRestart = "Aplicado — reinicie o PC para concluir.";
const QString kTechnical = "Não foi possível aplicar agora. Tente de novo — se continuar, reinicie o PC.";
} // namespace

// Data-driven test: each row added in classify_data feeds one run of classify, which fetches its
// columns by name.
class TstHumanise : public QObject {
  Q_OBJECT
private slots:
  void classify_data() {
    QTest::addColumn<QString>("text");
    // The kind is compared as a plain int. The rows expect 5 for blocked, 6 for unavailable, 4 for
    // restart and 3 for everything else.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");

    // Blocked: every fragment, any case.
    QTest::newRow("permiss") << "Sem PERMISSÃO para gravar" << 5 << kBlocked;
    QTest::newRow("administrador") << "execute como Administrador" << 5 << kBlocked;
    QTest::newRow("scm") << "OpenSCManager: Service Control Manager refused" << 5 << kBlocked;
    QTest::newRow("access is denied") << "Access is denied." << 5 << kBlocked;
    QTest::newRow("acesso negado") << "Acesso negado." << 5 << kBlocked;
    QTest::newRow("privil") << "A required privilege is not held by the client" << 5 << kBlocked;
    // Unavailable.
    QTest::newRow("não encontrado") << "Adaptador não encontrado" << 6 << kUnavailable;
    QTest::newRow("não suportado") << "Recurso NÃO SUPORTADO nesta plataforma" << 6 << kUnavailable;
    QTest::newRow("not supported") << "The request is not supported." << 6 << kUnavailable;
    QTest::newRow("unavailable") << "service unavailable" << 6 << kUnavailable;
    QTest::newRow("não existe") << "a chave não existe" << 6 << kUnavailable;
    // Restart.
    QTest::newRow("reinici") << "É preciso reiniciar o computador" << 4 << kRestart;
    QTest::newRow("reboot") << "A reboot is required" << 4 << kRestart;
    QTest::newRow("restart") << "Restart pending" << 4 << kRestart;
    // Precedence: blocked before unavailable before restart.
    QTest::newRow("blocked wins") << "acesso negado; reinicie; não suportado" << 5 << kBlocked;
    // With no blocked fragment present, unavailable still outranks restart: "não suportado" beats
    // "reboot" in the same text.
    QTest::newRow("unavailable wins") << "não suportado, reboot" << 6 << kUnavailable;
    // Technical texts: all 16 fragments.
    const char* technical[] = {"netsh falhou (código 1)",
                               "HKLM\\Software\\X",
                               "HKCU\\Control Panel",
                               "PowerShell exited",
                               "netsh int tcp",
                               "fsutil behavior",
                               "code 0x80070002",
                               "errno 13",
                               "service control",
                               "registro: valor",
                               "ExitCode 1",
                               "access denied by policy",
                               "WinError 87",
                               "unhandled exception",
                               "comando (erro sem número)",
                               "Error 0x5"};
    // Each fragment's own text doubles as the row name, so a failure names the fragment. All of
    // them expect kind 3 with the generic technical message in place of the raw text.
    for (const char* t : technical)
      QTest::newRow(t) << QString::fromUtf8(t) << 3 << kTechnical;
    // A plain sentence is the message as it is.
    QTest::newRow("plain") << "adicione ao menos um jogo primeiro" << 3
                           << "adicione ao menos um jogo primeiro";
    // The code prefix: only the detail after "(erro N):" is classified and shown.
    QTest::newRow("code then plain") << "netsh falhou (erro 1):   Interface inválida" << 3
                                     << "Interface inválida";
    // Only "Acesso negado." after the prefix is classified, so the row is blocked whatever command
    // precedes "(erro 5):".
    QTest::newRow("code then blocked") << "sc config falhou (erro 5): Acesso negado." << 5 << kBlocked;
    QTest::newRow("code then unavailable") << "fsutil falhou (erro 2): não suportado" << 6 << kUnavailable;
    // HKLM in the detail makes it technical, so kTechnical replaces "HKLM\\System bad" rather than
    // showing it.
    QTest::newRow("code then technical") << "x (erro 87): HKLM\\System bad" << 3 << kTechnical;
    // Nothing to show: a generic text rather than an empty message.
    QTest::newRow("empty") << "" << 3 << "Não foi possível aplicar agora. Tente de novo.";
    // A prefix followed only by spaces counts as empty, just like the empty text. The expected
    // message is the short generic one, which lacks kTechnical's restart advice.
    QTest::newRow("empty detail") << "falhou (erro 9):  " << 3
                                  << "Não foi possível aplicar agora. Tente de novo.";
  }
  void classify() {
    // QFETCH names and types must match the addColumn declarations in classify_data, or QTest
    // aborts the row.
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, message);
    const tw::HumanisedError h = humaniseError(text);
    QCOMPARE(h.kind, kind);
    QCOMPARE(h.message, message);
  }
};

// QTEST_GUILESS_MAIN needs only a core application. The .moc include supplies the meta-object that
// Q_OBJECT needs for this class, which is defined only in this file.
QTEST_GUILESS_MAIN(TstHumanise)
#include "tst_humanise.moc"
