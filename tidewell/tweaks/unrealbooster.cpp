/*
 * Finds the GameUserSettings.ini files of games under the base folders: the Windows local app data
 * folder, or the Proton prefixes of the Steam libraries elsewhere. It can rewrite their
 * scalability lines to one of two presets and later put the files back. applyPreset first copies
 * the original bytes to a ".tidewell.bak" beside the file, then writes the new file. It then
 * stores a record under "ini_<id>" in the booster's own JSON state file, holding paths, hash and
 * changed-line count, and saves that state before the next game. restoreGames checks the record
 * and the backup's hash, writes the backup back, saves the state without the record and deletes
 * the backup. Both take stateLock and reread the state file, so each sees what the other last
 * saved.
 */
#include "unrealbooster.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/jsonfile.h"
#include "tidewell/core/logareas.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/steamlibraries.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tw {
namespace {

// A real GameUserSettings.ini is a few kilobytes.
constexpr qint64 kMaxIniBytes = 1024 * 1024;

// State key is this prefix plus the game id, e.g. "ini_fortnitegame"; anyBoosted and a restore
// with no ids select records by it.
const QLatin1String kRecordPrefix("ini_");
const QLatin1String kBackupSuffix(".tidewell.bak");
const QLatin1String kSettingsName("GameUserSettings.ini");
// Tried in this order under a game folder's "Saved"; the first existing file is used.
const char* const kSubPaths[] = {"Config/Windows", "Config/WindowsClient", "Config/WindowsNoEditor"};

struct Title {
  const char* folder;
  const char* title;
};
// Matched against the lower-cased folder name; a folder not listed is shown under its own name.
const Title kTitles[] = {
    {"fortnitegame", "Fortnite"},
    {"tslgame", "PUBG: Battlegrounds"},
    {"pal", "Palworld"},
    {"marvel", "Marvel Rivals"},
    {"deadbydaylight", "Dead by Daylight"},
    {"hellletloose", "Hell Let Loose"},
    {"discovery", "The Finals"},
    {"squadgame", "Squad"},
    {"indra", "Hunt: Showdown"},
    {"oakgame", "Borderlands 3"},
    {"astra", "FragPunk"},
    {"stalker2", "S.T.A.L.K.E.R. 2"},
    {"deltaforce", "Delta Force"},
};

// Folders of games whose anti-cheat must not see their files changed.
const char* const kExcluded[] = {"valorant", "riot client", "vanguard"};

struct PresetEntry {
  const char* key;
  const char* competitive;
  const char* maxFps;
};
// Each key with its value for "competitivo" and for every other preset; the entry count also caps
// a record's "applied" in parseRecord.
const PresetEntry kPreset[] = {
    {"sg.ViewDistanceQuality", "2", "0"}, {"sg.AntiAliasingQuality", "0", "0"},
    {"sg.ShadowQuality", "0", "0"},       {"sg.PostProcessQuality", "0", "0"},
    {"sg.TextureQuality", "1", "0"},      {"sg.EffectsQuality", "0", "0"},
    {"sg.FoliageQuality", "0", "0"},      {"sg.ShadingQuality", "0", "0"},
};
// Lower-case because rewrite lower-cases section headers before indexing.
const QByteArray kSection("scalabilitygroups");

// One change of the state file at a time in this process: the facade's
// workers may apply and restore at once.
QMutex& stateLock() {
  // Shared by every booster in the process, whatever its state path.
  static QMutex lock;
  return lock;
}

// Whether a path has the shape of a settings file this booster changes:
// absolute, clean, ".../Saved/Config/<Windows|WindowsClient|
// WindowsNoEditor>/GameUserSettings.ini". Records come from a file the user
// can edit; anything else is refused before a byte is written.
bool isSettingsPath(const QString& path) {
  // Equality with cleanPath refuses ".", "..", doubled or trailing separators, e.g.
  // ".../Windows/../GameUserSettings.ini".
  if (path.isEmpty() || !QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path)
    return false;
  const QStringList parts = path.split(u'/');
  // "/Saved/Config/Windows/GameUserSettings.ini" splits into five parts, the first empty, so this
  // is the shortest accepted path.
  if (parts.size() < 5)
    return false;
  // fromEnd 0 is the last component, the file name.
  const auto is = [&](qsizetype fromEnd, QLatin1String name) {
    return parts.at(parts.size() - 1 - fromEnd).compare(name, Qt::CaseInsensitive) == 0;
  };
  return is(0, kSettingsName) &&
         (is(1, QLatin1String("Windows")) || is(1, QLatin1String("WindowsClient")) ||
          is(1, QLatin1String("WindowsNoEditor"))) &&
         is(2, QLatin1String("Config")) && is(3, QLatin1String("Saved"));
}

// Lower-case hex only, the form sha256Hex produces.
bool isSha256Hex(const QString& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](QChar c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

// What applyPreset stores per boosted game; applied is the number of lines rewritten.
struct Record {
  QString ini;
  QString bak;
  QString name;
  QString preset;
  QString sha256;
  int applied = 0;
  QJsonObject toJson() const {
    return {{"ini", ini},       {"bak", bak},       {"name", name},
            {"preset", preset}, {"sha256", sha256}, {"applied", applied}};
  }
};

// Any field of the wrong type or shape yields nullopt, and restoreGames refuses that record.
std::optional<Record> parseRecord(const QJsonValue& value) {
  if (!value.isObject())
    return std::nullopt;
  const QJsonObject o = value.toObject();
  for (const char* key : {"ini", "bak", "name", "preset", "sha256"})
    if (!o.value(QLatin1String(key)).isString())
      return std::nullopt;
  const QJsonValue applied = o.value(QLatin1String("applied"));
  // A non-number reads as -1. Only whole numbers 1..8 pass, so 0, 3.5 and 9 are refused.
  const double count = applied.toDouble(-1);
  if (!applied.isDouble() || count != static_cast<int>(count) || count < 1 ||
      count > static_cast<double>(std::size(kPreset)))
    return std::nullopt;
  Record r;
  r.ini = o.value(QLatin1String("ini")).toString();
  r.bak = o.value(QLatin1String("bak")).toString();
  r.name = o.value(QLatin1String("name")).toString();
  r.preset = o.value(QLatin1String("preset")).toString();
  r.sha256 = o.value(QLatin1String("sha256")).toString();
  r.applied = static_cast<int>(count);
  // The backup must sit at exactly the ini path plus the suffix, the one place applyPreset writes
  // it.
  if (!isSettingsPath(r.ini) || r.bak != r.ini + kBackupSuffix || !isSha256Hex(r.sha256))
    return std::nullopt;
  return r;
}

QJsonObject readState(const QString& path) {
  // The read status is ignored: a missing or unreadable state file reads as an empty object, so
  // nothing counts as boosted.
  return readJsonObject(path).object;
}

// Throws on failure; applyPreset and restoreGames catch this to undo their step.
void saveState(const QString& path, const QJsonObject& state) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QString reason;
  if (!writeJsonFile(path, QJsonDocument(state), QJsonDocument::Indented, &reason))
    throw std::runtime_error(
        QStringLiteral("Não foi possível salvar o estado do Unreal Booster: %1.").arg(reason).toStdString());
}

// Replaces the whole file or leaves it as it was (temporary file, then
// rename). False with the system's text in `error`.
bool writeBytes(const QString& path, const QByteArray& bytes, QString& error) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    error = f.errorString();
    return false;
  }
  // A write error while commit() flushes would go unnoticed: flush here.
  if (f.write(bytes) != bytes.size() || !f.flush()) {
    error = f.errorString();
    // Cancelling leaves the existing file untouched.
    f.cancelWriting();
    return false;
  }
  if (!f.commit()) {
    error = f.errorString();
    return false;
  }
  return true;
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The preset's levels written into the file's bytes. Lines are split on
// '\n' only, so a CRLF line keeps its '\r', which trimming ignores and a
// rewritten line keeps; everything else stays byte for byte.
QByteArray rewrite(const QByteArray& original, bool competitive, int& changed) {
  // Every key line is indexed first, then the preset keys are looked up; a key repeated within a
  // section indexes its last line, since insert overwrites.
  changed = 0;
  QList<QByteArray> lines = original.split('\n');
  QHash<QByteArray, qsizetype> index; // lower(section) + "/" + lower(key) → line
  QByteArray section;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray t = lines.at(i).trimmed();
    // Only the first line may carry this three-byte prefix; it is dropped before the header or key
    // test.
    if (i == 0 && t.startsWith("\xEF\xBB\xBF"))
      t = t.mid(3).trimmed();
    // Lines before any header have an empty section, so they index as "/key" and never match.
    if (t.size() >= 2 && t.startsWith('[') && t.endsWith(']')) {
      section = t.mid(1, t.size() - 2).trimmed().toLower();
      continue;
    }
    const qsizetype eq = t.indexOf('=');
    // Comment lines are skipped even when they contain '='.
    if (eq < 0 || t.startsWith(';') || t.startsWith('#'))
      continue;
    index.insert(section + '/' + t.left(eq).trimmed().toLower(), i);
  }
  for (const PresetEntry& e : kPreset) {
    const QByteArray key(e.key);
    const QByteArray value(competitive ? e.competitive : e.maxFps);
    // Lookup such as "scalabilitygroups/sg.shadowquality".
    const auto it = index.constFind(kSection + '/' + key.toLower());
    if (it == index.constEnd())
      continue; // keys are never added
    QByteArray& line = lines[*it];
    const QByteArray t = line.trimmed();
    // A value already at the preset is not counted, so a file already at the preset gives changed
    // 0.
    if (t.mid(t.indexOf('=') + 1).trimmed() == value)
      continue;
    const bool crlf = line.endsWith('\r');
    // The line is rebuilt with the preset's key spelling and no spaces: "  sg.ShadowQuality = 3\r"
    // becomes "sg.ShadowQuality=0\r".
    line = key + '=' + value;
    if (crlf)
      line += '\r';
    ++changed;
  }
  // With nothing changed the original bytes come back as they were.
  return changed > 0 ? lines.join('\n') : original;
}

