/*
 * Finds installed or running games from four sources and merges them. These are running processes
 * matched against the catalogue, the store's app manifests in each library folder, a launcher's
 * JSON item files, and fixed install paths. detectGames calls them in that order and keeps the
 * first entry for each lower-cased executable name, so an earlier source wins. Files are read with
 * a size bound and folders with a count bound; a bad file is logged and skipped without ending the
 * scan. runningApps separately lists every running executable for manual picking.
 */
#include "gamedetect.h"

#include "gamecatalogue.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"
#include "tidewell/os/steamlibraries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

namespace tw::diag {

namespace {

Q_LOGGING_CATEGORY(lcGames, "games")

constexpr qint64 kMaxManifestBytes = 1 << 20;
constexpr int kMaxManifestsPerFolder = 10000;
constexpr int kMaxVdfDepth = 32;

// A file's bytes, nothing when it cannot be read or exceeds the bound.
std::optional<QByteArray> readBounded(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qCInfo(lcGames, "skipped %s: %s", qUtf8Printable(path), qUtf8Printable(f.errorString()));
    return std::nullopt;
  }
  // Asking for one byte over the bound tells a file of exactly 1 MiB, which passes, from a longer
  // one, which is dropped.
  QByteArray data = f.read(kMaxManifestBytes + 1);
  if (data.size() > kMaxManifestBytes) {
    qCInfo(lcGames, "skipped %s: larger than %lld bytes", qUtf8Printable(path), kMaxManifestBytes);
    return std::nullopt;
  }
  return data;
}

// Files of a folder matching a pattern, sorted by name, at most the bound.
QStringList filesIn(const QString& folder, const QString& pattern) {
  QStringList out;
  // Sorted by name, so when a folder holds more files than the bound, every scan keeps the same
  // first 10000.
  const QFileInfoList list = QDir(folder).entryInfoList({pattern}, QDir::Files | QDir::Readable, QDir::Name);
  for (const QFileInfo& fi : list) {
    if (out.size() >= kMaxManifestsPerFolder)
      break;
    out.append(fi.filePath());
  }
  return out;
}

QVariantMap withSource(QVariantMap entry, const char* src) {
  entry.insert("src", QString::fromLatin1(src));
  return entry;
}

// The Windows name and the native one of an entry, lower-cased.
QStringList exeKeys(const QVariantMap& entry) {
  QStringList keys{entry.value("exe").toString().toLower()};
  const QString native = entry.value("linuxExe").toString();
  if (!native.isEmpty())
    keys.append(native.toLower());
  return keys;
}

} // namespace

DetectSources DetectSources::defaults() {
  DetectSources s;
  s.steamRoots = os::defaultSteamRoots(QDir::homePath().toStdString());
  if (os::isWindows) {
    // An empty or unset variable falls back to the usual system folder. The path gets forward
    // slashes before the rest is appended.
    QString programData = qEnvironmentVariable("ProgramData").trimmed();
    if (programData.isEmpty())
      programData = QStringLiteral("C:/ProgramData");
    s.epicManifests = QDir::fromNativeSeparators(programData) + "/Epic/EpicGamesLauncher/Data/Manifests";
    s.riotRoot = QStringLiteral("C:/Riot Games");
  }
  return s;
}

