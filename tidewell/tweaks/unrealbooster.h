#pragma once
// The Unreal Engine booster: finds games built on Unreal Engine by their
// per-user settings folders ("<Folder>/Saved/Config/<Windows...>/
// GameUserSettings.ini"), rewrites the scalability levels of their
// [ScalabilityGroups] section to a preset that favours frame rate, and puts
// the original bytes back on request.
//
// Each changed file gets a byte-exact backup next to it
// ("GameUserSettings.ini.tidewell.bak") and a record in "unreal_state.json"
// in the data folder: key "ini_" + game id, value {ini, bak, name, preset,
// sha256, applied}. A game is boosted exactly while its record exists; the
// backup is never rewritten meanwhile, so it always holds the file from
// before the first boost. Settings files, backups and the state file are the
// user's and are read as untrusted input.
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tw {

struct UnrealGame {
  QString id;   // the settings folder's name lower-cased (+ "_" + tag when taken)
  QString name; // the known title, else the folder's name as found
  QString ini;  // absolute path of the settings file
  bool boosted = false;
  int applied = 0; // lines changed by the boost (0 when not boosted)
  QString preset;  // preset of the boost (empty when not boosted)
  QVariantMap toMap() const;
  bool operator==(const UnrealGame&) const = default;
};

// A folder whose sub-folders are games' settings folders: the user's local
// application data. `tag` tells copies of one game apart when it shows up in
// several bases (the Steam app id of a compatibility prefix).
struct UnrealBase {
  QString path;
  QString tag;
};

class UnrealBooster {
public:
  UnrealBooster(QString statePath, QList<UnrealBase> bases);

  // The data folder's unreal_state.json.
  static QString defaultStatePath();
  // Windows: the local application data folder. Elsewhere: the same folder
  // inside the compatibility prefix of every Steam app of the user's
  // libraries. Looks at the disk: call it off the UI thread.
  static QList<UnrealBase> defaultBases();
  // "<library>/steamapps/compatdata/<appid>/pfx/drive_c/users/steamuser/
  // AppData/Local" of every library of these Steam roots, tagged with the
  // app id; libraries in order, app ids ascending.
  static QList<UnrealBase> protonBases(const QStringList& steamRoots);
  // The title of a known game by its lower-cased folder name, else empty.
  static QString knownTitle(const QString& folderLower);

  // The games with a settings file, bases in order, folders by name.
  QList<UnrealGame> findGames() const;
  // Whether the state file has any record.
  bool anyBoosted() const;

  // Applies the preset ("competitivo"; any other name is "maxfps") to the
  // games that have no record yet. Returns id → lines changed for the games
  // changed and recorded. A file without a line to change is left alone (no
  // backup, no record). When no game changed and one failed, the first
  // failure is thrown (Portuguese, std::runtime_error).
  QMap<QString, int> applyPreset(const QList<UnrealGame>& games, const QString& preset);

  // Puts back the backups of these ids (every record when empty); returns the
  // ids restored. A record that cannot be restored (invalid, backup missing
  // or changed, settings file not writable) stays; after every id was tried
  // the first failure is thrown (Portuguese, std::runtime_error).
  QStringList restoreGames(const QStringList& ids);

private:
  const QString m_statePath;
  const QList<UnrealBase> m_bases;
};

} // namespace tw