// A link in place of a file would have the write land on its target, which
// may be any file the program can write.
bool isLink(const QString& path) {
  const QFileInfo info(path);
  // Junctions are the Windows form of directory links.
  return info.isSymLink() || info.isJunction();
}

QString fileName(const QString& path) {
  return QFileInfo(path).fileName();
}

} // namespace

QVariantMap UnrealGame::toMap() const {
  return {{"id", id},           {"name", name},       {"ini", ini},
          {"boosted", boosted}, {"applied", applied}, {"preset", preset}};
}

UnrealBooster::UnrealBooster(QString statePath, QList<UnrealBase> bases)
    : m_statePath(std::move(statePath)), m_bases(std::move(bases)) {}

QString UnrealBooster::defaultStatePath() {
  return dataDir() + QStringLiteral("/unreal_state.json");
}

QList<UnrealBase> UnrealBooster::defaultBases() {
  // Only one branch is compiled per platform. Windows gives a single base with an empty tag, or
  // none when neither location is known.
  if constexpr (os::isWindows) {
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty())
      local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (local.isEmpty())
      return {};
    // Forward slashes, as isSettingsPath splits on '/'.
    return {{QDir::cleanPath(QDir::fromNativeSeparators(local)), QString()}};
  } else {
    QStringList roots;
    for (const std::string& root : os::defaultSteamRoots(QDir::homePath().toStdString()))
      roots << QString::fromStdString(root);
    return protonBases(roots);
  }
}

