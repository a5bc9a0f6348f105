// The Unreal Engine booster through the facade: the games found off the UI
// thread, the operations' results as the window shows them, and the list
// following every operation.
#include "tidewell/facade/backend.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"

#include "facaderig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tw;
using tw::test::readFile;
using tw::test::resultOf;
using tw::test::Rig;

namespace {

// Both scalability keys are at 3, with CRLF line ends; a maxfps boost sets them to 0, and a
// restore must give back these exact bytes.
const QByteArray kSettings = "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\nsg.TextureQuality=3\r\n";

} // namespace

class TstBackendUnreal : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  // Local AppData inside a Steam compatibility prefix under the test's HOME, which is where games
  // are found.
  QString m_local;

  // Writes a game's GameUserSettings.ini under Saved/Config/Windows of its folder and returns the
  // path; a failed open leaves no file.
  QString addGame(const QString& folder, const QByteArray& text) {
    const QString ini = m_local + "/" + folder + "/Saved/Config/Windows/GameUserSettings.ini";
    QDir().mkpath(QFileInfo(ini).absolutePath());
    QFile f(ini);
    if (f.open(QIODevice::WriteOnly))
      f.write(text);
    return ini;
  }

private slots:
  void initTestCase() {
    // Games in the compatibility prefix of a Steam app of the test's home.
    qputenv("HOME", m_tmp.path().toUtf8());
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
    m_local = m_tmp.path() +
              "/.local/share/Steam/steamapps/compatdata/578080/pfx/drive_c/users/steamuser/AppData/Local";
  }

  void boostAndRestore() {
    const QString ini = addGame("TslGame", kSettings);
    const QString title = QStringLiteral("Unreal Engine Booster");
    Rig rig;
    Backend& b = *rig.backend;
    QSignalSpy unreal(&b, &Backend::unrealChanged);
    QSignalSpy results(&b, &Backend::opResult);
    QVERIFY(b.unrealGames().isEmpty());
    QCOMPARE(b.unrealDesc(),
             QStringLiteral("Nenhum jogo Unreal detectado — abra o jogo ao menos uma vez antes."));

    // The scan runs off the UI thread, so the list is polled until the game appears.
    b.refreshUnreal();
    QTRY_COMPARE(b.unrealGames().size(), 1);
    QCOMPARE(b.unrealDesc(), QStringLiteral("1 jogo(s) Unreal detectado(s): PUBG: Battlegrounds"));
    QVERIFY(!b.unrealBoosted());

    unreal.clear();
    // An unknown preset falls back to competitivo and maxfps is accepted; across both calls
    // unrealChanged fires once.
    b.setUnrealPreset("ultra");
    QCOMPARE(b.unrealPreset(), QStringLiteral("competitivo"));
    b.setUnrealPreset("maxfps");
    QCOMPARE(b.unrealPreset(), QStringLiteral("maxfps"));
    QCOMPARE(unreal.size(), 1);

    b.setUnrealGameBoost("nope", true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{3, title, "Jogo não detectado — abra-o ao menos uma vez antes."}));

    b.setUnrealBoost(true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, title, "Booster aplicado — abra o jogo de novo para sentir a diferença."}));
    QTRY_VERIFY(b.unrealBoosted());
    const QVariantMap game = b.unrealGames().at(0).toMap();
    QCOMPARE(game.value("id").toString(), QStringLiteral("tslgame"));
    // The game id is the folder name in lower case, and applied counts the two keys the boost
    // changed.
    QCOMPARE(game.value("applied").toInt(), 2);
    QCOMPARE(game.value("preset").toString(), QStringLiteral("maxfps"));
    QCOMPARE(readFile(ini),
             QByteArray("[ScalabilityGroups]\r\nsg.ShadowQuality=0\r\nsg.TextureQuality=0\r\n"));
    // Boosting again keeps the first boost and says so as a success.
    b.setUnrealGameBoost("tslgame", true);
    QCOMPARE(resultOf(results).at(0).toInt(), 0);

    // A game without scalability keys.
    addGame("Astra", "[/Script/Engine.GameUserSettings]\nbUseVSync=False\n");
    // Astra was written after the scan but is still found for this boost; having no keys gives
    // kind 3 without counting it among failedTweaks.
    b.setUnrealGameBoost("astra", true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{3, title, "Nenhuma chave de escalabilidade encontrada no .ini deste jogo."}));
    QTRY_COMPARE(b.unrealGames().size(), 2);
    QVERIFY(b.failedTweaks().isEmpty());

    b.setUnrealGameBoost("tslgame", false);
    QCOMPARE(resultOf(results), (QList<QVariant>{0, title, "Booster revertido."}));
    QTRY_VERIFY(!b.unrealBoosted());
    QCOMPARE(readFile(ini), kSettings);

    // A restore that fails is reported and the game stays boosted.
    b.setUnrealBoost(true);
    QCOMPARE(resultOf(results).at(0).toInt(), 0);
    QTRY_VERIFY(b.unrealBoosted());
    // The boost leaves a .tidewell.bak copy next to the ini; with it deleted, the restore cannot
    // read it, and the game stays boosted with nothing left busy.
    QVERIFY(QFile::remove(ini + ".tidewell.bak"));
    b.setUnrealBoost(false);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{
                 3, title,
                 "A cópia de segurança das configurações de PUBG: Battlegrounds não pôde ser lida; nada "
                 "foi restaurado."}));
    QVERIFY(b.unrealBoosted());
    QVERIFY(!b.busy());
  }

  void nothingToBoost() {
    QDir(m_tmp.path() + "/.local").removeRecursively();
    QDir(m_tmp.path() + "/appdata").removeRecursively();
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->setUnrealBoost(true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{3, "Unreal Engine Booster",
                              "Nenhum jogo Unreal Engine detectado. Abra o jogo ao menos uma vez antes."}));
    // The game is added after the Rig exists and is still found by the next boost; its single key
    // gives the no-keys answer.
    addGame("Pal", "[ScalabilityGroups]\nsg.ShadowQuality=0\n");
    rig.backend->setUnrealBoost(true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{3, "Unreal Engine Booster",
                              "Nenhuma chave de escalabilidade encontrada nos .ini detectados."}));
    // Nothing recorded: restoring all is a plain success.
    rig.backend->setUnrealBoost(false);
    QCOMPARE(resultOf(results), (QList<QVariant>{0, "Unreal Engine Booster", "Unreal Booster revertido."}));
  }
};

QTEST_MAIN(TstBackendUnreal)
#include "tst_backend_unreal.moc"
