// Making a resolver an interface's DNS server and undoing it on Linux,
// through the tweak store and its revert dispatcher. This machine has no
// resolver manager (and the test must never change the host's DNS), so
// `resolvectl` and `nmcli` are scripts first on PATH that record how they
// were run and answer as the real tools do: systemd-resolved running,
// NetworkManager running, neither, or a command that fails.
#include "tidewell/diag/dnsoptimiser.h"
#include "tidewell/os/dnsconfig.h"
#include "tidewell/tweaks/tweakrunner.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <stdexcept>

using tw::TweakStore;

namespace {

// Runs as one comparable list: each run "tool arg arg", arguments bracketed.
using Runs = QStringList;

const char kFake[] = R"sh(#!/bin/sh
# Records the run, then answers from <tool>.<first argument>.{out,err,exit}.
dir=$(dirname "$0")
tool=$(basename "$0")
{ printf '%s' "$tool"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/runs"
key="$dir/$tool.$1"
[ -f "$key.out" ] && cat "$key.out"
[ -f "$key.err" ] && cat "$key.err" >&2
[ -f "$key.exit" ] && exit "$(cat "$key.exit")"
exit 0
)sh";

const Runs kResolvedProbe{"resolvectl [status]"};
const Runs kNmProbe{"resolvectl [status]", "nmcli [-t] [-f] [RUNNING] [general]"};

QString runsOf(const QStringList& servers, const QString& iface) {
  QString out = "resolvectl [dns] [" + iface + "]";
  for (const QString& s : servers)
    out += " [" + s + "]";
  return out;
}

} // namespace

class TstDnsOptimiser : public QObject {
  Q_OBJECT
  QTemporaryDir m_bin;
  QByteArray m_path;