QList<UnrealBase> UnrealBooster::protonBases(const QStringList& steamRoots) {
  std::vector<std::string> roots;
  for (const QString& r : steamRoots)
    roots.push_back(r.toStdString());
  QList<UnrealBase> bases;
  for (const std::string& library : os::steamLibraries(roots)) {
    const QDir compat(QString::fromStdString(library) + QStringLiteral("/steamapps/compatdata"));
    QList<std::pair<qulonglong, QString>> apps;
    for (const QString& entry : compat.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool ok = false;
      // Only numeric folder names count, sorted by number: "20" comes before "100". The order of
      // prefixes, and with it which duplicate keeps the plain id, stays stable.
      const qulonglong appid = entry.toULongLong(&ok);
      if (ok)
        apps.append({appid, entry});
    }
    std::sort(apps.begin(), apps.end());
    for (const auto& [appid, entry] : apps) {
      const QString local =
          compat.filePath(entry) + QStringLiteral("/pfx/drive_c/users/steamuser/AppData/Local");
      if (QFileInfo(local).isDir())
        bases.append({QDir::cleanPath(QFileInfo(local).absoluteFilePath()), entry});
    }
  }
  return bases;
}

QString UnrealBooster::knownTitle(const QString& folderLower) {
  for (const Title& t : kTitles)
    if (folderLower == QLatin1String(t.folder))
      return QString::fromUtf8(t.title);
  return {};
}

