// The tweak store: one object per file shared by its users, every change
// saved at once, and an unreadable file kept aside instead of overwritten.
#include "tidewell/tweaks/tweakstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using tw::TweakStore;

class TstTweakStore : public QObject {
  Q_OBJECT

  static QJsonObject onDisk(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

private slots:
  void usersShareOneStore() {
    QTemporaryDir dir;
    const QString path = dir.filePath("tweaks_state.json");
    auto shaper = TweakStore::shared(path);
    auto window = TweakStore::shared(dir.path() + "/./tweaks_state.json");
    QCOMPARE(shaper.get(), window.get());
    // Two users recording one after the other: both records are in the file.
    QVERIFY(shaper->set("shaper", QJsonObject{{"mbps", 2}}));
    QVERIFY(window->set("tcp", QJsonArray{}));
    const QJsonObject saved = onDisk(path);
    QCOMPARE(saved.keys(), (QStringList{"shaper", "tcp"}));
    QCOMPARE(window->keys(), (QStringList{"shaper", "tcp"}));

    // Another file is another store.
    QTemporaryDir other;
    QVERIFY(TweakStore::shared(other.filePath("tweaks_state.json")).get() != shaper.get());
  }

  void loadsWhatWasSaved() {
    QTemporaryDir dir;
    const QString path = dir.filePath("tweaks_state.json");
    {
      TweakStore first(path);
      QVERIFY(first.set("power", QStringLiteral("381b4222-f694-41f0-9685-ff5bb260df2e")));
      QVERIFY(first.set("ntfs", 1));
    }
    TweakStore again(path);
    QCOMPARE(again.keys(), (QStringList{"ntfs", "power"}));
    QCOMPARE(again.value("ntfs").toInt(), 1);
    // Indented, as people read and edit it.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains("\n    \"ntfs\": 1"));
  }

  void unreadableFileIsKeptAside() {
    QTemporaryDir dir;
    const QString path = dir.filePath("tweaks_state.json");
    const QByteArray broken = "{\"svc_superfetch\": {\"svc\": \"SysMain\", \"start\": 2,";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(broken);
    f.close();

    TweakStore store(path);
    QVERIFY(store.keys().isEmpty());
    QVERIFY(store.set("tcp", QJsonArray{}));
    // The records that could not be read are still there for the user.
    QFile bad(path + ".bad");
    QVERIFY(bad.open(QIODevice::ReadOnly));
    QCOMPARE(bad.readAll(), broken);
    QCOMPARE(onDisk(path).keys(), QStringList{"tcp"});
  }

  void removingWhatIsAbsentWritesNothing() {
    QTemporaryDir dir;
    const QString path = dir.filePath("tweaks_state.json");
    TweakStore store(path);
    QVERIFY(store.remove("tcp"));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(store.set("tcp", QJsonArray{}));
    QVERIFY(store.remove("tcp"));
    QVERIFY(onDisk(path).isEmpty());
  }

  void aFailedSaveSaysWhy() {
    QTemporaryDir dir;
    // A folder where the file should be: nothing can be written there.
    const QString path = dir.filePath("tweaks_state.json");
    QVERIFY(QDir().mkpath(path));
    TweakStore store(path);
    QString reason;
    QVERIFY(!store.set("tcp", QJsonArray{}, &reason));
    QVERIFY(!reason.isEmpty());
  }
};

QTEST_GUILESS_MAIN(TstTweakStore)
#include "tst_tweakstore.moc"
