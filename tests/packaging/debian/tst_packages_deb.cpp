// The Debian packages made by CPack from this build tree: their control data
// and files, then a real installation with dpkg into a scratch root (the
// maintainer scripts run with DPKG_ROOT, outside any chroot, so they must
// honour it), and the checks the desktop and server files have to pass.
//
// dpkg --root rather than only unpacking: it runs the real postinst scripts
// (service users, keys, the certificate, enabling the units) and
// writes the package database the updater reads (tidewell.list). It needs
// root, as those scripts do on a real system; without root the tests of the
// installed tree are skipped and the rest runs on the unpacked packages.
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Run {
  int code = -1;
  QString out;
  QString err;
};

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {},
        int timeoutMs = 120000) {
  QProcess p;
  p.setProgram(program);
  p.setArguments(args);
  if (!env.isEmpty())
    p.setProcessEnvironment(env);
  p.start();
  Run r;
  if (!p.waitForStarted(10000)) {
    r.err = program + QStringLiteral(": ") + p.errorString();
    return r;
  }
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    r.err = program + QStringLiteral(": did not finish in time");
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

QString readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// "a (>= 1), b | c, d" -> {"a", "b | c", "d"}: version constraints dropped,
// alternatives kept together.
QStringList relations(const QString& field) {
  static const QRegularExpression version(QStringLiteral("\\s*\\([^)]*\\)"));
  QStringList out;
  for (QString item : field.split(u',', Qt::SkipEmptyParts)) {
    item.remove(version);
    out << item.simplified();
  }
  return out;
}

// The value of a systemd environment file's assignment, as systemd reads the
// simple form our files use: NAME="value" or NAME=value, comments skipped.
QString envValue(const QString& file, const QString& name) {
  const QStringList lines = readText(file).split(u'\n');
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith(u'#') || !line.startsWith(name + u'='))
      continue;
    QString value = line.mid(name.size() + 1);
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
      value = value.mid(1, value.size() - 2);
    return value;
  }
  return QStringLiteral("<missing>");
}

// Numeric id -> name from a passwd or group file of the scratch root.
QString nameOf(const QString& idFile, uint id) {
  for (const QString& line : readText(idFile).split(u'\n')) {
    const QStringList f = line.split(u':');
    if (f.size() >= 3 && f[2].toUInt() == id)
      return f[0];
  }
  // The scratch root has no base system: id 0 is root on every system.
  return id == 0 ? QStringLiteral("root") : QString::number(id);
}

QStringList idEntry(const QString& idFile, const QString& name) {
  for (const QString& line : readText(idFile).split(u'\n')) {
    const QStringList f = line.split(u':');
    if (f.value(0) == name)
      return f;
  }
  return {};
}

const QStringList kPackages{QStringLiteral("tidewell"), QStringLiteral("tidewell-relay"),
                            QStringLiteral("tidewell-api")};

} // namespace

class TstPackagesDeb : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  QHash<QString, QString> m_debs; // package name -> .deb
  QString m_unpacked;             // every package's files (dpkg-deb -x)
  QString m_control;              // <m_control>/<package>/{control,postinst,...}
  QString m_root;                 // scratch root dpkg installed into; empty without root
  QString m_installLog;

  // Installs every package into a fresh scratch root; returns dpkg's result.
  Run installInto(const QString& root) {
    QDir().mkpath(root + QStringLiteral("/var/lib/dpkg/info"));
    QDir().mkpath(root + QStringLiteral("/var/lib/dpkg/updates"));
    QFile status(root + QStringLiteral("/var/lib/dpkg/status"));
    status.open(QIODevice::WriteOnly);
    status.close();
    // Only the dependencies are forced: the scratch root holds nothing else.
    QStringList args{QStringLiteral("--root=") + root,
                     QStringLiteral("--force-not-root"),
                     QStringLiteral("--force-script-chrootless"),
                     QStringLiteral("--force-depends"),
                     QStringLiteral("--log=/dev/null"),
                     QStringLiteral("-i")};
    for (const QString& p : kPackages)
      args << m_debs.value(p);
    return run(QStringLiteral("dpkg"), args);
  }

  void requireInstalled() {
    if (m_root.isEmpty())
      QSKIP("installing runs the maintainer scripts (chown to the service groups): needs root");
  }