QList<UnrealGame> UnrealBooster::findGames() const {
  // Read only to mark which games have a record.
  const QJsonObject state = readState(m_statePath);
  QList<UnrealGame> games;
  QSet<QString> ids;
  for (const UnrealBase& base : m_bases) {
    const QDir dir(base.path);
    for (const QFileInfo& folder :
         dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
      const QString lower = folder.fileName().toLower();
      // Exact, whole-name match only.
      if (std::any_of(std::begin(kExcluded), std::end(kExcluded),
                      [&](const char* name) { return lower == QLatin1String(name); }))
        continue;
      QString ini;
      for (const char* sub : kSubPaths) {
        const QString candidate =
            folder.absoluteFilePath() + QStringLiteral("/Saved/") + QLatin1String(sub) + u'/' + kSettingsName;
        if (QFileInfo(candidate).isFile()) {
          ini = QDir::cleanPath(candidate);
          break;
        }
      }
      if (ini.isEmpty())
        continue;
      // The same game in two compatibility prefixes: the later one is told
      // apart by its app id.
      QString id = lower;
      // The first "pal" keeps "pal". A later one with tag "1234" becomes "pal_1234", then
      // "pal_1234_2" if that is taken too. Without a tag it becomes "pal_2", "pal_3"…
      if (ids.contains(id) && !base.tag.isEmpty())
        id = lower + u'_' + base.tag;
      for (int n = 2; ids.contains(id); ++n)
        id = lower + u'_' + (base.tag.isEmpty() ? QString() : base.tag + u'_') + QString::number(n);
      ids.insert(id);

      UnrealGame game;
      game.id = id;
      game.name = knownTitle(lower);
      if (game.name.isEmpty())
        game.name = folder.fileName();
      game.ini = ini;
      const QJsonValue record = state.value(kRecordPrefix + id);
      game.boosted = !record.isUndefined();
      if (game.boosted) {
        // Read without validation; a missing field gives 0 or an empty text.
        game.applied = record.toObject().value(QLatin1String("applied")).toInt();
        game.preset = record.toObject().value(QLatin1String("preset")).toString();
      }
      games << game;
    }
  }
  return games;
}

bool UnrealBooster::anyBoosted() const {
  const QJsonObject state = readState(m_statePath);
  const QStringList keys = state.keys();
  return std::any_of(keys.begin(), keys.end(), [](const QString& k) { return k.startsWith(kRecordPrefix); });
}

QMap<QString, int> UnrealBooster::applyPreset(const QList<UnrealGame>& games, const QString& preset) {
  // Any text other than "competitivo" is applied and recorded as "maxfps".
  const bool competitive = preset == u"competitivo";
  const QString presetName = competitive ? QStringLiteral("competitivo") : QStringLiteral("maxfps");
  // Held for the whole batch, and the state is read only after taking it.
  QMutexLocker locker(&stateLock());
  QJsonObject state = readState(m_statePath);
  QMap<QString, int> result;
  QString firstFailure;
  const auto fail = [&](const QString& text) {
    if (firstFailure.isEmpty())
      firstFailure = text;
  };
  for (const UnrealGame& game : games) {
    const QString key = kRecordPrefix + game.id;
    // A second apply never overwrites a backup that holds the original bytes.
    if (game.id.isEmpty() || state.contains(key))
      continue; // boosted already: its backup holds the original
    // Both the file and its backup path are checked, as either write would follow a link.
    if (!isSettingsPath(game.ini) || isLink(game.ini) || isLink(game.ini + kBackupSuffix)) {
      qCWarning(lcTweaks, "unreal: %s is not a settings file or is a link; left alone",
                qUtf8Printable(game.ini));
      continue;
    }
    QByteArray original;
    if (readBoundedFile(game.ini, kMaxIniBytes, original) != FileReadStatus::Ok) {
      qCWarning(lcTweaks, "unreal: %s could not be read or is too large; left alone",
                qUtf8Printable(game.ini));
      continue;
    }
    int changed = 0;
    const QByteArray boosted = rewrite(original, competitive, changed);
    // Nothing to change: no backup, no record, and the game is absent from the result.
    if (changed == 0)
      continue;

    Record record;
    record.ini = game.ini;
    record.bak = game.ini + kBackupSuffix;
    record.name = game.name;
    record.preset = presetName;
    // The hash of the bytes the backup holds; restoreGames compares it before writing them back.
    record.sha256 = sha256Hex(original);
    record.applied = changed;
    const QString cannotWrite =
        QStringLiteral("Não foi possível gravar as configurações de %1.").arg(game.name);
    QString error;
    // Backup first: if it fails, the settings file has not been touched.
    if (!writeBytes(record.bak, original, error)) {
      qCWarning(lcTweaks, "unreal: backup %s not written: %s", qUtf8Printable(fileName(record.bak)),
                qUtf8Printable(error));
      fail(cannotWrite);
      continue;
    }
    if (!writeBytes(record.ini, boosted, error)) {
      qCWarning(lcTweaks, "unreal: %s not written: %s", qUtf8Printable(record.ini), qUtf8Printable(error));
      // QSaveFile left the settings file as it was, so the backup is no longer needed.
      QFile::remove(record.bak);
      fail(cannotWrite);
      continue;
    }
    // Recorded only after both writes succeeded.
    state.insert(key, record.toJson());
    try {
      saveState(m_statePath, state);
    } catch (const std::exception& e) {
      // Unrecorded, the change could never be undone: take it back.
      state.remove(key);
      // The backup is deleted only once the original is back. If that write fails, the backup
      // stays on disk with no record.
      if (writeBytes(record.ini, original, error))
        QFile::remove(record.bak);
      else
        qCWarning(lcTweaks, "unreal: %s could not be put back: %s", qUtf8Printable(record.ini),
                  qUtf8Printable(error));
      fail(QString::fromUtf8(e.what()));
      continue;
    }
    qCInfo(lcTweaks, "unreal: %s boosted (%s, %d lines)", qUtf8Printable(game.id), qUtf8Printable(presetName),
           changed);
    result.insert(game.id, changed);
  }
  // Throws only when no game succeeded. Otherwise the map of id to changed lines is returned and
  // failures are only logged.
  if (result.isEmpty() && !firstFailure.isEmpty())
    throw std::runtime_error(firstFailure.toStdString());
  return result;
}