std::optional<SteamManifest> parseAppManifest(const QByteArray& text) {
  // Tokens: quoted strings (backslash escapes), bare words, braces; "//"
  // comments. Keys and values of the AppState block itself are kept.
  SteamManifest m;
  bool haveAppId = false, haveFlags = false, closed = false;
  int depth = 0;
  bool inAppState = false;
  std::optional<QByteArray> key;
  const qsizetype n = text.size();
  qsizetype i = 0;
  // For "AppState" { "appid" "730" "StateFlags" "4" }, "AppState" becomes the key and the brace
  // raises depth to 1 and clears it. Each following pair at depth 1 is stored, and the closing
  // brace returns depth to 0 and marks the block closed.
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n')
        ++i;
      continue;
    }
    // Placed after the whitespace and comment skips, so only those may follow the closing brace.
    if (closed)
      return std::nullopt; // anything after the AppState block
    if (c == '{') {
      // A brace must follow a key, and the first one must follow exactly "AppState"; nesting
      // deeper than 32 is refused.
      if (!key || ++depth > kMaxVdfDepth)
        return std::nullopt;
      if (depth == 1) {
        if (*key != "AppState")
          return std::nullopt;
        inAppState = true;
      }
      key.reset();
      ++i;
      continue;
    }
    if (c == '}') {
      // A key still waiting for its value, or a closing brace with nothing open, makes the text
      // malformed.
      if (key || depth == 0)
        return std::nullopt;
      if (--depth == 0)
        closed = true;
      ++i;
      continue;
    }
    QByteArray token;
    if (c == '"') {
      ++i;
      bool ended = false;
      while (i < n) {
        const char d = text[i++];
        if (d == '"') {
          ended = true;
          break;
        }
        // The escapes \n and \t become control characters, and any other escaped byte stands for
        // itself, so \" keeps a quote inside the token. A backslash as the last byte is kept as
        // is.
        if (d == '\\' && i < n) {
          const char e = text[i++];
          token.append(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          continue;
        }
        token.append(d);
      }
      if (!ended)
        return std::nullopt;
    } else {
      // A bare word ends at whitespace, a brace or a quote, none of which it consumes.
      while (i < n && !QByteArrayView(" \t\r\n{}\"").contains(text[i]))
        token.append(text[i++]);
    }
    // Tokens alternate key and value. Pairs inside nested blocks are read to keep this pairing but
    // are never stored.
    if (!key) {
      key = token;
      continue;
    }
    // Keys compare case-insensitively. An appid must lie in 1..2^31-1 so that it fits an int and
    // never equals the store-less 0.
    if (inAppState && depth == 1) {
      const QByteArray k = key->toLower();
      bool ok = false;
      if (k == "appid") {
        const uint v = token.toUInt(&ok);
        if (!ok || v == 0 || v > 0x7fffffffu)
          return std::nullopt;
        m.appId = int(v);
        haveAppId = true;
      } else if (k == "name") {
        m.name = QString::fromUtf8(token);
      } else if (k == "installdir") {
        m.installDir = QString::fromUtf8(token);
      } else if (k == "stateflags") {
        m.stateFlags = token.toUInt(&ok);
        if (!ok)
          return std::nullopt;
        haveFlags = true;
      }
    }
    key.reset();
  }
  // A manifest counts only when its block closed and both appid and StateFlags were present; name
  // and installdir may be missing.
  if (!closed || !haveAppId || !haveFlags)
    return std::nullopt;
  return m;
}