private slots:
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    // A root folder others may enter: the servers run as their own users below.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                    QFile::ExeOther));
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "systemd-analyze", "desktop-file-validate",
                             "appstreamcli", "getcap", "setpriv"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
        QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(tool)));
    }

    // The packages of this build tree, made into a folder of our own.
    const QString out = m_dir.filePath(QStringLiteral("debs"));
    const Run cpack = run(QStringLiteral(TW_CPACK),
                          {QStringLiteral("--config"), QStringLiteral(TW_BUILD_DIR "/CPackConfig.cmake"),
                           QStringLiteral("-B"), out},
                          {}, 600000);
    QVERIFY2(cpack.code == 0, qPrintable(cpack.out + cpack.err));
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 3);
    for (const QString& p : kPackages) {
      const QString file = QStringLiteral("%1_%2_amd64.deb").arg(p, QStringLiteral(TW_VERSION));
      QVERIFY2(debs.contains(file), qPrintable(debs.join(u' ')));
      m_debs.insert(p, QDir(out).filePath(file));
    }

    m_unpacked = m_dir.filePath(QStringLiteral("unpacked"));
    m_control = m_dir.filePath(QStringLiteral("control"));
    QVERIFY(QDir().mkpath(m_control));
    for (const QString& p : kPackages) {
      Run x = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_debs.value(p), m_unpacked});
      QVERIFY2(x.code == 0, qPrintable(x.err));
      x = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), m_debs.value(p), m_control + u'/' + p});
      QVERIFY2(x.code == 0, qPrintable(x.err));
    }

    if (::geteuid() == 0) {
      const QString root = m_dir.filePath(QStringLiteral("root"));
      const Run dpkg = installInto(root);
      m_installLog = dpkg.out + dpkg.err;
      QVERIFY2(dpkg.code == 0, qPrintable(m_installLog));
      m_root = root;
    }
  }

  // Names, versions, the dependencies written by hand and those dpkg-shlibdeps
  // found, the maintainer scripts and the configuration files.
  void controlData_data() {
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("depends");
    QTest::addColumn<QStringList>("scripts");
    QTest::addColumn<QString>("conffiles");
    QTest::newRow("tidewell") << "tidewell"
                              << QStringList{"libqt6core6",
                                             "libqt6quick6",
                                             "libsodium23",
                                             "libnetfilter-queue1",
                                             "qml6-module-qtquick-controls",
                                             "iptables",
                                             "iproute2",
                                             "systemd | systemd-standalone-sysusers",
                                             "init-system-helpers"}
                              << QStringList{"postinst", "prerm", "postrm"} << QString();
    QTest::newRow("relay") << "tidewell-relay"
                           << QStringList{"libqt6core6", "libsodium23",
                                          "systemd | systemd-standalone-sysusers", "init-system-helpers"}
                           << QStringList{"postinst", "prerm", "postrm"} << "/etc/tidewell/relay.conf\n";
    QTest::newRow("api")
        << "tidewell-api"
        << QStringList{"libqt6core6",        "libqt6network6", "libqt6sql6",
                       "libqt6sql6-sqlite",  "openssl",        "systemd | systemd-standalone-sysusers",
                       "init-system-helpers"}
        << QStringList{"postinst", "prerm", "postrm"} << "/etc/tidewell/api.conf\n";
  }
  void controlData() {
    QFETCH(QString, package);
    QFETCH(QStringList, depends);
    QFETCH(QStringList, scripts);
    QFETCH(QString, conffiles);
    const QString dir = m_control + u'/' + package;
    const QString control = readText(dir + QStringLiteral("/control"));
    const auto field = [&](const QString& name) {
      const QRegularExpression re(QStringLiteral("^%1: (.*)$").arg(name),
                                  QRegularExpression::MultilineOption);
      return re.match(control).captured(1);
    };
    QCOMPARE(field(QStringLiteral("Package")), package);
    QCOMPARE(field(QStringLiteral("Version")), QStringLiteral(TW_VERSION));
    QCOMPARE(field(QStringLiteral("Architecture")), QStringLiteral("amd64"));
    QVERIFY(!field(QStringLiteral("Maintainer")).isEmpty());
    const QStringList have = relations(field(QStringLiteral("Depends")));
    for (const QString& d : depends)
      QVERIFY2(have.contains(d), qPrintable(d + QStringLiteral(" missing from: ") + have.join(u',')));

    for (const QString& name : {QStringLiteral("preinst"), QStringLiteral("postinst"),
                                QStringLiteral("prerm"), QStringLiteral("postrm")}) {
      const QFileInfo script(dir + u'/' + name);
      QCOMPARE(script.exists(), scripts.contains(name));
      if (!script.exists())
        continue;
      QCOMPARE(int(script.permissions() & 0x7777),
               int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                   QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                   QFile::ExeOther));
      const Run syntax = run(QStringLiteral("sh"), {QStringLiteral("-n"), script.filePath()});
      QVERIFY2(syntax.code == 0, qPrintable(syntax.err));
    }
    QCOMPARE(readText(dir + QStringLiteral("/conffiles")), conffiles);
  }

  // Every file of each package, with its mode; all owned by root. Nothing
  // else gets in (a test program, a build folder).
  void contents_data() {
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files"); // "mode path"
    QStringList desktop{"0755 ./usr/bin/tidewell",
                        "0644 ./usr/share/applications/tidewell.desktop",
                        "0644 ./usr/share/metainfo/app.tidewell.Tidewell.metainfo.xml",
                        "0755 ./usr/libexec/tidewell-engine",
                        "0644 ./lib/systemd/system/tidewell-engine.service",
                        "0644 ./lib/systemd/system/tidewell-engine.socket",
                        "0644 ./usr/lib/sysusers.d/tidewell-engine.conf"};
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
      desktop << QStringLiteral("0644 ./usr/share/icons/hicolor/%1x%1/apps/tidewell.png").arg(size);
    QTest::newRow("tidewell") << "tidewell" << desktop;
    QTest::newRow("relay") << "tidewell-relay"
                           << QStringList{"0755 ./usr/bin/tidewell-relay", "0644 ./etc/tidewell/relay.conf",
                                          "0644 ./lib/systemd/system/tidewell-relay.service",
                                          "0644 ./usr/lib/sysusers.d/tidewell-relay.conf"};
    QTest::newRow("api") << "tidewell-api"
                         << QStringList{"0755 ./usr/bin/tidewell-api", "0644 ./etc/tidewell/api.conf",
                                        "0644 ./lib/systemd/system/tidewell-api.service",
                                        "0644 ./usr/lib/sysusers.d/tidewell-api.conf",
                                        "0644 ./usr/share/doc/tidewell-api/examples/nginx-tidewell-api.conf"};
  }
  void contents() {
    QFETCH(QString, package);
    QFETCH(QStringList, files);
    const Run list = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), m_debs.value(package)});
    QVERIFY2(list.code == 0, qPrintable(list.err));
    QStringList have;
    for (const QString& line : list.out.split(u'\n', Qt::SkipEmptyParts)) {
      // drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/
      const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
      QVERIFY2(f.size() == 6, qPrintable(line));
      QVERIFY2(f[1] == QStringLiteral("root/root"), qPrintable(line));
      if (f[0].startsWith(u'd')) {
        QVERIFY2(f[0] == QStringLiteral("drwxr-xr-x"), qPrintable(line));
        continue;
      }
      QVERIFY2(f[0].startsWith(u'-'), qPrintable(line)); // no links, devices, setuid bits below
      uint mode = 0;
      for (int i = 1; i < 10; ++i)
        mode = mode * 2 + (f[0][i] == u'-' ? 0 : 1);
      QVERIFY2(!f[0].contains(u's') && !f[0].contains(u'S'), qPrintable(line));
      have << QStringLiteral("0%1 %2").arg(mode, 3, 8, QLatin1Char('0')).arg(f[5]);
    }
    have.sort();
    files.sort();
    QCOMPARE(have, files);
  }

  // Owners and modes in the installed tree, including what the maintainer
  // scripts made: keys readable by root and the service's group only.
  void installedFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("group");
    QTest::addColumn<uint>("mode");
    QTest::newRow("desktop program") << "/usr/bin/tidewell"
                                     << "root"
                                     << "root" << 0755u;
    QTest::newRow("relay program") << "/usr/bin/tidewell-relay"
                                   << "root"
                                   << "root" << 0755u;
    QTest::newRow("api program") << "/usr/bin/tidewell-api"
                                 << "root"
                                 << "root" << 0755u;
    QTest::newRow("relay options") << "/etc/tidewell/relay.conf"
                                   << "root"
                                   << "root" << 0644u;
    QTest::newRow("api options") << "/etc/tidewell/api.conf"
                                 << "root"
                                 << "root" << 0644u;
    QTest::newRow("relay key") << "/etc/tidewell/relay.key"
                               << "root"
                               << "tidewell-relay" << 0640u;
    QTest::newRow("api private key") << "/etc/tidewell/api/key.pem"
                                     << "root"
                                     << "tidewell-api" << 0640u;
    QTest::newRow("api certificate") << "/etc/tidewell/api/cert.pem"
                                     << "root"
                                     << "root" << 0644u;
    QTest::newRow("relay unit") << "/lib/systemd/system/tidewell-relay.service"
                                << "root"
                                << "root" << 0644u;
    QTest::newRow("api unit") << "/lib/systemd/system/tidewell-api.service"
                              << "root"
                              << "root" << 0644u;
    QTest::newRow("engine service") << "/usr/libexec/tidewell-engine"
                                    << "root"
                                    << "root" << 0755u;
  }
  void installedFiles() {
    requireInstalled();
    QFETCH(QString, path);
    QFETCH(QString, owner);
    QFETCH(QString, group);
    QFETCH(uint, mode);
    struct stat st {};
    QVERIFY2(::lstat(QFile::encodeName(m_root + path).constData(), &st) == 0, qPrintable(path));
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(nameOf(m_root + QStringLiteral("/etc/passwd"), st.st_uid), owner);
    QCOMPARE(nameOf(m_root + QStringLiteral("/etc/group"), st.st_gid), group);
    QCOMPARE(uint(st.st_mode & 07777), mode);
  }

  // System users made by the postinst scripts (systemd-sysusers --root).
  void serviceUsers_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("home");
    QTest::newRow("relay") << "tidewell-relay"
                           << "/nonexistent";
    QTest::newRow("api") << "tidewell-api"
                         << "/var/lib/tidewell-api";
    QTest::newRow("engine") << "tidewell-engine"
                            << "/nonexistent";
  }
  void serviceUsers() {
    requireInstalled();
    QFETCH(QString, user);
    QFETCH(QString, home);
    const QStringList pw = idEntry(m_root + QStringLiteral("/etc/passwd"), user);
    QCOMPARE(pw.size(), 7);
    QVERIFY2(pw[2].toUInt() > 0 && pw[2].toUInt() < 1000, qPrintable(pw.join(u':')));
    QCOMPARE(pw[5], home);
    QCOMPARE(pw[6], QStringLiteral("/usr/sbin/nologin"));
    const QStringList gr = idEntry(m_root + QStringLiteral("/etc/group"), user);
    QCOMPARE(gr.value(2), pw[3]);
  }

  // No installed file carries capabilities: the window runs without rights
  // and the service gets its own from its unit, not from a file.
  void noFileCapabilities() {
    const QString postinst = readText(m_control + QStringLiteral("/tidewell/postinst"));
    QVERIFY(!postinst.contains(QStringLiteral("setcap")));
    const QString tree = m_root.isEmpty() ? m_unpacked : m_root;
    const Run get = run(QStringLiteral("getcap"), {QStringLiteral("-r"), tree + QStringLiteral("/usr")});
    QCOMPARE(get.out.trimmed(), QString());
  }

  // What the program reads to know it came from the package (the updater
  // then installs a new .deb with dpkg), and the configuration files dpkg
  // keeps across upgrades.
  void packageDatabase() {
    requireInstalled();
    const QStringList list = readText(m_root + QStringLiteral("/var/lib/dpkg/info/tidewell.list"))
                                 .split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(list.contains(QStringLiteral("/usr/bin/tidewell")), qPrintable(list.join(u' ')));
    const QString status = readText(m_root + QStringLiteral("/var/lib/dpkg/status"));
    for (const QString& p : kPackages) {
      const QRegularExpression installed(
          QStringLiteral("^Package: %1\\nStatus: install ok installed$").arg(QRegularExpression::escape(p)),
          QRegularExpression::MultilineOption);
      QVERIFY2(installed.match(status).hasMatch(), qPrintable(p + u'\n' + status));
    }
    QVERIFY(status.contains(QStringLiteral("\n /etc/tidewell/relay.conf ")));
    QVERIFY(status.contains(QStringLiteral("\n /etc/tidewell/api.conf ")));
  }

  // Both services are enabled on first installation, as debhelper's scripts do.
  void unitsEnabled_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("target");
    QTest::newRow("relay") << "tidewell-relay.service"
                           << "multi-user.target";
    QTest::newRow("api") << "tidewell-api.service"
                         << "multi-user.target";
    QTest::newRow("engine socket") << "tidewell-engine.socket"
                                   << "sockets.target";
  }
  void unitsEnabled() {
    requireInstalled();
    QFETCH(QString, unit);
    QFETCH(QString, target);
    const QFileInfo link(m_root + QStringLiteral("/etc/systemd/system/%1.wants/").arg(target) + unit);
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), QStringLiteral("/lib/systemd/system/") + unit);
  }

  // The hardening and configuration the units promise, then systemd's own
  // check of the unit files.
  void unitSettings_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("line");
    const char* relay = "tidewell-relay.service";
    const char* api = "tidewell-api.service";
    for (const char* unit : {relay, api}) {
      for (const char* line :
           {"NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
            "CapabilityBoundingSet=", "SystemCallFilter=@system-service"})
        QTest::addRow("%s %s", unit, line) << unit << line;
    }
    QTest::newRow("relay user") << relay << "User=tidewell-relay";
    QTest::newRow("relay options") << relay << "EnvironmentFile=/etc/tidewell/relay.conf";
    QTest::newRow("relay start")
        << relay
        << "ExecStart=/usr/bin/tidewell-relay --master-key-file /etc/tidewell/relay.key $TIDEWELL_RELAY_OPTS";
    QTest::newRow("api user") << api << "User=tidewell-api";
    QTest::newRow("api state") << api << "StateDirectory=tidewell-api";
    QTest::newRow("api options") << api << "EnvironmentFile=/etc/tidewell/api.conf";
    QTest::newRow("api start") << api << "ExecStart=/usr/bin/tidewell-api $TIDEWELL_API_OPTS";
    // The engine service: its own user, exactly the rights the packet path
    // needs and none for anything it starts beyond them; no view of the
    // users' files; reached only through its socket.
    const char* engine = "tidewell-engine.service";
    const char* socket = "tidewell-engine.socket";
    for (const char* line :
         {"User=tidewell-engine", "ExecStart=/usr/libexec/tidewell-engine", "NoNewPrivileges=yes",
          "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "SystemCallFilter=@system-service",
          "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW", "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW",
          "ProtectProc=invisible", "Requires=tidewell-engine.socket"})
      QTest::addRow("%s %s", engine, line) << engine << line;
    for (const char* line : {"ListenStream=/run/tidewell-engine/engine.sock", "SocketMode=0666"})
      QTest::addRow("%s %s", socket, line) << socket << line;
  }
  void unitSettings() {
    QFETCH(QString, unit);
    QFETCH(QString, line);
    const QStringList lines =
        readText(m_unpacked + QStringLiteral("/lib/systemd/system/") + unit).split(u'\n');
    QVERIFY2(lines.contains(line), qPrintable(line));
  }

  // systemd-analyze verify in a root made of the unpacked packages plus the
  // host's own systemd units (the targets ours are ordered after): the
  // programs ExecStart names are checked in that root, so they are the
  // packaged ones. A unit naming a missing program must fail there, which
  // shows the check looks at the root.
  void unitsVerify() {
    const QString root = m_dir.filePath(QStringLiteral("verify"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/usr/lib/systemd")));
    Run copy = run(QStringLiteral("cp"), {QStringLiteral("-a"), m_unpacked + QStringLiteral("/."), root});
    QVERIFY2(copy.code == 0, qPrintable(copy.err));
    copy = run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/usr/lib/systemd/system"),
                                      root + QStringLiteral("/usr/lib/systemd/")});
    QVERIFY2(copy.code == 0, qPrintable(copy.err));
    const Run ok = run(QStringLiteral("systemd-analyze"),
                       {QStringLiteral("verify"), QStringLiteral("--root=") + root,
                        QStringLiteral("tidewell-relay.service"), QStringLiteral("tidewell-api.service"),
                        QStringLiteral("tidewell-engine.socket"), QStringLiteral("tidewell-engine.service")});
    QVERIFY2(ok.code == 0 && ok.err.trimmed().isEmpty(), qPrintable(ok.out + ok.err));

    QVERIFY(QFile::remove(root + QStringLiteral("/usr/bin/tidewell-relay")));
    const Run missing =
        run(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), QStringLiteral("--root=") + root,
                                                QStringLiteral("tidewell-relay.service")});
    QVERIFY(missing.code != 0);
    QVERIFY2(missing.err.contains(QStringLiteral("/usr/bin/tidewell-relay")), qPrintable(missing.err));
  }

  void desktopEntry() {
    const QString file = m_unpacked + QStringLiteral("/usr/share/applications/tidewell.desktop");
    const Run v = run(QStringLiteral("desktop-file-validate"), {file});
    QVERIFY2(v.code == 0 && (v.out + v.err).trimmed().isEmpty(), qPrintable(v.out + v.err));
    const QStringList lines = readText(file).split(u'\n');
    QVERIFY(lines.contains(QStringLiteral("Exec=tidewell")));
    QVERIFY(lines.contains(QStringLiteral("Icon=tidewell")));
  }

  void appstream() {
    const QString file =
        m_unpacked + QStringLiteral("/usr/share/metainfo/app.tidewell.Tidewell.metainfo.xml");
    const Run v =
        run(QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), file});
    QVERIFY2(v.code == 0, qPrintable(v.out + v.err));
    const QString text = readText(file);
    QVERIFY(text.contains(QStringLiteral("<launchable type=\"desktop-id\">tidewell.desktop</launchable>")));
    QVERIFY(text.contains(QStringLiteral("<release version=\"%1\"").arg(QStringLiteral(TW_VERSION))));
    QVERIFY(text.contains(QStringLiteral("<binary>tidewell</binary>")));
  }

  void icons_data() {
    QTest::addColumn<int>("size");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
      QTest::addRow("%d", size) << size;
  }
  void icons() {
    QFETCH(int, size);
    const QImage image(m_unpacked +
                       QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/tidewell.png").arg(size));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    // Not a blank square: the mark is there at every size.
    QSet<QRgb> colours;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        colours.insert(image.pixel(x, y));
    QVERIFY(colours.size() > 4);
  }

  // Each server started the way its unit starts it: the options of the
  // installed configuration and the key files the postinst made, as the
  // service's user and group ids of the scratch root, without any other
  // privilege. Shows the generated key, certificate and file modes work. The
  // API also gets the relay's master key the way api.conf tells the
  // administrator to give it (a file of the tidewell-api group).
  void serversStartWithInstalledFiles_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("listen"); // as configured
    QTest::newRow("relay") << "relay"
                           << "0.0.0.0:7000";
    QTest::newRow("api") << "api"
                         << "127.0.0.1:8443";
  }
  void serversStartWithInstalledFiles() {
    requireInstalled();
    QFETCH(QString, server);
    QFETCH(QString, listen);
    const QString etc = m_root + QStringLiteral("/etc/tidewell/");
    const QString relayKey = readText(etc + QStringLiteral("relay.key"));
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\\n$")).match(relayKey).hasMatch(),
             qPrintable(relayKey));
    const QStringList pw =
        idEntry(m_root + QStringLiteral("/etc/passwd"), QStringLiteral("tidewell-") + server);
    QCOMPARE(pw.size(), 7);

    // The unit's command line, its $VARIABLES taken from the environment
    // file and split at white space, as systemd does for an unquoted $VAR.
    const QString unit = m_root + QStringLiteral("/lib/systemd/system/tidewell-%1.service").arg(server);
    QString exec;
    for (const QString& line : readText(unit).split(u'\n'))
      if (line.startsWith(QStringLiteral("ExecStart=")))
        exec = line.mid(10);
    QStringList args;
    for (const QString& word : exec.split(u' ', Qt::SkipEmptyParts)) {
      if (word.startsWith(u'$'))
        args << envValue(etc + server + QStringLiteral(".conf"), word.mid(1)).split(u' ', Qt::SkipEmptyParts);
      else
        args << word;
    }
    QCOMPARE(args.value(0), QStringLiteral("/usr/bin/tidewell-") + server);
    args.removeFirst();
    if (server == QStringLiteral("api")) {
      // The relays' key given as api.conf says: a copy for the tidewell-api group.
      const QString file = QStringLiteral("/etc/tidewell/api/relay-master.key");
      QFile f(m_root + file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(relayKey.toLatin1());
      f.close();
      QVERIFY(::chown(QFile::encodeName(f.fileName()).constData(), 0, pw[3].toUInt()) == 0);
      QVERIFY(::chmod(QFile::encodeName(f.fileName()).constData(), 0640) == 0);
      args << QStringLiteral("--master-key-file") << file;
    }
    QVERIFY2(!args.join(u' ').contains(u'<') && !args.join(u' ').contains(u'$'), qPrintable(args.join(u' ')));
    const qsizetype at = args.indexOf(QStringLiteral("--listen"));
    QVERIFY(at >= 0 && at + 1 < args.size());
    QCOMPARE(args[at + 1], listen);
    args[at + 1] = QStringLiteral("127.0.0.1:0"); // a free port on loopback here

    QTemporaryDir state; // the StateDirectory systemd would make, owned by the service
    QVERIFY(state.isValid());
    QVERIFY(::chown(QFile::encodeName(state.path()).constData(), pw[2].toUInt(), pw[3].toUInt()) == 0);
    QVERIFY(::chmod(QFile::encodeName(state.path()).constData(), 0750) == 0);
    for (QString& a : args) {
      if (a.startsWith(QStringLiteral("/etc/tidewell/")))
        a.prepend(m_root);
      else if (a.startsWith(QStringLiteral("/var/lib/tidewell-api/")))
        a = state.path() + a.mid(QStringLiteral("/var/lib/tidewell-api").size());
    }

    QProcess p;
    p.setProgram(QStringLiteral("setpriv"));
    p.setArguments(QStringList{QStringLiteral("--reuid=") + pw[2], QStringLiteral("--regid=") + pw[3],
                               QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"),
                               QStringLiteral("--bounding-set=-all"), QStringLiteral("--no-new-privs"),
                               m_root + QStringLiteral("/usr/bin/tidewell-") + server} +
                   args);
    p.setWorkingDirectory(state.path());
    p.start();
    QVERIFY(p.waitForStarted());
    // Both print one line once they serve, or exit with a reason.
    QString out;
    const QDeadlineTimer deadline(20000);
    while (!out.contains(u'\n') && p.state() == QProcess::Running && !deadline.hasExpired()) {
      p.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
      out += QString::fromUtf8(p.readAllStandardOutput());
    }
    QVERIFY2(out.contains(QStringLiteral("listening on 127.0.0.1:")),
             qPrintable(out + p.readAllStandardError()));
    if (server == QStringLiteral("api")) {
      // The certificate the postinst made is served, valid for localhost.
      const QList<QSslCertificate> ca =
          QSslCertificate::fromPath(m_root + QStringLiteral("/etc/tidewell/api/cert.pem"));
      QCOMPARE(ca.size(), 1);
      QSslSocket tls;
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setCaCertificates(ca);
      tls.setSslConfiguration(config);
      const quint16 port = out.trimmed().section(u':', -1).toUShort();
      tls.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
      QVERIFY2(tls.waitForEncrypted(10000), qPrintable(tls.errorString()));
      QCOMPARE(tls.peerCertificate(), ca.first());
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    p.terminate();
    QVERIFY(p.waitForFinished(10000));
    QVERIFY2(out.contains(QStringLiteral("listening on 127.0.0.1:")), qPrintable(out + err));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    if (server == QStringLiteral("api"))
      QVERIFY(QFileInfo::exists(state.filePath(QStringLiteral("tidewell-api.db"))));
  }

  // Installing again (what an update does, with the old version as the
  // postinst's second argument) in a scratch root of its own: the keys and
  // the certificate stay, a configuration file the administrator changed is
  // kept, and no file gains a capability.
  void reinstallKeepsKeys() {
    if (::geteuid() != 0)
      QSKIP("installing runs the maintainer scripts (chown to the service groups): needs root");
    const QString root = m_dir.filePath(QStringLiteral("reinstalled"));
    Run install = installInto(root);
    QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
    const QStringList kept{QStringLiteral("/etc/tidewell/relay.key"),
                           QStringLiteral("/etc/tidewell/api/key.pem"),
                           QStringLiteral("/etc/tidewell/api/cert.pem")};
    QHash<QString, QString> before;
    for (const QString& f : kept)
      before.insert(f, readText(root + f));
    const QString conf = root + QStringLiteral("/etc/tidewell/relay.conf");
    QFile edit(conf);
    QVERIFY(edit.open(QIODevice::Append));
    edit.write("TIDEWELL_RELAY_OPTS=\"--listen 0.0.0.0:7001\"\n");
    edit.close();
    const QString edited = readText(conf);

    QStringList args{QStringLiteral("--root=") + root,
                     QStringLiteral("--force-not-root"),
                     QStringLiteral("--force-script-chrootless"),
                     QStringLiteral("--force-depends"),
                     QStringLiteral("--force-confold"),
                     QStringLiteral("--log=/dev/null"),
                     QStringLiteral("-i")};
    for (const QString& p : kPackages)
      args << m_debs.value(p);
    install = run(QStringLiteral("dpkg"), args);
    QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
    QVERIFY2(install.out.contains(QStringLiteral("over (%1)").arg(QStringLiteral(TW_VERSION))),
             qPrintable(install.out));

    for (const QString& f : kept) {
      QVERIFY(!before.value(f).isEmpty());
      QCOMPARE(readText(root + f), before.value(f));
    }
    QCOMPARE(readText(conf), edited);
    // An upgrade gives no file any capability either.
    const Run get = run(QStringLiteral("getcap"), {QStringLiteral("-r"), root + QStringLiteral("/usr")});
    QCOMPARE(get.out.trimmed(), QString());
  }

  // Removing and purging in a scratch root of their own: the units, the
  // keys and the certificate go; the service users and the API's database
  // stay.
  void purge() {
    if (::geteuid() != 0)
      QSKIP("installing runs the maintainer scripts (chown to the service groups): needs root");
    const QString root = m_dir.filePath(QStringLiteral("purged"));
    const Run install = installInto(root);
    QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/var/lib/tidewell-api")));
    QFile db(root + QStringLiteral("/var/lib/tidewell-api/tidewell-api.db"));
    QVERIFY(db.open(QIODevice::WriteOnly));
    db.close();

    QStringList args{QStringLiteral("--root=") + root, QStringLiteral("--force-not-root"),
                     QStringLiteral("--force-script-chrootless"), QStringLiteral("--log=/dev/null"),
                     QStringLiteral("--purge")};
    args << kPackages;
    const Run purge = run(QStringLiteral("dpkg"), args);
    QVERIFY2(purge.code == 0, qPrintable(purge.out + purge.err));

    QStringList left;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next().mid(root.size());
      if (!path.startsWith(QStringLiteral("/var/lib/dpkg")))
        left << path;
    }
    for (const QString& gone :
         {QStringLiteral("/usr/bin/tidewell"), QStringLiteral("/etc/tidewell"),
          QStringLiteral("/lib/systemd/system/tidewell-relay.service"),
          QStringLiteral("/etc/systemd/system/multi-user.target.wants/tidewell-api.service"),
          QStringLiteral("/etc/systemd/system/sockets.target.wants/tidewell-engine.socket"),
          QStringLiteral("/usr/libexec/tidewell-engine"),
          QStringLiteral("/var/lib/systemd/deb-systemd-helper-enabled/"
                         "multi-user.target.wants/tidewell-relay.service")})
      QVERIFY2(!left.contains(gone), qPrintable(gone + u'\n' + left.join(u'\n')));
    QVERIFY(left.contains(QStringLiteral("/var/lib/tidewell-api/tidewell-api.db")));
    QCOMPARE(idEntry(root + QStringLiteral("/etc/passwd"), QStringLiteral("tidewell-relay")).size(), 7);
  }
};

QTEST_GUILESS_MAIN(TstPackagesDeb)
#include "tst_packages_deb.moc"