QStringList UnrealBooster::restoreGames(const QStringList& ids) {
  QMutexLocker locker(&stateLock());
  QJsonObject state = readState(m_statePath);
  QStringList keys;
  // No ids means every record. Otherwise only given ids with a record are used, each once; unknown
  // ids are ignored.
  if (ids.isEmpty()) {
    for (const QString& key : state.keys())
      if (key.startsWith(kRecordPrefix))
        keys << key;
  } else {
    for (const QString& id : ids)
      if (state.contains(kRecordPrefix + id) && !keys.contains(kRecordPrefix + id))
        keys << kRecordPrefix + id;
  }
  QStringList restored;
  QString firstFailure;
  const auto fail = [&](const QString& text) {
    if (firstFailure.isEmpty())
      firstFailure = text;
  };
  for (const QString& key : keys) {
    const QString id = key.mid(kRecordPrefix.size());
    const std::optional<Record> record = parseRecord(state.value(key));
    if (!record) {
      qCWarning(lcTweaks, "unreal: the record of %s is not one this program writes; refused",
                qUtf8Printable(id));
      fail(QStringLiteral("O registro do Unreal Booster de %1 foi alterado fora do Tidewell e foi recusado.")
               .arg(id));
      continue;
    }
    const QString name = record->name.isEmpty() ? id : record->name;
    QByteArray backup;
    if (readBoundedFile(record->bak, kMaxIniBytes, backup) != FileReadStatus::Ok) {
      qCWarning(lcTweaks, "unreal: backup %s could not be read", qUtf8Printable(record->bak));
      fail(QStringLiteral(
               "A cópia de segurança das configurações de %1 não pôde ser lida; nada foi restaurado.")
               .arg(name));
      continue;
    }
    // A backup that no longer matches its hash is never written back.
    if (sha256Hex(backup) != record->sha256) {
      qCWarning(lcTweaks, "unreal: backup %s does not match its record", qUtf8Printable(record->bak));
      fail(QStringLiteral("A cópia de segurança das configurações de %1 foi alterada; nada foi restaurado.")
               .arg(name));
      continue;
    }
    QString error;
    // Setting error sends a link down the same failure branch as a failed write.
    if (isLink(record->ini))
      error = QStringLiteral("the settings file is a link");
    if (!error.isEmpty() || !writeBytes(record->ini, backup, error)) {
      qCWarning(lcTweaks, "unreal: %s not written: %s", qUtf8Printable(record->ini), qUtf8Printable(error));
      fail(QStringLiteral("Não foi possível gravar as configurações de %1; nada foi restaurado.").arg(name));
      continue;
    }
    // take removes the record and keeps it, to be put back if the save fails.
    const QJsonValue kept = state.take(key);
    try {
      saveState(m_statePath, state);
    } catch (const std::exception& e) {
      // The file is back; the record and its backup stay so a later restore
      // can finish (it writes the same bytes again).
      state.insert(key, kept);
      fail(QString::fromUtf8(e.what()));
      continue;
    }
    // The backup goes only after the state without its record is saved; a failed delete is logged
    // and the id still counts as restored.
    if (!QFile::remove(record->bak))
      qCWarning(lcTweaks, "unreal: backup %s could not be deleted", qUtf8Printable(record->bak));
    qCInfo(lcTweaks, "unreal: %s restored", qUtf8Printable(id));
    restored << id;
  }
  // Unlike applyPreset, any single failure throws, so the list is returned only when every key
  // succeeded.
  if (!firstFailure.isEmpty())
    throw std::runtime_error(firstFailure.toStdString());
  return restored;
}

} // namespace tw