  void write(const QString& name, const QByteArray& text) {
    QFile f(m_bin.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  // What `tool` answers when its first argument is `first`.
  void answer(const QString& tool, const QString& first, int code, const QByteArray& out,
              const QByteArray& err = {}) {
    write(tool + "." + first + ".exit", QByteArray::number(code));
    write(tool + "." + first + ".out", out);
    write(tool + "." + first + ".err", err);
  }
  // Which manager the fakes act as.
  void actAs(const QString& manager) {
    if (manager == "resolved") {
      answer("resolvectl", "status", 0,
             "Global\n       Protocols: +LLMNR +mDNS -DNSOverTLS\nresolv.conf mode: stub\n");
    } else {
      answer("resolvectl", "status", 1, {},
             "Failed to get global data: Unit dbus-org.freedesktop.resolve1.service not found.\n");
    }
    if (manager == "networkmanager")
      answer("nmcli", "-t", 0, "running\n");
    else
      answer("nmcli", "-t", 8, {}, "Error: NetworkManager is not running.\n");
  }
  Runs runs() {
    QFile f(m_bin.filePath("runs"));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  QJsonObject onDisk(const TweakStore& store) {
    QFile f(store.path());
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
  }
  std::shared_ptr<TweakStore> freshStore(QTemporaryDir& dir) {
    return TweakStore::shared(dir.filePath("s.json"));
  }
  static QString thrown(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return "<none>";
  }

private slots:
  void initTestCase() {
    QVERIFY(m_bin.isValid());
    for (const char* tool : {"resolvectl", "nmcli"}) {
      write(tool, kFake);
      QVERIFY(QFile::setPermissions(m_bin.filePath(tool), QFile::ReadOwner | QFile::ExeOwner));
    }
    m_path = qgetenv("PATH");
    qputenv("PATH", m_bin.path().toUtf8() + ":" + m_path);
  }
  void cleanupTestCase() { qputenv("PATH", m_path); }
  void init() {
    QDir bin(m_bin.path());
    for (const QString& f : bin.entryList({"*.exit", "*.out", "*.err", "runs"}, QDir::Files))
      bin.remove(f);
  }

  void appliesThroughTheManagerAndReverts_data() {
    QTest::addColumn<QString>("manager");
    QTest::addColumn<QString>("iface");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<Runs>("apply");
    QTest::addColumn<Runs>("revert");
    // Addresses reach the tools in their canonical form.
    QTest::newRow("systemd-resolved")
        << "resolved"
        << "enp3s0" << QStringList{"1.1.1.1", "2606:4700:4700:0:0:0:0:1111"}
        << (kResolvedProbe + Runs{runsOf({"1.1.1.1", "2606:4700:4700::1111"}, "enp3s0")})
        << (kResolvedProbe + Runs{"resolvectl [revert] [enp3s0]"});
    QTest::newRow("NetworkManager, one address")
        << "networkmanager" << QString::fromUtf8("Conexão 2") << QStringList{"9.9.9.9"}
        << (kNmProbe + Runs{QString::fromUtf8("nmcli [device] [modify] [Conexão 2] [ipv4.dns] [9.9.9.9] "
                                              "[ipv4.ignore-auto-dns] [yes]")})
        << (kNmProbe +
            Runs{QString::fromUtf8("nmcli [device] [modify] [Conexão 2] [ipv4.dns] [] "
                                   "[ipv4.ignore-auto-dns] [no] [ipv6.dns] [] [ipv6.ignore-auto-dns] [no]")});
    QTest::newRow("NetworkManager, both families")
        << "networkmanager"
        << "wlan0" << QStringList{"1.1.1.1", "2606:4700:4700::1111", "8.8.8.8"}
        << (kNmProbe +
            Runs{"nmcli [device] [modify] [wlan0] [ipv4.dns] [1.1.1.1,8.8.8.8] [ipv4.ignore-auto-dns] "
                 "[yes] [ipv6.dns] [2606:4700:4700::1111] [ipv6.ignore-auto-dns] [yes]"})
        << (kNmProbe +
            Runs{"nmcli [device] [modify] [wlan0] [ipv4.dns] [] [ipv4.ignore-auto-dns] [no] [ipv6.dns] "
                 "[] [ipv6.ignore-auto-dns] [no]"});
  }
  void appliesThroughTheManagerAndReverts() {
    QFETCH(QString, manager);
    QFETCH(QString, iface);
    QFETCH(QStringList, servers);
    QFETCH(Runs, apply);
    QFETCH(Runs, revert);
    actAs(manager);
    QCOMPARE(QString::fromStdString(tw::os::dnsManager()), manager);
    init(); // keep the answers, forget the runs
    actAs(manager);

    QTemporaryDir dir;
    auto store = freshStore(dir);
    tw::diag::setInterfaceDns(*store, iface, servers);
    QCOMPARE(runs(), apply);
    const QJsonObject record{{"interface", iface}, {"dhcp", true}};
    QCOMPARE(store->value("dns").toObject(), record);
    QCOMPARE(onDisk(*store).value("dns").toObject(), record);

    // A second apply leaves the first one and the system alone.
    tw::diag::setInterfaceDns(*store, "eth9", {"8.8.4.4"});
    QCOMPARE(runs(), apply);
    QCOMPARE(store->value("dns").toObject(), record);

    tw::tweaks::revertTweak(*store, "dns");
    QCOMPARE(runs(), apply + revert);
    QVERIFY(!store->contains("dns"));
    QVERIFY(!onDisk(*store).contains("dns"));
  }

  void aFailedChangeIsNotRecorded_data() {
    QTest::addColumn<QString>("manager");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("detail");
    QTest::newRow("systemd-resolved")
        << "resolved"
        << "resolvectl"
        << "dns" << 1 << "Failed to set DNS configuration: Link eth9 not known.";
    QTest::newRow("NetworkManager") << "networkmanager"
                                    << "nmcli"
                                    << "device" << 10 << "Error: Device 'eth9' not found.";
  }
  void aFailedChangeIsNotRecorded() {
    QFETCH(QString, manager);
    QFETCH(QString, tool);
    QFETCH(QString, first);
    QFETCH(int, code);
    QFETCH(QString, detail);
    actAs(manager);
    answer(tool, first, code, {}, detail.toUtf8() + "\n");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    QCOMPARE(thrown([&] { tw::diag::setInterfaceDns(*store, "eth9", {"1.1.1.1"}); }),
             tool + " falhou (" + QString::number(code) + "): " + detail);
    QVERIFY(!store->contains("dns"));
    QVERIFY(!onDisk(*store).contains("dns"));
  }

  void aFailedRevertKeepsTheRecord() {
    actAs("resolved");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    tw::diag::setInterfaceDns(*store, "eth0", {"1.1.1.1"});
    answer("resolvectl", "revert", 1, {}, "Failed to revert interface configuration: Access denied\n");
    QCOMPARE(
        thrown([&] { tw::tweaks::revertTweak(*store, "dns"); }),
        QStringLiteral("resolvectl falhou (1): Failed to revert interface configuration: Access denied"));
    QVERIFY(store->contains("dns"));
    QVERIFY(onDisk(*store).contains("dns"));
    // Tried again once the tool works.
    answer("resolvectl", "revert", 0, {});
    tw::tweaks::revertTweak(*store, "dns");
    QVERIFY(!store->contains("dns"));
  }

  void aChangeThatCannotBeRecordedIsUndone() {
    actAs("resolved");
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("s.json"))); // the state file cannot be written
    auto store = freshStore(dir);
    QVERIFY(thrown([&] {
              tw::diag::setInterfaceDns(*store, "eth0", {"1.1.1.1"});
            }).startsWith("não foi possível gravar o estado dos ajustes"));
    QCOMPARE(runs(), kResolvedProbe + Runs{runsOf({"1.1.1.1"}, "eth0")} + kResolvedProbe +
                         Runs{"resolvectl [revert] [eth0]"});
    QVERIFY(!store->contains("dns"));
  }

  void withoutAManagerNothingChanges() {
    actAs("none");
    QCOMPARE(QString::fromStdString(tw::os::dnsManager()), QString());
    init();
    actAs("none");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    QCOMPARE(thrown([&] { tw::diag::setInterfaceDns(*store, "eth0", {"1.1.1.1"}); }),
             QString::fromUtf8("DNS não suportado neste PC"));
    QVERIFY(!store->contains("dns"));
    QCOMPARE(runs(), kNmProbe);
    // A record from elsewhere cannot be undone here: it is kept.
    QVERIFY(store->set("dns", QJsonObject{{"interface", "eth0"}, {"dhcp", true}}));
    QCOMPARE(thrown([&] { tw::tweaks::revertTweak(*store, "dns"); }),
             QString::fromUtf8("DNS não suportado neste PC"));
    QVERIFY(store->contains("dns"));
  }

  void hostileInputIsRefusedBeforeAnythingRuns_data() {
    QTest::addColumn<QString>("iface");
    QTest::addColumn<QStringList>("servers");
    const QStringList one{"1.1.1.1"};
    QTest::newRow("double quote") << "eth0\" & reboot" << one;
    QTest::newRow("single quote") << "eth0'" << one;
    QTest::newRow("backtick") << "eth0`id`" << one;
    QTest::newRow("typographic quote") << QString::fromUtf8("eth0\u201d") << one;
    QTest::newRow("line break") << "eth0\nresolvectl" << one;
    QTest::newRow("escape sequence") << "\x1b[31meth0" << one;
    QTest::newRow("direction override") << QString::fromUtf8("eth\u202e0") << one;
    QTest::newRow("zero width") << QString::fromUtf8("eth\u200b0") << one;
    QTest::newRow("an option") << "--help" << one;
    QTest::newRow("leading space") << " eth0" << one;
    QTest::newRow("65 characters") << QString(65, 'e') << one;
    QTest::newRow("empty interface") << "" << one;
    QTest::newRow("no server") << "eth0" << QStringList{};
    QTest::newRow("empty server") << "eth0" << QStringList{"1.1.1.1", ""};
    QTest::newRow("command in address") << "eth0" << QStringList{"1.1.1.1; reboot"};
    QTest::newRow("host name") << "eth0" << QStringList{"dns.google"};
    QTest::newRow("octet over 255") << "eth0" << QStringList{"999.1.1.1"};
    QTest::newRow("scoped address") << "eth0" << QStringList{"fe80::1%eth0"};
    QTest::newRow("padded address") << "eth0" << QStringList{" 1.1.1.1"};
    QTest::newRow("an option as address") << "eth0" << QStringList{"-1"};
    QTest::newRow("short IPv4 form") << "eth0" << QStringList{"1.1"};
    QTest::newRow("hexadecimal IPv4") << "eth0" << QStringList{"0x1.1.1.1"};
    QTest::newRow("non-ASCII digits") << "eth0" << QStringList{QString::fromUtf8("١.1.1.1")};
  }
  void hostileInputIsRefusedBeforeAnythingRuns() {
    QFETCH(QString, iface);
    QFETCH(QStringList, servers);
    actAs("resolved");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tw::diag::setInterfaceDns(*store, iface, servers));
    QCOMPARE(runs(), Runs{});
    QVERIFY(!store->contains("dns"));
  }