QVariantList runningApps() {
  // Sorting by pid makes the kept path for a repeated executable name deterministic: that of the
  // lowest pid.
  std::vector<os::ProcessInfo> processes = os::runningProcesses();
  std::sort(processes.begin(), processes.end(),
            [](const os::ProcessInfo& a, const os::ProcessInfo& b) { return a.pid < b.pid; });
  // The system's own programs (a shell, grep, a desktop service) are no
  // game to pick; games from the distribution live in /usr/games.
  static const QStringList systemFolders = {"/bin/", "/sbin/",    "/usr/bin/",     "/usr/sbin/",
                                            "/lib/", "/usr/lib/", "/usr/libexec/", "/usr/share/"};
  QVariantList out;
  QSet<QString> seen;
  for (const os::ProcessInfo& p : processes) {
    const QString path = QString::fromStdString(os::processImagePath(p.pid));
    // Takes the text after the last slash or backslash. With neither, max(-1, -1) + 1 is 0 and the
    // whole path is kept. An empty image path gives an empty name, which is skipped.
    const QString exe = path.mid(std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
    if (exe.isEmpty() || seen.contains(exe))
      continue;
    // Only off Windows; a prefix match on the image path, so "/usr/bin/bash" is skipped while
    // "/usr/games/x" is kept.
    if (!os::isWindows && std::any_of(systemFolders.cbegin(), systemFolders.cend(),
                                      [&path](const QString& f) { return path.startsWith(f); }))
      continue;
    seen.insert(exe);
    out.append(QVariantMap{{"exe", exe}});
  }
  return out;
}

QVariantList runningGames() {
  QSet<QString> names;
  // Process names are lower-cased once, so each catalogue key costs one set lookup.
  for (const os::ProcessInfo& p : os::runningProcesses()) {
    if (!p.name.empty())
      names.insert(QString::fromStdString(p.name).toLower());
  }
  QVariantList out;
  for (const CatalogueGame& g : gameCatalogue()) {
    const QVariantMap entry = catalogueEntry(g);
    for (const QString& key : exeKeys(entry)) {
      if (names.contains(key)) {
        QVariantMap found = withSource(entry, "rodando");
        // A native build runs under its own name: that is what to boost.
        if (key != entry.value("exe").toString().toLower())
          found.insert("exe", entry.value("linuxExe"));
        out.append(found);
        break;
      }
    }
  }
  return out;
}

QVariantList steamGames(const std::vector<std::string>& roots) {
  QVariantList out;
  QSet<int> seen;
  // seen spans all libraries, so the first library listing an app id supplies its entry.
  for (const std::string& lib : os::steamLibraries(roots)) {
    const QString folder = QDir::fromNativeSeparators(QString::fromStdString(lib)) + "/steamapps";
    for (const QString& path : filesIn(folder, QStringLiteral("appmanifest_*.acf"))) {
      const std::optional<QByteArray> text = readBounded(path);
      if (!text)
        continue;
      const std::optional<SteamManifest> m = parseAppManifest(*text);
      if (!m) {
        qCInfo(lcGames, "skipped %s: not a complete app manifest", qUtf8Printable(path));
        continue;
      }
      const CatalogueGame* g = catalogueBySteamAppId(m->appId);
      // Only catalogue games are reported; a valid manifest for any other app is skipped without a
      // log line.
      if (!g || seen.contains(m->appId))
        continue;
      seen.insert(m->appId);
      QVariantMap entry = withSource(catalogueEntry(*g), "Steam");
      entry.insert("appId", m->appId);
      entry.insert("state", qint64(m->stateFlags));
      entry.insert("installed", m->fullyInstalled());
      if (!os::isWindows) {
        // Steam keeps a compatibility prefix per game it runs the Windows
        // build of; a game without a native build can only run that way.
        const bool prefixed = QFileInfo(folder + "/compatdata/" + QString::number(m->appId)).isDir();
        // Native only when a native executable exists and no prefix folder does. A game that has
        // been run through the compatibility layer stays reported as such even if it has a native
        // build.
        const bool native = *g->linuxExe && !prefixed;
        entry.insert("runtime", native ? "Linux" : "Proton");
        if (native)
          entry.insert("exe", QString::fromUtf8(g->linuxExe));
      }
      out.append(entry);
    }
  }
  return out;
}

QVariantList epicGames(const QString& manifestFolder) {
  QVariantList out;
  if (manifestFolder.isEmpty())
    return out;
  for (const QString& path : filesIn(manifestFolder, QStringLiteral("*.item"))) {
    const std::optional<QByteArray> text = readBounded(path);
    if (!text)
      continue;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*text, &error);
    if (!doc.isObject()) {
      qCInfo(lcGames, "skipped %s: not a JSON object", qUtf8Printable(path));
      continue;
    }
    const QJsonObject o = doc.object();
    const QString name = o.value("DisplayName").toString().trimmed();
    const QString launch = o.value("LaunchExecutable").toString();
    // The last path component: "Bin/Win64/Game.exe" gives "Game.exe". Whitespace is trimmed after
    // the split.
    const QString exe = launch.mid(std::max(launch.lastIndexOf('/'), launch.lastIndexOf('\\')) + 1).trimmed();
    if (name.isEmpty() || exe.isEmpty()) {
      qCInfo(lcGames, "skipped %s: no name or executable", qUtf8Printable(path));
      continue;
    }
    // A catalogue match replaces the manifest's display name with the catalogue title and art. An
    // unknown executable still gets an entry, with a generic genre label and no art.
    if (const CatalogueGame* g = catalogueByExe(exe)) {
      out.append(withSource(catalogueEntry(*g), "Epic"));
    } else {
      out.append(QVariantMap{{"name", name},
                             {"exe", exe},
                             {"genre", QStringLiteral("Jogo")},
                             {"artId", QString()},
                             {"src", QStringLiteral("Epic")}});
    }
  }
  return out;
}

QVariantList riotGames(const QString& riotRoot) {
  QVariantList out;
  if (riotRoot.isEmpty())
    return out;
  // Only the folder is checked for the first game, while the second needs its exact executable
  // file, so a partial install of the second is not listed.
  if (QFileInfo(riotRoot + "/League of Legends").isDir()) {
    if (const CatalogueGame* g = catalogueByTitle(QStringLiteral("League of Legends")))
      out.append(withSource(catalogueEntry(*g), "Riot"));
  }
  if (QFileInfo(riotRoot + "/VALORANT/live/ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe")
          .isFile()) {
    if (const CatalogueGame* g = catalogueByTitle(QStringLiteral("Valorant")))
      out.append(withSource(catalogueEntry(*g), "Riot"));
  }
  return out;
}

QVariantList detectGames(const DetectSources& sources) {
  QVariantList found;
  QSet<QString> listed;
  // Merges each source's entries, dropping any entry whose Windows or native name is already
  // listed.
  const auto add = [&](const QVariantList& entries) {
    for (const QVariant& v : entries) {
      // A game with a native build is the same game under either name.
      const QVariantMap entry = v.toMap();
      const QStringList keys = exeKeys(entry);
      // An entry sharing either name with an earlier one is dropped whole, so a native-name entry
      // from the store yields to a running entry matched by the same native name.
      if (std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return listed.contains(k); }))
        continue;
      for (const QString& k : keys)
        listed.insert(k);
      found.append(entry);
    }
  };
  // Running processes are optional and, when scanned, come first, so their entries, with their
  // native exe choice, win over the installed sources.
  if (sources.running)
    add(runningGames());
  add(steamGames(sources.steamRoots));
  add(epicGames(sources.epicManifests));
  add(riotGames(sources.riotRoot));
  return found;
}

} // namespace tw::diag