  void validInterfaceNames_data() {
    QTest::addColumn<QString>("iface");
    QTest::newRow("Linux") << "enp0s31f6";
    QTest::newRow("Windows, with a space") << "Ethernet 2";
    QTest::newRow("Portuguese") << QString::fromUtf8("Conexão de Rede sem Fio");
    QTest::newRow("64 characters") << QString(64, 'e');
  }
  void validInterfaceNames() {
    QFETCH(QString, iface);
    QVERIFY(tw::os::isValidInterfaceName(iface.toStdString()));
  }

  // The state file is the user's: a record is checked before the revert
  // runs anything, and a record that fails the check is kept.
  void hostileRecordsAreNotReverted_data() {
    QTest::addColumn<QJsonValue>("record");
    QTest::newRow("quote in the name")
        << QJsonValue(QJsonObject{{"interface", "eth0\" & reboot"}, {"dhcp", true}});
    QTest::newRow("an option") << QJsonValue(QJsonObject{{"interface", "--help"}, {"dhcp", true}});
    QTest::newRow("control character") << QJsonValue(QJsonObject{{"interface", "eth0\r"}, {"dhcp", true}});
    QTest::newRow("name not text") << QJsonValue(QJsonObject{{"interface", 5}, {"dhcp", true}});
    QTest::newRow("no name") << QJsonValue(QJsonObject{{"dhcp", true}});
    QTest::newRow("not back to DHCP") << QJsonValue(QJsonObject{{"interface", "eth0"}, {"dhcp", false}});
    QTest::newRow("dhcp as text") << QJsonValue(QJsonObject{{"interface", "eth0"}, {"dhcp", "true"}});
    QTest::newRow("not an object") << QJsonValue("eth0");
  }
  void hostileRecordsAreNotReverted() {
    QFETCH(QJsonValue, record);
    actAs("resolved");
    QTemporaryDir dir;
    auto store = freshStore(dir);
    QVERIFY(store->set("dns", record));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, tw::tweaks::revertTweak(*store, "dns"));
    QCOMPARE(runs(), Runs{});
    QCOMPARE(store->value("dns"), record);
  }
};

QTEST_GUILESS_MAIN(TstDnsOptimiser)
#include "tst_dnsoptimiser.moc"
